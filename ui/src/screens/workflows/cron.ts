// A schedule in words, for the field under it: six fields, seconds first (second, minute,
// hour, day of month, month, day of week 1-7 with 1 = Sunday, then an optional year), or one
// of the @ keywords. Times are UTC, as the checker runs them. Only the native parser decides
// what is accepted; this reading says what an expression means, or that it is not one.

const KEYWORDS: Record<string, string> = {
  "@yearly": "0 0 0 1 1 *",
  "@monthly": "0 0 0 1 * *",
  "@weekly": "0 0 0 * * 1",
  "@daily": "0 0 0 * * *",
  "@hourly": "0 0 * * * *",
};

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
const DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
const LONG_DAYS: Record<string, number> = { tues: 3, thurs: 5 };

interface Rule {
  lo: number;
  hi: number;
  names?: string[];
  anyMark?: boolean;
}

const RULES: Rule[] = [
  { lo: 0, hi: 59 },
  { lo: 0, hi: 59 },
  { lo: 0, hi: 23 },
  { lo: 1, hi: 31, anyMark: true },
  { lo: 1, hi: 12, names: MONTHS },
  { lo: 1, hi: 7, names: DAYS, anyMark: true },
  { lo: 1970, hi: 2099 },
];

function value(text: string, rule: Rule): number | undefined {
  if (/^\d+$/.test(text)) {
    const n = Number(text);
    return n >= rule.lo && n <= rule.hi ? n : undefined;
  }
  if (!rule.names) return undefined;
  const lower = text.toLowerCase();
  const short = rule.names.indexOf(lower);
  if (short >= 0) return short + 1;
  const long = rule.names.findIndex((n) => lower.length > 3 && fullName(rule, n) === lower);
  if (long >= 0) return long + 1;
  return rule === RULES[5] ? LONG_DAYS[lower] : undefined;
}

function fullName(rule: Rule, short: string): string {
  const months = ["january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
    "november", "december"];
  const days = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];
  const list = rule.names === MONTHS ? months : days;
  return list[(rule.names ?? []).indexOf(short)] ?? "";
}

// The values a field names, or undefined when it is not a field of its kind.
export function fieldValues(text: string, rule: Rule): number[] | undefined {
  const out = new Set<number>();
  for (const element of text.split(",")) {
    let base = element;
    let step = 1;
    let stepped = false;
    const slash = element.indexOf("/");
    if (slash >= 0) {
      const s = element.slice(slash + 1);
      if (!/^\d+$/.test(s) || Number(s) === 0) return undefined;
      step = Number(s);
      stepped = true;
      base = element.slice(0, slash);
    }
    let first: number;
    let last: number;
    if (base === "*" || (base === "?" && rule.anyMark && !stepped)) {
      first = rule.lo;
      last = rule.hi;
    } else if (base.includes("-")) {
      const [a, b, ...rest] = base.split("-");
      const va = value(a, rule);
      const vb = value(b ?? "", rule);
      if (rest.length > 0 || va === undefined || vb === undefined || va > vb) return undefined;
      first = va;
      last = vb;
    } else {
      const v = value(base, rule);
      if (v === undefined) return undefined;
      first = v;
      last = stepped ? rule.hi : v;
    }
    for (let v = first; v <= last; v += step) out.add(v);
  }
  return [...out].sort((a, b) => a - b);
}

export interface CronReading {
  seconds: number[];
  minutes: number[];
  hours: number[];
  daysOfMonth: number[] | "any";
  months: number[] | "any";
  daysOfWeek: number[] | "any"; // 1 = Sunday
  years: number[] | "any";
}

// The expression's meaning, or undefined when it has not the six-field form.
export function readCron(text: string): CronReading | undefined {
  let fields = text.trim().split(/\s+/).filter((f) => f !== "");
  if (fields.length === 1) {
    const expanded = KEYWORDS[fields[0]];
    if (!expanded) return undefined;
    fields = expanded.split(" ");
  }
  if (fields.length !== 6 && fields.length !== 7) return undefined;
  const values = fields.map((f, i) => fieldValues(f, RULES[i]));
  if (values.some((v) => v === undefined)) return undefined;
  const all = (i: number) => {
    const v = values[i] as number[];
    return v.length === RULES[i].hi - RULES[i].lo + 1 ? "any" : v;
  };
  return {
    seconds: values[0] as number[],
    minutes: values[1] as number[],
    hours: values[2] as number[],
    daysOfMonth: all(3),
    months: all(4),
    daysOfWeek: all(5),
    years: fields.length === 7 ? all(6) : "any",
  };
}

// Evenly spaced from the field's start: the step of "*/n", or undefined.
export function everyStep(values: number[], lo: number, hi: number): number | undefined {
  if (values.length < 2 || values[0] !== lo) return undefined;
  const step = values[1] - values[0];
  for (let i = 1; i < values.length; i++) if (values[i] - values[i - 1] !== step) return undefined;
  return values[values.length - 1] + step > hi ? step : undefined;
}

// The words, in pieces the screen puts into its messages.
export type TimePart =
  | { kind: "at"; hours: number[]; minute: number; second: number }
  | { kind: "everySeconds"; step: number }
  | { kind: "everyMinutes"; step: number; second: number }
  | { kind: "everyHours"; step: number; minute: number; second: number }
  | { kind: "fields"; seconds: number[]; minutes: number[]; hours: number[] };

export function timePart(r: CronReading): TimePart {
  const single = (v: number[]) => v.length === 1;
  const everyAll = (v: number[], hi: number) => v.length === hi + 1;
  if (single(r.seconds) && single(r.minutes)) {
    const step = everyStep(r.hours, 0, 23);
    if (step) return { kind: "everyHours", step, minute: r.minutes[0], second: r.seconds[0] };
    if (r.hours.length <= 4) return { kind: "at", hours: r.hours, minute: r.minutes[0], second: r.seconds[0] };
  }
  if (everyAll(r.minutes, 59) && everyAll(r.hours, 23)) {
    if (everyAll(r.seconds, 59)) return { kind: "everySeconds", step: 1 };
    const step = everyStep(r.seconds, 0, 59);
    if (step) return { kind: "everySeconds", step };
  }
  if (single(r.seconds) && everyAll(r.hours, 23)) {
    if (everyAll(r.minutes, 59)) return { kind: "everyMinutes", step: 1, second: r.seconds[0] };
    const step = everyStep(r.minutes, 0, 59);
    if (step) return { kind: "everyMinutes", step, second: r.seconds[0] };
    if (single(r.minutes)) return { kind: "everyHours", step: 1, minute: r.minutes[0], second: r.seconds[0] };
  }
  return { kind: "fields", seconds: r.seconds, minutes: r.minutes, hours: r.hours };
}

export function clock(h: number, m: number, s: number): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(h)}:${p(m)}:${p(s)}`;
}

// A UTC time of day as the clock here reads it today.
export function localClock(h: number, m: number, s: number, today: Date = new Date()): string {
  const d = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate(), h, m, s));
  return clock(d.getHours(), d.getMinutes(), d.getSeconds());
}

// Numbers as the field lists them, runs written as ranges: "1-5, 7".
export function listText(values: number[], name: (v: number) => string = String): string {
  const parts: string[] = [];
  for (let i = 0; i < values.length; ) {
    let j = i;
    while (j + 1 < values.length && values[j + 1] === values[j] + 1) j++;
    parts.push(j - i >= 2 ? `${name(values[i])}–${name(values[j])}` : values.slice(i, j + 1).map(name).join(", "));
    i = j + 1;
  }
  return parts.join(", ");
}

// Month and weekday names in the interface language.
export function monthName(m: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { month: "long", timeZone: "UTC" }).format(new Date(Date.UTC(2001, m - 1, 1)));
}

export function weekdayName(d: number, locale: string): string {
  // 7 January 2001 was a Sunday (1).
  return new Intl.DateTimeFormat(locale, { weekday: "long", timeZone: "UTC" }).format(new Date(Date.UTC(2001, 0, 6 + d)));
}
