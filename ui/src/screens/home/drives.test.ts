import { describe, expect, it } from "vitest";
import type { CardDrive } from "../../bridge/commands";
import { setLanguage } from "../../i18n/i18n";
import { driveRowText } from "./drives";

const drive = (over: Partial<CardDrive>): CardDrive => ({
  name: "A001",
  mount_point: "/media/A001",
  total_bytes: 64e9,
  available_bytes: 1e9,
  is_removable: true,
  ...over,
});

describe("driveRowText", () => {
  it.each([
    ["a drive that answers", drive({}), "en", "A001 — /media/A001"],
    ["a drive without a label", drive({ name: "" }), "en", "/media/A001"],
    ["a stalled drive", drive({ name: "", mount_point: "/media/shuttle", total_bytes: 0, available_bytes: 0,
      not_answering_ms: 5000 }), "en", "/media/shuttle: not answering (no reply within 5 s)"],
    ["a stalled card whose listing gave no answer", drive({ name: "B001", not_answering_ms: 15000 }), "de",
      "B001 — /media/A001: antwortet nicht (keine Antwort innerhalb von 15 s)"],
  ] as const)("%s", (_name, d, language, text) => {
    setLanguage(language);
    expect(driveRowText(d)).toBe(text);
    setLanguage("en");
  });
});

