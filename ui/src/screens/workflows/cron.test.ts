import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n/i18n";
import { listText, readCron, weekdayName, monthName } from "./cron";
import { cronWords } from "./cron-words";

afterEach(() => setLanguage("en"));

describe("the schedule read as words", () => {
  // The same forms the checker's own parser accepts and refuses.
  it.each([
    "0 * * * * *", "*/10 * * * * *", "0 0 12 * * MON", "0 0 0 13 * 6", "@yearly", "@hourly", " \t0 0 12 * * 1\n ",
    "0 0 0 ? JAN-Mar *", "0 0 0 1 1 * 1970-2099/3", "0 0 9-17/2 * * tues,thurs", "0 0 0 1 january,DECEMBER *",
    "5/15 * * * * *", "*/59 */60 */100 * * *",
  ])("reads %j", (expr) => {
    expect(readCron(expr)).toBeDefined();
  });

  it.each([
    "0 6 * * *", "", "0 0 0 1 1 * * *", "@YEARLY", "@reboot", "60 * * * * *", "* * * 0 * *", "* * * * * 8",
    "0 0 0 1 1 * 2100", "*/0 * * * * *", "5-3 * * * * *", "? * * * * *", "0 0 0 ?/2 * *", "1,,2 * * * * *",
    "0 0 0 L * *", "0 0 0 * * MO", "1-2-3 * * * * *",
  ])("does not read %j", (expr) => {
    expect(readCron(expr)).toBeUndefined();
  });

  const today = new Date(Date.UTC(2026, 11, 19, 9, 0, 0));

  it.each([
    ["0 0 6 * * *", /^At 06:00:00 UTC \(\d\d:\d\d:\d\d local time\), every day\.$/],
    ["@daily", /^At 00:00:00 UTC .*, every day\.$/],
    ["*/10 * * * * *", /^Every 10 seconds, every day\.$/],
    ["* * * * * *", /^Every second, every day\.$/],
    ["30 */15 * * * *", /^Every 15 minutes, at second 30, every day\.$/],
    ["0 5 * * * *", /^Every hour, at minute 5 and second 0, every day\.$/],
    ["0 0 */6 * * *", /^Every 6 hours, at minute 0 and second 0, every day\.$/],
    ["0 0 12 * * MON-FRI", /^At 12:00:00 UTC .*, on Monday–Friday\.$/],
    ["0 0 0 13 * 6", /^At 00:00:00 UTC .*, on day 13 of the month, on Friday\.$/],
    ["0 0 0 31 2 *", /, on day 31 of the month, in February\.$/],
    ["0 0 0 1 1 * 2030", /, on day 1 of the month, in January, in 2030\.$/],
    ["0 0 9,13 * * *", /^At 09:00:00, 13:00:00 UTC /],
    ["0 1,2,3,7 9-17/2 * * *", /^At second 0, minute 1–3, 7, hour 9, 11, 13, 15, 17 \(UTC\), every day\.$/],
  ])("says %j as %s", (expr, want) => {
    expect(cronWords(expr, today)).toMatch(want);
  });

  it("says nothing for what is not a schedule, and speaks the chosen language", () => {
    expect(cronWords("0 6 * * *")).toBeUndefined();
    setLanguage("de");
    expect(cronWords("0 0 12 * * 2", today)).toMatch(/^Um 12:00:00 UTC .*, am Montag\.$/);
  });

  it("writes runs as ranges and names days and months", () => {
    expect(listText([1, 2, 3, 5, 6, 9])).toBe("1–3, 5, 6, 9");
    expect(weekdayName(1, "en")).toBe("Sunday");
    expect(weekdayName(7, "en")).toBe("Saturday");
    expect(monthName(12, "en")).toBe("December");
  });
});
