// A schedule said in the interface language: "At 06:00:00 UTC (07:00:00 here), every day".
import { language, t } from "../../i18n/i18n";
import { clock, listText, localClock, monthName, readCron, timePart, weekdayName } from "./cron";

// The words for an expression, or undefined when it has not the six-field form.
export function cronWords(text: string, today: Date = new Date()): string | undefined {
  const r = readCron(text);
  if (!r) return undefined;
  const lang = language();
  const time = timePart(r);
  let when: string;
  switch (time.kind) {
    case "at":
      when = t("workflows.cron.at", {
        utc: time.hours.map((h) => clock(h, time.minute, time.second)).join(", "),
        local: time.hours.map((h) => localClock(h, time.minute, time.second, today)).join(", "),
      });
      break;
    case "everySeconds":
      when = time.step === 1 ? t("workflows.cron.everySecond") : t("workflows.cron.everySeconds", { count: time.step });
      break;
    case "everyMinutes":
      when = time.step === 1
        ? t("workflows.cron.everyMinute", { second: time.second })
        : t("workflows.cron.everyMinutes", { count: time.step, second: time.second });
      break;
    case "everyHours":
      when = time.step === 1
        ? t("workflows.cron.everyHour", { minute: time.minute, second: time.second })
        : t("workflows.cron.everyHours", { count: time.step, minute: time.minute, second: time.second });
      break;
    case "fields":
      when = t("workflows.cron.fields", {
        seconds: listText(time.seconds),
        minutes: listText(time.minutes),
        hours: listText(time.hours),
      });
      break;
  }
  const days: string[] = [];
  if (r.daysOfMonth === "any" && r.daysOfWeek === "any") days.push(t("workflows.cron.everyDay"));
  if (r.daysOfMonth !== "any") days.push(t("workflows.cron.monthDays", { days: listText(r.daysOfMonth) }));
  if (r.daysOfWeek !== "any")
    days.push(t("workflows.cron.weekdays", { days: listText(r.daysOfWeek, (d) => weekdayName(d, lang)) }));
  if (r.months !== "any") days.push(t("workflows.cron.months", { months: listText(r.months, (m) => monthName(m, lang)) }));
  if (r.years !== "any") days.push(t("workflows.cron.years", { years: listText(r.years) }));
  return t("workflows.cron.sentence", { when, days: days.join(t("workflows.cron.and")) });
}
