import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n/i18n";
import { qcMessageText } from "./messages";

describe("QC verdict messages", () => {
  afterEach(() => setLanguage("en"));

  it.each([
    ["4 black segments detected (threshold: 3)", "4 black segments detected (threshold: 3)"],
    ["640x360 @ 25.00fps — MPEG2HD422@HL", "640x360 @ 25.00fps — MPEG2HD422@HL"],
    ["File integrity OK (346681 bytes)", "File integrity OK (347 KB)"],
    ["File integrity OK (5.8 MB)", "File integrity OK (5.8 MB)"],
    ["Corrupt data: 2 error(s) reported by the decoder (x)", "Corrupt data: 2 error(s) reported by the decoder (x)"],
  ])("read in English as the checks write them: %s", (native, shown) => expect(qcMessageText(native)).toBe(shown));

  it.each([
    ["de", "640x360 @ 25.00fps — MPEG2HD422@HL", "640x360 bei 25,00 fps – MPEG2HD422@HL"],
    ["de", "File integrity OK (346681 bytes)", "Datei intakt (347 KB)"],
    ["de", "A/V drift: 12.5ms exceeds 40ms threshold", "Bild-Ton-Versatz 12,5 ms, über der Grenze von 40 ms"],
    ["ja", "No audio tracks — silence check skipped", "音声トラックがないため無音チェックを省略しました"],
    ["ja", "4 black segments detected (threshold: 3)", "黒区間が 4 個あります（3 個を超過）"],
    ["ja", "Something a new check says", "Something a new check says"],
  ] as const)("read in %s in its words: %s", (lang, native, shown) => {
    setLanguage(lang);
    expect(qcMessageText(native)).toBe(shown);
  });
});
