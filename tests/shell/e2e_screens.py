#!/usr/bin/env python3
"""What a window test can ask of any screen, whatever it shows: that no control is cut off or
overlaps another, that every text the page shows is in the chosen language (a catalogue text,
or user data), and that CJK text is drawn with glyphs, not with the font's missing-glyph box.

Imported by the window tests; run alone it does nothing.
"""
import json
import os
import re
import subprocess

import e2e_window as w

MESSAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "i18n", "messages")

# The window sizes the screens are looked at in.
SIZES = [(1400, 900), (1024, 768)]


def set_window_size(d, width, height):
    """Sets the window's outer size; answers the page's inner width once the page has it."""
    d.s("POST", "/window/rect", {"width": width, "height": height})
    return w.wait_until(lambda: d.run(
        "return document.documentElement.clientWidth <= %d ? document.documentElement.clientWidth : null;" % width))


def catalogue(lang):
    """The texts of one language's message catalogue (ui/src/i18n/messages/<lang>.ts)."""
    line = re.compile(r'^  "(?:[^"\\]|\\.)+": ("(?:[^"\\]|\\.)*"),$')
    texts = []
    with open(os.path.join(MESSAGES, f"{lang}.ts"), encoding="utf-8") as f:
        for raw in f:
            m = line.match(raw.rstrip("\n"))
            if m:
                texts.append(json.loads(m.group(1)))
    return texts


# Run in the page: every control and line of text that is cut off (by its panel, a clipping
# box or the window's edge, or inside its own box) or that overlaps another one.
LAYOUT_CHECK = r"""
const TOL = 1.5;
const problems = [];
const vw = document.documentElement.clientWidth;
const shown = (e) => {
  const s = getComputedStyle(e);
  if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const label = (e) => {
  const cls = typeof e.className === "string" && e.className.trim() ? "." + e.className.trim().split(/\s+/).join(".") : "";
  const text = (e.innerText || e.value || e.placeholder || (e.selectedOptions && e.selectedOptions[0] ? e.selectedOptions[0].text : "") || "").trim().replace(/\s+/g, " ");
  return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + cls + (text ? ' "' + text.slice(0, 50) + '"' : "");
};
if (document.scrollingElement.scrollWidth > vw + TOL)
  problems.push("the page is wider than the window: " + document.scrollingElement.scrollWidth + " > " + vw);

const canvas = document.createElement("canvas").getContext("2d");
const textWidth = (text, e) => {
  const s = getComputedStyle(e);
  canvas.font = s.fontStyle + " " + s.fontWeight + " " + s.fontSize + " " + s.fontFamily;
  return canvas.measureText(text).width;
};

// Boxes: controls, and each line of each text outside a control.
const boxes = [];
const controls = [...document.querySelectorAll("button, select, input:not([type=hidden]), textarea, a.tab, progress")]
  .filter((e) => shown(e) && !e.closest("[data-layout-free]"));
for (const c of controls) boxes.push({ owner: c, r: c.getBoundingClientRect() });
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  if (!n.textContent.trim()) continue;
  const p = n.parentElement;
  if (!p || p.closest("select, option, textarea, script, style, button, iframe, [data-layout-free]") || !shown(p)) continue;
  const range = document.createRange();
  range.selectNodeContents(n);
  for (const r of range.getClientRects()) if (r.width > 0.5 && r.height > 0.5) boxes.push({ owner: p, r, text: n.textContent.trim() });
}

// Cut: outside a box that clips it or outside its panel, or past the window's edge.
const clipper = (e) => {
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX !== "visible" || s.overflowY !== "visible") return a;
  }
  return null;
};
const scrolls = (a) => { const s = getComputedStyle(a); return /auto|scroll/.test(s.overflowX + s.overflowY); };
const what = (b) => b.text !== undefined ? 'text "' + b.text.slice(0, 50) + '" in ' + label(b.owner) : label(b.owner);
for (const b of boxes) {
  const clip = clipper(b.owner);
  if (clip && !scrolls(clip)) {
    const c = clip.getBoundingClientRect();
    if (b.r.right > c.right + TOL || b.r.left < c.left - TOL || b.r.bottom > c.bottom + TOL || b.r.top < c.top - TOL)
      problems.push("cut off by " + label(clip) + ": " + what(b));
  }
  const panel = b.owner.closest(".panel, .dialog, .player-panel");
  if (panel && !(clip && scrolls(clip) && panel.contains(clip))) {
    const p = panel.getBoundingClientRect();
    if (b.r.right > p.right + TOL || b.r.left < p.left - TOL)
      problems.push("runs past the edge of " + label(panel).slice(0, 60) + ": " + what(b));
  }
  if (!(clip && scrolls(clip)) && b.r.right > vw + TOL) problems.push("runs past the window's edge: " + what(b));
}

// Cut inside its own box: a button's or a picker's words wider than the box.
for (const c of controls) {
  if (c.tagName === "BUTTON" || c.tagName === "A") {
    if (c.scrollWidth > c.clientWidth + TOL || c.scrollHeight > c.clientHeight + TOL + 2) problems.push("words cut inside: " + label(c));
  } else if (c.tagName === "SELECT") {
    const o = c.selectedOptions[0];
    const s = getComputedStyle(c);
    const room = c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 22;
    if (o && textWidth(o.text, c) > room + TOL) problems.push("choice cut inside: " + label(c));
  } else if (c.tagName === "INPUT" && c.value === "" && c.placeholder) {
    const s = getComputedStyle(c);
    const room = c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (textWidth(c.placeholder, c) > room + TOL) problems.push("placeholder cut inside: " + label(c));
  }
}

// Overlap: two boxes of which neither holds the other.
boxes.sort((a, b) => a.r.top - b.r.top);
const seen = new Set();
for (let i = 0; i < boxes.length; i++) {
  const a = boxes[i];
  for (let j = i + 1; j < boxes.length && boxes[j].r.top < a.r.bottom - 2; j++) {
    const b = boxes[j];
    if (a.owner === b.owner || a.owner.contains(b.owner) || b.owner.contains(a.owner)) continue;
    const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
    const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
    if (x > 2 && y > 2) {
      const key = what(a) + " | " + what(b);
      if (!seen.has(key)) { seen.add(key); problems.push("overlap: " + key); }
    }
  }
}
return problems.slice(0, 40);
"""

# Run in the page with window.__catalogue (the chosen language's texts) and window.__data
# (the user data the test made): every text the page shows that is neither.
TEXT_CHECK = r"""
const lang = document.documentElement.lang;
const cat = window.__catalogue;
if (!window.__patterns || window.__patternsFor !== lang) {
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  window.__literal = new Set(cat.map((s) => s.trim().replace(/\s+/g, " ")));
  // The catalogue's texts without placeholders, longest first: a text the page puts together of
  // them ("Largest drift: 40 ms") is theirs.
  window.__pieces = [...new Set(cat.filter((s) => !/\{\w+\}/.test(s)).map((s) => s.trim()).filter((s) => s.length >= 2 || /[^\x00-\u024f]/u.test(s)))]
    .sort((a, b) => b.length - a.length);
  window.__patterns = cat.filter((s) => /\{\w+\}/.test(s)).map((s) => {
    const parts = s.trim().replace(/\s+/g, " ").split(/\{\w+\}/);
    return new RegExp("^" + parts.map(esc).join("(.+?)") + "$", "su");
  });
  window.__patternsFor = lang;
}
const data = [...window.__data].sort((a, b) => b.length - a.length);
const NEUTRAL = /\b(?:Holvex|DIT|QC|HTML|PDF|CSV|JSON|XML|EDL|ALE|AAF|FCPXML|XMEML|S3|SMB|NFS|SMTP|HTTPS?|URL|MHL|ASC|UTC|GPU|CPU|NVENC|VAAPI|QSV|LTO|MXF|MOV|MP4|WAV|BWF|ProRes|DNxHD|DNxHR|H\.264|H\.265|HEVC|XDCAM|MPEG-2|PCM|AAC|BXF|MOS|PSK|ID|OK|TC|LUT|RGB|YUV|DPX|EXR|ARRI|RED|Sony|Canon|Panasonic|Blackmagic|P2|FAM|SAM|xxh128|xxh64|xxhash128|md5|sha1|sha256|MD5|SHA-256|XXH128|mpeg2video|pcm_s16le|pcm_s24le|h264|aac|prores_ks|libx264|mp4|mov|mxf|mkv|wav|exfat|vfat|ext4|webhook|Webhook|Slack|Teams|Discord|Aspera|MASV|Vantage|MediaCentral|Frame\.io|PXW-FX9|moto|localhost|mm|fps|px|B|KB|MB|GB|TB|PB|Hz|kHz|dB|dBFS|LUFS|LU|ms|min|h|s|k|M)\b/g;
const residue = (text) => {
  let t = text;
  for (const d of data) if (d) t = t.split(d).join(" ");
  return t
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, " ")
    .replace(/(^|[\s("'])(?:~|\.{1,2})?\/\S*/g, " ")
    .replace(/[^\s/()"']+\/[^\s()"']*/g, " ")
    .replace(/\b(?=[a-z-]*\d)[a-z0-9]+(?:-[a-z0-9]+)+\b/gi, " ")
    .replace(/\b[\w.-]+\.(?:mxf|xml|mov|mp4|wav|mhl|pdf|html|csv|json|edl|ale|aaf|txt|log|png|jpe?g|mkv|m4a|fcpxml|ascmhl)\b/gi, " ")
    .replace(/\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, " ")
    .replace(/\b[0-9a-f]{8,}\b/gi, " ")
    .replace(/\b[\w.+-]+@[\w.-]+\b/g, " ")
    .replace(/\b\d+\s?[x×]\s?\d+\b/g, " ")
    .replace(NEUTRAL, " ")
    .replace(/\d/g, " ");
};
const LETTER = /\p{L}/u;
const ok = (text, depth) => {
  if (!LETTER.test(residue(text))) return true;
  if (window.__literal.has(text)) return true;
  if (depth > 2) return false;
  let rest = text;
  for (const p of window.__pieces) if (rest.includes(p)) rest = rest.split(p).join(" ");
  if (rest !== text && !LETTER.test(residue(rest))) return true;
  for (const re of window.__patterns) {
    const m = re.exec(text);
    if (m && m.slice(1).every((part) => ok(part.trim(), depth + 1))) return true;
  }
  // A text the page puts together of catalogue texts and data: "Backup — A001", "Mode: Off".
  const parts = text.split(/\s*(?:[:;,·—–|／：；、，]\s|\s[(（]|[)）])\s*/u).map((p) => p.trim()).filter(Boolean);
  return parts.length > 1 && parts.every((part) => ok(part, depth + 1));
};
const shown = (e) => {
  const s = getComputedStyle(e);
  if (s.visibility === "hidden" || s.display === "none") return false;
  return e.getClientRects().length > 0;
};
const texts = new Map();
const add = (text, where) => {
  const t = (text || "").trim().replace(/\s+/g, " ");
  if (t && !texts.has(t)) texts.set(t, where);
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  const p = n.parentElement;
  if (!p || p.closest("script, style, textarea, option, iframe, pre, code, [data-user-text]") || !shown(p)) continue;
  add(n.textContent, p);
}
for (const s of document.querySelectorAll("select")) if (shown(s)) for (const o of s.options) if (!o.closest("[data-user-text]")) add(o.text, s);
for (const i of document.querySelectorAll("input[placeholder], textarea[placeholder]")) if (shown(i)) add(i.placeholder, i);
const wrong = [];
for (const [t, where] of texts) {
  if (!ok(t, 0)) wrong.push('"' + t.slice(0, 90) + '" in ' + where.tagName.toLowerCase() + (where.id ? "#" + where.id : "") +
    (typeof where.className === "string" && where.className ? "." + where.className.trim().split(/\s+/).join(".") : ""));
}
// Numbers in the language's own form: a decimal comma where it writes one (versions, addresses,
// paths and names are data).
if (lang === "de" || lang === "nb") {
  for (const t of texts.keys()) {
    let rest = t;
    for (const d of data) if (d) rest = rest.split(d).join(" ");
    rest = rest.replace(/\bMHL \d+\.\d+/g, " ").replace(/\S*[/@]\S*/g, " ").replace(/\b\d+(?:\.\d+){2,}\b/g, " ").replace(/\b[\w-]+\.(?:mxf|xml|mov|mp4|wav)\b/gi, " ");
    for (const m of rest.matchAll(/(?<![\w.])\d+\.\d+(?![\w.])/g)) wrong.push("a decimal point in " + lang + ': "' + m[0] + '" in "' + t.slice(0, 60) + '"');
  }
}
return wrong.slice(0, 60);
"""


def check_layout(d, name):
    problems = d.run(LAYOUT_CHECK)
    w.check(f"{name}: no control or text is cut off or overlaps another", problems == [], "\n  " + "\n  ".join(problems or []))


def load_catalogue(d, lang, data):
    d.run("window.__catalogue = %s; window.__data = %s; window.__patternsFor = null;"
          % (json.dumps(catalogue(lang), ensure_ascii=False), json.dumps(sorted(set(data)), ensure_ascii=False)))


def check_texts(d, name):
    """Every text is a catalogue text of the page's language or user data (load_catalogue first;
    a reload forgets it)."""
    if not d.run("return Array.isArray(window.__catalogue);"):
        raise RuntimeError("check_texts needs load_catalogue after each page load")
    wrong = d.run(TEXT_CHECK)
    w.check(f"{name}: every text is in the page's language or user data", wrong == [], "\n  " + "\n  ".join(wrong or []))


# Run in the page: boxes of single CJK characters of the top bar's tabs, and of a character no
# font has, drawn in the same font at the same size (the missing-glyph box), on the screenshot.
GLYPH_BOXES = r"""
const old = document.getElementById("glyph-probe");
if (old) old.remove();
const CJK = /[\u3040-\u30ff\u3400-\u9fff]/;
const picked = [];
const seen = new Set();
for (const a of document.querySelectorAll("nav a.tab")) {
  const node = [...a.childNodes].find((n) => n.nodeType === 3);
  if (!node) continue;
  for (let i = 0; i < node.textContent.length && picked.length < 6; i++) {
    const ch = node.textContent[i];
    if (!CJK.test(ch) || seen.has(ch)) continue;
    seen.add(ch);
    const range = document.createRange();
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const r = range.getBoundingClientRect();
    if (r.width > 4 && r.height > 4) picked.push({ ch, x: r.left, y: r.top, w: r.width, h: r.height });
  }
}
if (picked.length === 0) return null;
const tab = document.querySelector("nav a.tab");
const s = getComputedStyle(tab);
const probe = document.createElement("span");
probe.id = "glyph-probe";
probe.textContent = "\u{10FFFD}";
probe.style.cssText = "position:fixed;left:2px;bottom:2px;z-index:99;background:" + getComputedStyle(document.documentElement).backgroundColor +
  ";color:" + s.color + ";font-family:" + s.fontFamily + ";font-size:" + s.fontSize + ";line-height:1";
document.body.append(probe);
const range = document.createRange();
range.selectNodeContents(probe);
const r = range.getBoundingClientRect();
return { chars: picked, probe: { x: r.left, y: r.top, w: r.width, h: r.height } };
"""


def grey_crop(png, box, size=16):
    """The screenshot's pixels in `box`, scaled to size x size in grey."""
    x, y = max(0, int(box["x"])), max(0, int(box["y"]))
    wd, ht = max(1, int(round(box["w"]))), max(1, int(round(box["h"])))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf",
                          f"crop={wd}:{ht}:{x}:{y},scale={size}:{size}:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], capture_output=True, check=True, timeout=30).stdout
    return list(raw)


def difference(a, b):
    return sum(abs(p - q) for p, q in zip(a, b)) / max(1, len(a))


def check_glyphs(d, png_path, name):
    """The top bar's CJK characters in the screenshot are glyphs: no two look the same, and none
    looks like the missing-glyph box of a character no font has."""
    boxes = d.run(GLYPH_BOXES)
    if not boxes:
        w.check(f"{name}: the top bar shows CJK text", False, "no CJK character found in the tabs")
        return
    w.save_screenshot(d, png_path)
    d.run('const p = document.getElementById("glyph-probe"); if (p) p.remove();')
    crops = {c["ch"]: grey_crop(png_path, c) for c in boxes["chars"]}
    box = grey_crop(png_path, boxes["probe"])
    like_box = [ch for ch, crop in crops.items() if difference(crop, box) < 6]
    chars = list(crops)
    same = [(a, b) for i, a in enumerate(chars) for b in chars[i + 1:] if difference(crops[a], crops[b]) < 3]
    w.check(f"{name}: CJK characters are drawn with glyphs, not missing-glyph boxes", not like_box and not same,
            {"like the missing-glyph box": like_box, "drawn alike": same})
