import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n/i18n";
import { fileFaultText } from "./hashlists";

describe("a listed file's fault after a verification", () => {
  afterEach(() => setLanguage("en"));

  it.each([
    ["en", "fail", "Size mismatch: listed 12 bytes, found 2100", "The size differs: the list says 12 B, the file has 2.1 KB"],
    ["de", "fail", "Size mismatch: listed 12 bytes, found 2100", "Die Größe weicht ab: Die Liste nennt 12 B, die Datei hat 2,1 KB"],
    ["ja", "fail", "Hash mismatch", "チェックサムがリストと一致しません"],
    ["en", "fail", "Hash mismatch (md5)", "The md5 checksum differs from the list's"],
    ["en", "missing", "File not found", null],
    ["de", "error", "File not found", "Die Datei ist nicht vorhanden"],
    ["de", "error", "/x/y lies outside the base folder /x/z", "/x/y lies outside the base folder /x/z"],
    ["en", "pass", null, null],
  ] as const)("in %s, a %s file's %j", (lang, status, error, shown) => {
    setLanguage(lang);
    expect(fileFaultText({ status, error })).toBe(shown);
  });
});
