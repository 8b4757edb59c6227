// Hash lists on their own: a folder verified against an MHL file (a copy's ASC MHL or a simple
// list), a new list written for chosen files of a folder, and a folder's chain of lists; while
// one works its progress is asked for.
import { errorText } from "../../bridge/bridge";
import {
  generateMhl,
  getMhlChain,
  getMhlProgress,
  verifyMhl,
  type HashAlgorithm,
  type MhlFileResult,
  type MhlProgress,
  type MhlVerifyResult,
  type MhlVersion,
} from "../../bridge/commands";
import { openDialog } from "../../bridge/shell";
import { h, replaceChildren, timeCell } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import { formatBytes } from "../../views/format";
import { relativeTo } from "./model";

const ALGORITHMS: readonly HashAlgorithm[] = ["xxh128", "md5", "sha256"];
const VERSIONS: readonly MhlVersion[] = ["V2", "V1"];
// How many failed files a verification lists by name.
const LISTED = 20;
const PROGRESS_EVERY_MS = 500;

function field(label: MessageKey, ...controls: Node[]): HTMLElement {
  return h("div", { class: "field" }, h("span", {}, t(label)), ...controls);
}

function pathInput(id: string): HTMLInputElement {
  return h("input", { type: "text", id, autocomplete: "off" });
}

function browse(input: HTMLInputElement, directory: boolean, title: MessageKey): HTMLButtonElement {
  const b = h("button", { type: "button", class: "hashlist-browse", "data-for": input.id }, t("hashlists.browse"));
  b.addEventListener("click", async () => {
    const picked = await openDialog({ directory, multiple: false, title: t(title) }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) input.value = path;
  });
  return b;
}

function progressText(p: MhlProgress | null): string {
  if (!p) return t("hashlists.working");
  return t("hashlists.progress", { done: p.files_completed, total: p.total_files, hashed: formatBytes(p.bytes_hashed),
    file: p.current_file });
}

// A listed file's fault as the verifier writes it in English, said in the user's words (sizes
// as sizes); another text is shown as it came.
const FILE_FAULTS: { re: RegExp; say: (m: RegExpExecArray) => string }[] = [
  { re: /^File not found$/, say: () => t("hashlists.error.notFound") },
  { re: /^Size mismatch: listed (\d+) bytes, found (\d+)$/,
    say: (m) => t("hashlists.error.size", { listed: formatBytes(Number(m[1])), found: formatBytes(Number(m[2])) }) },
  { re: /^Hash mismatch$/, say: () => t("hashlists.error.hash") },
  { re: /^Hash mismatch \((.+)\)$/, say: (m) => t("hashlists.error.hashOf", { algorithm: m[1] }) },
];

export function fileFaultText(f: Pick<MhlFileResult, "status" | "error">): string | null {
  if (!f.error) return null;
  for (const fault of FILE_FAULTS) {
    const m = fault.re.exec(f.error);
    // "Missing" says it already.
    if (m) return f.status === "missing" && fault.re === FILE_FAULTS[0].re ? null : fault.say(m);
  }
  return f.error;
}

export function verifyText(r: MhlVerifyResult): string {
  return t("hashlists.verified", { verified: r.verified, total: r.total_files, mismatches: r.mismatches, missing: r.missing });
}

export function hashListPanel(): { element: HTMLElement; dispose: () => void } {
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopProgress = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  // Asks for a running list's progress until it ends.
  const watch = (jobId: string, out: HTMLElement) => {
    stopProgress();
    out.textContent = progressText(null);
    timer = setInterval(() => {
      void getMhlProgress(jobId).then((p) => {
        if (timer !== undefined) out.textContent = progressText(p);
      }).catch(() => undefined);
    }, PROGRESS_EVERY_MS);
  };

  // Verify.
  const mhlFile = pathInput("hashlist-verify-file");
  const verifyDir = pathInput("hashlist-verify-dir");
  const verifyButton = h("button", { type: "button", id: "hashlist-verify" }, t("hashlists.verify"));
  const verifyOut = h("div", { id: "hashlist-verify-result", "aria-live": "polite" });
  verifyButton.addEventListener("click", async () => {
    if (mhlFile.value.trim() === "" || verifyDir.value.trim() === "")
      return replaceChildren(verifyOut, h("p", { class: "error" }, t("hashlists.needFileAndFolder")));
    verifyButton.disabled = true;
    const note = h("p", { class: "muted" });
    replaceChildren(verifyOut, note);
    watch(mhlFile.value.trim(), note);
    try {
      const r = await verifyMhl(mhlFile.value.trim(), verifyDir.value.trim());
      const bad = r.file_results.filter((f) => f.status !== "pass");
      const clean = bad.length === 0 && r.errors.length === 0 && r.unlisted.length === 0;
      replaceChildren(verifyOut,
        h("p", { class: clean ? "ok" : "error", id: "hashlist-verify-summary", "data-clean": String(clean) }, verifyText(r)),
        r.unlisted.length > 0 ? h("p", { class: "warning" }, t("hashlists.unlisted", { count: r.unlisted.length })) : null,
        bad.length > 0
          ? h("ul", { class: "hashlist-failures" }, ...bad.slice(0, LISTED).map((f) =>
            h("li", {}, t(`hashlists.status.${f.status}` as MessageKey), ": ", f.file_path,
              ((fault) => (fault ? ` — ${fault}` : ""))(fileFaultText(f)))),
          bad.length > LISTED ? h("li", {}, t("hashlists.more", { count: bad.length - LISTED })) : null)
          : null,
        ...r.errors.map((e) => h("p", { class: "error" }, e)));
    } catch (reason) {
      replaceChildren(verifyOut, h("p", { class: "error" }, errorText(reason)));
    } finally {
      stopProgress();
      verifyButton.disabled = false;
    }
  });

  // Create.
  const baseDir = pathInput("hashlist-make-dir");
  const files = h("textarea", { id: "hashlist-make-files", rows: "3" });
  const addFiles = h("button", { type: "button", id: "hashlist-make-add" }, t("hashlists.addFiles"));
  addFiles.addEventListener("click", async () => {
    const picked = await openDialog({ multiple: true, title: t("hashlists.files"),
      defaultPath: baseDir.value.trim() || undefined }).catch(() => null);
    const list = Array.isArray(picked) ? picked : picked ? [picked] : [];
    const have = files.value.split("\n").map((l) => l.trim()).filter(Boolean);
    for (const p of list) if (!have.includes(p)) have.push(p);
    files.value = have.join("\n");
  });
  const algorithm = h("select", { id: "hashlist-make-algorithm" }, ...ALGORITHMS.map((a) => h("option", { value: a }, a)));
  const version = h("select", { id: "hashlist-make-version" },
    ...VERSIONS.map((v) => h("option", { value: v }, t(v === "V2" ? "hashlists.version2" : "hashlists.version1"))));
  const destDir = pathInput("hashlist-make-dest");
  destDir.placeholder = t("hashlists.destSame");
  const makeButton = h("button", { type: "button", id: "hashlist-make" }, t("hashlists.make"));
  const makeOut = h("div", { id: "hashlist-make-result", "aria-live": "polite" });
  makeButton.addEventListener("click", async () => {
    const base = baseDir.value.trim();
    const chosen = files.value.split("\n").map((l) => l.trim()).filter(Boolean);
    if (base === "" || chosen.length === 0) return replaceChildren(makeOut, h("p", { class: "error" }, t("hashlists.needFolderAndFiles")));
    const rel = chosen.map((f) => relativeTo(base, f));
    const outside = chosen.filter((_, i) => rel[i] === null);
    if (outside.length > 0)
      return replaceChildren(makeOut, h("p", { class: "error" }, t("hashlists.outside", { path: outside[0], folder: base })));
    makeButton.disabled = true;
    const jobId = `hashlist-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
    const note = h("p", { class: "muted" });
    replaceChildren(makeOut, note);
    watch(jobId, note);
    try {
      const path = await generateMhl({ session_id: jobId, base_dir: base, file_paths: rel as string[],
        algorithms: [algorithm.value as HashAlgorithm], version: version.value as MhlVersion,
        dest_dir: destDir.value.trim() || base });
      replaceChildren(makeOut, h("p", { class: "ok", id: "hashlist-made" }, t("hashlists.made", { count: rel.length, path })));
      if (chainDir.value.trim() === "") chainDir.value = destDir.value.trim() || base;
    } catch (reason) {
      replaceChildren(makeOut, h("p", { class: "error" }, errorText(reason)));
    } finally {
      stopProgress();
      makeButton.disabled = false;
    }
  });

  // Chain.
  const chainDir = pathInput("hashlist-chain-dir");
  const chainButton = h("button", { type: "button", id: "hashlist-chain" }, t("hashlists.showChain"));
  const chainOut = h("div", { id: "hashlist-chain-result" });
  chainButton.addEventListener("click", async () => {
    if (chainDir.value.trim() === "") return replaceChildren(chainOut, h("p", { class: "error" }, t("hashlists.needFolder")));
    try {
      const chain = await getMhlChain(chainDir.value.trim());
      if (chain.mhl_files.length === 0) return replaceChildren(chainOut, h("p", { class: "empty" }, t("hashlists.noChain")));
      replaceChildren(chainOut, h("table", { class: "grid", id: "hashlist-chain-table" },
        h("thead", {}, h("tr", {}, ...(["hashlists.column.list", "hashlists.column.created", "hashlists.column.files",
          "hashlists.column.algorithm"] as const).map((k) => h("th", {}, t(k))))),
        h("tbody", {}, ...chain.mhl_files.map((e) => h("tr", {}, h("td", { class: "path" }, e.mhl_path), timeCell(e.created_at),
          h("td", {}, String(e.file_count)), h("td", {}, e.hash_algorithm))))));
    } catch (reason) {
      replaceChildren(chainOut, h("p", { class: "error" }, errorText(reason)));
    }
  });

  const element = h("section", { class: "panel", id: "hashlists" },
    h("h2", {}, t("hashlists.title")),
    h("p", { class: "hint" }, t("hashlists.hint")),
    h("h3", {}, t("hashlists.verifyTitle")),
    field("hashlists.file", mhlFile, browse(mhlFile, false, "hashlists.file")),
    field("hashlists.folder", verifyDir, browse(verifyDir, true, "hashlists.folder")),
    h("div", { class: "buttons" }, verifyButton), verifyOut,
    h("h3", {}, t("hashlists.makeTitle")),
    field("hashlists.folder", baseDir, browse(baseDir, true, "hashlists.folder")),
    field("hashlists.files", files, addFiles),
    field("hashlists.algorithm", algorithm), field("hashlists.version", version),
    field("hashlists.dest", destDir, browse(destDir, true, "hashlists.dest")),
    h("div", { class: "buttons" }, makeButton), makeOut,
    h("h3", {}, t("hashlists.chainTitle")),
    field("hashlists.folder", chainDir, browse(chainDir, true, "hashlists.folder")),
    h("div", { class: "buttons" }, chainButton), chainOut);
  return { element, dispose: stopProgress };
}
