// Processing: proxies and transcodes of the chosen clips of a card, with burnt-in text, logo
// and timecode; the stored watermark logos; the LUTs and the one suggested for the camera.
import { errorText } from "../../bridge/bridge";
import {
  deleteWatermarkLogo,
  getLuts,
  getOutputProfiles,
  getWatermarkLogos,
  importUserLut,
  importWatermarkLogo,
  submitJob,
  suggestLut,
  type LutEntry,
  type OutputProfile,
  type WatermarkLogo,
} from "../../bridge/commands";
import { openDialog } from "../../bridge/shell";
import { clipPicker, type ClipPickerState } from "../../components/clip-picker";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as cardStore from "../../state/cards";
import {
  applyProfile,
  clipPayload,
  defaultContainer,
  defaultForm,
  DEFAULT_PROFILE,
  GPU_CHOICES,
  jobConfig,
  type FormProblem,
  type ProcessingForm,
  type ProcessingKind,
} from "./model";

const PROBLEM_KEYS: Record<FormProblem, MessageKey> = {
  codec: "processing.problem.codec",
  container: "processing.problem.container",
  destination: "processing.problem.destination",
  number: "processing.problem.number",
};

// Kept across tab switches.
let form: ProcessingForm = defaultForm("proxy");
const pick: ClipPickerState = { cardId: "", picked: new Set<string>() };

async function pickFile(title: string, extensions: string[]): Promise<string | undefined> {
  const chosen = await openDialog({ directory: false, multiple: false, title, filters: [{ name: title, extensions }] });
  return typeof chosen === "string" ? chosen : undefined;
}

export const processingScreen: Screen = {
  mount() {
    let profiles: OutputProfile[] = [];
    let logos: WatermarkLogo[] = [];
    let luts: LutEntry[] = [];
    let suggestion: string | null | undefined;
    let submitNote: { ok: boolean; text: string } | undefined;
    let logoError: string | undefined;
    let lutError: string | undefined;
    let submitting = false;
    let disposed = false;

    const picker = clipPicker({
      prefix: "processing",
      state: pick,
      keys: { card: "processing.card", noCard: "processing.noCard", noClips: "processing.noClips",
        columns: ["processing.column.clip", "processing.column.codec", "clips.column.resolution"] },
      cells: (clip) => [clip.codec ?? "", clip.resolution ? `${clip.resolution[0]}×${clip.resolution[1]}` : ""],
      redraw: () => draw(),
      disposed: () => disposed,
      loaded: async (_id, list) => {
        suggestion = await suggestLut(card()?.camera_model ?? null, list[0]?.codec ?? null);
      },
      below: () => suggestion === undefined ? null
        : h("p", { class: "muted", id: "processing-lut-suggestion" },
          suggestion ? t("processing.luts.suggested", { lut: suggestion }) : t("processing.luts.noSuggestion")),
    });
    const kindSelect = h("select", { id: "processing-kind", "aria-label": t("processing.kind") },
      h("option", { value: "proxy" }, t("processing.kind.proxy")),
      h("option", { value: "transcode" }, t("processing.kind.transcode")));
    const profileSelect = h("select", { id: "processing-profile", "aria-label": t("processing.profile") });
    const gpuSelect = h("select", { id: "processing-gpu", "aria-label": t("processing.gpu") },
      ...GPU_CHOICES.map((g) => h("option", { value: g }, t(`processing.gpu.${g}` as MessageKey))));
    const logoSelect = h("select", { id: "processing-logo", "aria-label": t("processing.logo") });
    const input = (id: string, label: MessageKey) => h("input", { type: "text", id, "aria-label": t(label) });
    const codec = input("processing-codec", "processing.codec");
    const width = input("processing-width", "processing.width");
    const height = input("processing-height", "processing.height");
    height.placeholder = t("processing.keepAspect");
    const crf = input("processing-crf", "processing.crf");
    const container = input("processing-container", "processing.container");
    const text = input("processing-text", "processing.text");
    const destination = input("processing-dest", "processing.destination");
    const timecode = h("input", { type: "checkbox", id: "processing-timecode" });
    const destBrowse = h("button", { type: "button", id: "processing-dest-browse" }, t("processing.browse"));
    const submit = h("button", { type: "button", id: "processing-submit", class: "primary" }, t("processing.submit"));
    const submitBody = h("div", { id: "processing-submit-note" });

    const logoName = input("logo-name", "processing.logos.name");
    const logoPath = input("logo-path", "processing.logos.path");
    const logoBrowse = h("button", { type: "button", id: "logo-browse" }, t("processing.browse"));
    const logoImport = h("button", { type: "button", id: "logo-import" }, t("processing.logos.import"));
    const logosBody = h("div", { class: "section-body", id: "processing-logos" });

    const lutPath = input("lut-path", "processing.luts.path");
    const lutBrowse = h("button", { type: "button", id: "lut-browse" }, t("processing.browse"));
    const lutImport = h("button", { type: "button", id: "lut-import" }, t("processing.luts.import"));
    const lutsBody = h("div", { class: "section-body", id: "processing-luts" });

    const card = () => cardStore.cardById(pick.cardId);

    // The form's text fields show the form; typing writes back.
    const bindings: [HTMLInputElement, keyof ProcessingForm][] = [
      [codec, "codec"], [width, "width"], [height, "height"], [crf, "crf"], [container, "container"],
      [text, "text"], [destination, "destination"],
    ];
    function showForm(): void {
      for (const [el, key] of bindings) el.value = String(form[key]);
      kindSelect.value = form.kind;
      gpuSelect.value = form.gpu;
      timecode.checked = form.timecode;
    }
    for (const [el, key] of bindings)
      el.addEventListener("input", () => (form = { ...form, [key]: el.value }));
    timecode.addEventListener("change", () => (form = { ...form, timecode: timecode.checked }));
    gpuSelect.addEventListener("change", () => (form = { ...form, gpu: gpuSelect.value as ProcessingForm["gpu"] }));
    logoSelect.addEventListener("change", () => (form = { ...form, logoPath: logoSelect.value }));
    kindSelect.addEventListener("change", () => {
      const kind = kindSelect.value as ProcessingKind;
      form = { ...defaultForm(kind), text: form.text, logoPath: form.logoPath, timecode: form.timecode,
        destination: form.destination, gpu: form.gpu, container: defaultContainer(kind) };
      showForm();
      void loadProfiles();
    });
    profileSelect.addEventListener("change", () => {
      form = applyProfile(form, profiles.find((p) => p.id === profileSelect.value));
      showForm();
    });

    async function loadProfiles(): Promise<void> {
      try {
        profiles = await getOutputProfiles(form.kind);
      } catch {
        profiles = [];
      }
      if (!disposed) draw();
    }

    async function loadLogos(): Promise<void> {
      try {
        logos = await getWatermarkLogos();
      } catch (reason) {
        logoError = errorText(reason);
      }
      if (!disposed) draw();
    }

    async function loadLuts(): Promise<void> {
      try {
        luts = await getLuts();
      } catch (reason) {
        lutError = errorText(reason);
      }
      if (!disposed) draw();
    }

    destBrowse.addEventListener("click", async () => {
      const chosen = await openDialog({ directory: true, multiple: false, title: t("processing.destination") });
      if (typeof chosen === "string") {
        form = { ...form, destination: chosen };
        showForm();
      }
    });
    logoBrowse.addEventListener("click", async () => {
      const chosen = await pickFile(t("processing.logos.path"), ["png", "jpg", "jpeg"]);
      if (chosen) logoPath.value = chosen;
    });
    lutBrowse.addEventListener("click", async () => {
      const chosen = await pickFile(t("processing.luts.path"), ["cube"]);
      if (chosen) lutPath.value = chosen;
    });

    logoImport.addEventListener("click", async () => {
      const path = logoPath.value.trim();
      if (path === "") return;
      const name = logoName.value.trim() || path.split("/").pop() || path;
      try {
        const logo = await importWatermarkLogo(name, path);
        logoError = undefined;
        logoName.value = "";
        logoPath.value = "";
        form = { ...form, logoPath: logo.file_path };
      } catch (reason) {
        logoError = errorText(reason);
      }
      await loadLogos();
    });
    lutImport.addEventListener("click", async () => {
      const path = lutPath.value.trim();
      if (path === "") return;
      try {
        await importUserLut(path);
        lutError = undefined;
        lutPath.value = "";
      } catch (reason) {
        lutError = errorText(reason);
      }
      await loadLuts();
    });

    submit.addEventListener("click", async () => {
      const c = card();
      const clips = picker.clips();
      if (submitting || !c || !clips) return;
      const chosen = clips.filter((clip) => pick.picked.has(clip.id));
      if (chosen.length === 0) {
        submitNote = { ok: false, text: t("processing.problem.clips") };
        return draw();
      }
      const built = jobConfig(form);
      if ("problem" in built) {
        submitNote = { ok: false, text: t(PROBLEM_KEYS[built.problem]) };
        return draw();
      }
      submitting = true;
      draw();
      let sent = 0;
      const errors: string[] = [];
      for (const clip of chosen) {
        try {
          await submitJob(form.kind, clipPayload(c, clip, clip.file_path, form.destination.trim(), built.config));
          sent += 1;
        } catch (reason) {
          errors.push(`${clip.name}: ${errorText(reason)}`);
        }
      }
      submitting = false;
      submitNote = errors.length === 0
        ? { ok: true, text: t("processing.submitted", { count: sent }) }
        : { ok: false, text: errors.join("\n") };
      if (!disposed) draw();
    });

    function drawOptions(): void {
      replaceChildren(profileSelect,
        h("option", { value: DEFAULT_PROFILE }, t(form.kind === "proxy" ? "processing.profile.default"
          : "processing.profile.defaultTranscode")),
        ...profiles.map((p) => h("option", { value: p.id }, p.name)));
      profileSelect.value = profiles.some((p) => p.id === form.profileId) ? form.profileId : DEFAULT_PROFILE;
      replaceChildren(logoSelect, h("option", { value: "" }, t("processing.logo.none")),
        ...logos.map((l) => h("option", { value: l.file_path }, l.name)));
      logoSelect.value = logos.some((l) => l.file_path === form.logoPath) ? form.logoPath : "";
      if (logoSelect.value !== form.logoPath) form = { ...form, logoPath: logoSelect.value };
      submit.disabled = submitting;
      replaceChildren(submitBody, submitNote
        ? h("p", { class: submitNote.ok ? "ok" : "error", id: "processing-submit-result" }, submitNote.text) : null);
    }

    function drawLogos(): void {
      const rows = logos.map((l) => {
        const del = h("button", { type: "button", class: "logo-delete" }, t("processing.logos.delete"));
        del.addEventListener("click", async () => {
          try {
            await deleteWatermarkLogo(l.id);
            logoError = undefined;
          } catch (reason) {
            logoError = errorText(reason);
          }
          await loadLogos();
        });
        return h("li", { "data-logo-id": l.id }, h("strong", { class: "logo-name" }, l.name), " ",
          h("span", { class: "path logo-path" }, l.file_path), " ", del);
      });
      replaceChildren(logosBody,
        rows.length ? h("ul", { class: "destinations", id: "logo-list" }, ...rows)
          : h("p", { class: "empty" }, t("processing.logos.none")),
        logoError ? h("p", { class: "error", id: "logo-error" }, logoError) : null);
    }

    function drawLuts(): void {
      replaceChildren(lutsBody,
        luts.length ? h("ul", { id: "lut-list" }, ...luts.map((l) => h("li", { "data-lut-id": l.id }, l.name,
          l.camera_log ? h("span", { class: "muted" }, ` (${l.camera_log})`) : null)))
          : h("p", { class: "empty" }, t("processing.luts.none")),
        lutError ? h("p", { class: "error", id: "lut-error" }, lutError) : null);
    }

    function draw(): void {
      picker.draw();
      drawOptions();
      drawLogos();
      drawLuts();
    }

    const field = (label: MessageKey, control: Node) => h("label", { class: "field" }, h("span", {}, t(label)), control);
    const element = h("div", { class: "screen processing wide" },
      h("section", { class: "panel", id: "processing" },
        h("header", {}, h("h2", {}, t("processing.title"))),
        field("processing.card", picker.select),
        picker.body),
      h("section", { class: "panel", id: "processing-options" },
        h("header", {}, h("h2", {}, t("processing.options"))),
        field("processing.kind", kindSelect),
        field("processing.profile", profileSelect),
        field("processing.codec", codec), field("processing.width", width), field("processing.height", height),
        field("processing.crf", crf), field("processing.container", container), field("processing.gpu", gpuSelect),
        h("h3", {}, t("processing.burnIn")),
        field("processing.text", text), field("processing.logo", logoSelect),
        h("label", { class: "field inline" }, timecode, " ", t("processing.timecode")),
        field("processing.destination", h("span", {}, destination, " ", destBrowse)),
        h("div", { class: "buttons" }, submit),
        submitBody),
      h("section", { class: "panel", id: "processing-logo-panel" },
        h("header", {}, h("h2", {}, t("processing.logos"))),
        logosBody,
        field("processing.logos.name", logoName),
        field("processing.logos.path", h("span", {}, logoPath, " ", logoBrowse)),
        h("div", { class: "buttons" }, logoImport)),
      h("section", { class: "panel", id: "processing-lut-panel" },
        h("header", {}, h("h2", {}, t("processing.luts"))),
        lutsBody,
        field("processing.luts.path", h("span", {}, lutPath, " ", lutBrowse)),
        h("div", { class: "buttons" }, lutImport)));

    showForm();
    const off = cardStore.subscribe(draw);
    draw();
    void loadProfiles();
    void loadLogos();
    void loadLuts();
    return { element, dispose: () => { disposed = true; off(); } };
  },
};
