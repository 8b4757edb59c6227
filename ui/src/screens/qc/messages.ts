// A check's verdict message as the native checks write it in English, said in the user's
// language: each known sentence by its shape, its figures kept (and written as the language
// writes numbers). A message of another shape (a new check's, ffmpeg's own words) is shown as
// it came.
import { t, type MessageKey } from "../../i18n/i18n";
import { decimalText, formatBytes } from "../../views/format";

type Filler = (m: RegExpExecArray) => Record<string, string>;

interface Shape {
  re: RegExp;
  key: MessageKey;
  fill?: Filler;
}

const none: Filler = () => ({});

const SHAPES: Shape[] = [
  { re: /^File integrity OK \((\d+) bytes\)$/, key: "qc.msg.integrityOk", fill: (m) => ({ size: formatBytes(Number(m[1])) }) },
  { re: /^File integrity OK \((.+)\)$/, key: "qc.msg.integrityOk", fill: (m) => ({ size: decimalText(m[1]) }) },
  { re: /^File does not exist$/, key: "qc.msg.noFile" },
  { re: /^File is empty \(0 bytes\)$/, key: "qc.msg.empty" },
  { re: /^File is truncated: (.*)$/, key: "qc.msg.truncated", fill: (m) => ({ detail: m[1] }) },
  { re: /^Media cannot be read \(ffmpeg exited with code (-?\d+)\)$/, key: "qc.msg.unreadable", fill: (m) => ({ code: m[1] }) },
  { re: /^No video codec detected — file may be corrupt$/, key: "qc.msg.noVideoCodec" },
  { re: /^(\d+)x(\d+) @ ([\d.]+|\?)fps — (.*)$/, key: "qc.msg.resolutionOk",
    fill: (m) => ({ size: `${m[1]}x${m[2]}`, rate: decimalText(m[3]), codec: m[4] }) },
  { re: /^Unable to determine resolution$/, key: "qc.msg.noResolution" },
  { re: /^Color: (.*) \/ (.*)$/, key: "qc.msg.colorOk", fill: (m) => ({ space: m[1], transfer: m[2] }) },
  { re: /^No color space metadata available$/, key: "qc.msg.noColor" },
  { re: /^Color space mismatch: (.*) \(expected: (.*)\)$/, key: "qc.msg.colorMismatch", fill: (m) => ({ found: m[1], expected: m[2] }) },
  { re: /^Transfer function mismatch: (.*) \(expected: (.*)\)$/, key: "qc.msg.transferMismatch",
    fill: (m) => ({ found: m[1], expected: m[2] }) },
  { re: /^No black frames detected$/, key: "qc.msg.noBlack" },
  { re: /^(\d+) black segments detected \(threshold: (\d+)\)$/, key: "qc.msg.blackFound", fill: (m) => ({ count: m[1], threshold: m[2] }) },
  { re: /^(\d+) black segment\(s\) within threshold$/, key: "qc.msg.blackWithin", fill: (m) => ({ count: m[1] }) },
  { re: /^No audio tracks — silence check skipped$/, key: "qc.msg.noAudioSilence" },
  { re: /^No silence detected$/, key: "qc.msg.noSilence" },
  { re: /^(\d+) silence segments detected$/, key: "qc.msg.silenceFound", fill: (m) => ({ count: m[1] }) },
  { re: /^(\d+) brief silence segment\(s\) — within normal range$/, key: "qc.msg.silenceBrief", fill: (m) => ({ count: m[1] }) },
  { re: /^No audio tracks — A\/V sync check skipped$/, key: "qc.msg.noAudioSync" },
  { re: /^Audio\/Video sync OK$/, key: "qc.msg.syncOk" },
  { re: /^Cannot determine duration for A\/V sync analysis$/, key: "qc.msg.syncNoDuration" },
  { re: /^A\/V drift: ([\d.]+)ms exceeds ([\d.]+)ms threshold$/, key: "qc.msg.driftOver",
    fill: (m) => ({ drift: decimalText(m[1]), max: decimalText(m[2]) }) },
  { re: /^A\/V drift: ([\d.]+)ms approaching threshold$/, key: "qc.msg.driftNear", fill: (m) => ({ drift: decimalText(m[1]) }) },
  { re: /^Timecode present and valid$/, key: "qc.msg.timecodeOk" },
  { re: /^No embedded timecode found$/, key: "qc.msg.noTimecode" },
];

export function qcMessageText(message: string): string {
  for (const shape of SHAPES) {
    const m = shape.re.exec(message);
    if (m) return t(shape.key, (shape.fill ?? none)(m));
  }
  return message;
}
