// One step's settings as a form of its kind: labelled fields, folder choosers and pickers that
// name channels, providers, profiles, clips and connectors by their names. What a field holds
// is saved when it is left (texts) or chosen (switches, lists, pickers).
import type {
  Card,
  ClipInfo,
  CloudProvider,
  IntegrationCapability,
  NotificationChannel,
  OutputProfile,
  QcProfile,
  WorkflowStep,
} from "../../bridge/commands";
import { openDialog } from "../../bridge/shell";
import { Drafts, h } from "../../components/dom";
import { t } from "../../i18n/i18n";
import { en, type MessageKey } from "../../i18n/messages/en";
import {
  clipOf,
  fieldFlag,
  fieldText,
  sameValue,
  STEP_FORMS,
  withAddedLines,
  withClip,
  withFieldFlag,
  withFieldText,
  type Settings,
  type StepField,
} from "./forms";
import { isStepType } from "./model";
import { timecodeText } from "../processing/model";
import { channelTypeLabel, connectorLabel } from "../../i18n/native";

// What the pickers choose among, read when the screen loads.
export interface PickerData {
  channels: NotificationChannel[];
  providers: CloudProvider[];
  qcProfiles: QcProfile[];
  outputProfiles: OutputProfile[];
  connectors: IntegrationCapability[];
  cards: readonly Card[];
  // A card's clips as the catalogue lists them; undefined while they are being read (the
  // screen reads them on the first ask and draws again).
  clipsOf: (cardId: string) => ClipInfo[] | undefined;
}

export interface StepFormOptions {
  step: WorkflowStep;
  // The settings as last written: two fields changed in quick succession each build on the
  // other's change, not on what the screen last read.
  current: () => Settings;
  data: PickerData;
  drafts: Drafts;
  save: (settings: Settings) => void;
  // The card a clip picker shows, kept by the screen across redraws.
  clipCard: Map<string, string>;
  redraw: () => void;
}

function label(key: string): string {
  const k = `workflows.field.${key}`;
  return k in en ? t(k as MessageKey) : key;
}

function option(value: string, text: string, selected: boolean): HTMLOptionElement {
  const o = h("option", { value }, text);
  o.selected = selected;
  return o;
}

function choiceWord(field: StepField, value: string): string {
  const k = `workflows.choice.${field.key}.${value}`;
  return k in en ? t(k as MessageKey) : value;
}

export function stepForm(o: StepFormOptions): HTMLElement {
  const { step } = o;
  const fields = isStepType(step.step_type) ? STEP_FORMS[step.step_type] : [];
  const base = `step-${step.id}`;
  const rows = fields.map((field) => {
    const id = `${base}-${field.key}`;
    const control = fieldControl(o, field, id);
    return h("div", { class: "field step-field", "data-key": field.key },
      h("label", { for: id }, label(field.key)), control);
  });
  if (rows.length === 0) rows.push(h("p", { class: "muted" }, t("workflows.form.none")));
  // Said before it runs: the transcode job this kind submits takes no LUT.
  if (step.step_type === "lut_bake") rows.unshift(h("p", { class: "notice step-note" }, t("workflows.form.lutNotApplied")));
  return h("div", { class: "step-form", "data-step-id": step.id }, ...rows);
}

function fieldControl(o: StepFormOptions, field: StepField, id: string): HTMLElement {
  const { data } = o;
  const settings = o.current();
  const saveText = (text: string) => o.save(withFieldText(o.current(), field, text));
  switch (field.kind) {
    case "text":
    case "folder":
    case "file": {
      const input = o.drafts.keep(Object.assign(h("input", { type: "text", id, autocomplete: "off" }),
        { value: fieldText(settings, field) }));
      input.addEventListener("change", () => {
        // Saved, the field shows the settings from now on, so a change made in the JSON view shows here too.
        o.drafts.clear(id);
        saveText(input.value);
      });
      if (field.kind === "text") return input;
      const browse = h("button", { type: "button", class: "step-browse", "data-for": id }, t("workflows.form.browse"));
      browse.addEventListener("click", async () => {
        const picked = await openDialog({ directory: field.kind === "folder", multiple: false, title: label(field.key) })
          .catch(() => null);
        const path = Array.isArray(picked) ? picked[0] : picked;
        if (!path) return;
        input.value = path;
        o.drafts.clear(id);
        saveText(path);
      });
      return h("span", { class: "step-path" }, input, browse);
    }
    case "lines":
      return field.adds ? pathList(o, field, id) : textArea(o, field, id);
    case "longtext":
    case "words":
      return textArea(o, field, id);
    case "bool": {
      const box = h("input", { type: "checkbox", id });
      box.checked = fieldFlag(settings, field);
      box.addEventListener("change", () => o.save(withFieldFlag(o.current(), field, box.checked)));
      return box;
    }
    case "choice": {
      const current = fieldText(settings, field);
      const options = field.options ?? [];
      const shown = current === "" ? (field.fallbackChoice ?? "") : current;
      const select = h("select", { id },
        ...(shown === "" ? [option("", t("workflows.form.choose"), true)] : []),
        ...(shown !== "" && !options.includes(shown) ? [option(shown, shown, true)] : []),
        ...options.map((v) => option(v, choiceWord(field, v), v === shown)));
      select.addEventListener("change", () => saveText(select.value));
      return select;
    }
    case "channel":
      return picker(o, field, id, data.channels.map((c) => [c.id, `${c.name} (${channelTypeLabel(c.channel_type)})`]),
        "workflows.form.noChannel", "workflows.form.missingChannel");
    case "provider":
      return picker(o, field, id, data.providers.map((p) => [p.id, `${p.name} (${p.bucket})`]),
        "workflows.form.noProvider", "workflows.form.missingProvider");
    case "qcProfile":
      return picker(o, field, id, data.qcProfiles.map((p) => [p.id, p.name]),
        "workflows.form.noQcProfile", "workflows.form.missingQcProfile");
    case "connector":
      return picker(o, field, id,
        data.connectors.filter((c) => !field.jobType || c.actions.includes(field.jobType)).map((c) => [c.id, connectorLabel(c.id)]),
        "workflows.form.noConnector", "workflows.form.missingConnector");
    case "outputProfile":
      return outputProfilePicker(o, field, id);
    case "clip":
      return clipPicker(o, field, id);
  }
}

// A choice among named things; the stored id, when it names none of them, stays shown.
function picker(o: StepFormOptions, field: StepField, id: string, items: [string, string][],
  none: MessageKey, missing: MessageKey): HTMLSelectElement {
  const current = fieldText(o.current(), field);
  const known = items.some(([value]) => value === current);
  const select = h("select", { id },
    option("", t(none), current === ""),
    ...(current !== "" && !known ? [option(current, t(missing), true)] : []),
    ...items.map(([value, text]) => option(value, text, value === current)));
  select.addEventListener("change", () => o.save(withFieldText(o.current(), field, select.value)));
  return select;
}

// The step's encoder settings taken from a saved output profile of its kind.
function outputProfilePicker(o: StepFormOptions, field: StepField, id: string): HTMLSelectElement {
  const profiles = o.data.outputProfiles.filter((p) => p.job_type === field.jobType);
  const parsed = profiles.map((p) => {
    try {
      return JSON.parse(p.config_json) as unknown;
    } catch {
      return undefined;
    }
  });
  const stored = o.current()[field.key];
  const match = stored === undefined ? -1 : parsed.findIndex((c) => c !== undefined && sameValue(c, stored));
  const select = h("select", { id },
    option("", t("workflows.form.defaultProfile"), stored === undefined),
    ...(stored !== undefined && match < 0 ? [option("custom", t("workflows.form.customProfile"), true)] : []),
    ...profiles.map((p, i) => option(p.id, p.name, i === match)));
  select.addEventListener("change", () => {
    if (select.value === "custom") return;
    const out = { ...o.current() };
    const i = profiles.findIndex((p) => p.id === select.value);
    if (i < 0 || parsed[i] === undefined) delete out[field.key];
    else out[field.key] = parsed[i];
    o.save(out);
  });
  return select;
}

// A card, then one of its clips; the clip's file and catalogue facts go into the settings.
function clipPicker(o: StepFormOptions, field: StepField, id: string): HTMLElement {
  const members = field.clipMembers ?? "processing";
  const stored = clipOf(o.current(), members);
  const cardId = o.clipCard.get(o.step.id) ?? stored.cardId;
  const card = o.data.cards.find((c) => c.id === cardId);
  const cardSelect = h("select", { id: `${id}-card`, "aria-label": t("workflows.form.card") },
    option("", t("workflows.form.noCard"), !card),
    ...o.data.cards.map((c) => option(c.id, c.drive.name || c.drive.mount_point, c.id === card?.id)));
  cardSelect.addEventListener("change", () => {
    o.clipCard.set(o.step.id, cardSelect.value);
    o.redraw();
  });
  const clips = (card && o.data.clipsOf(card.id)) ?? [];
  const storedShown = stored.filePath !== "" && !(card && card.id === stored.cardId && clips.some((c) => c.id === stored.clipId));
  const clipSelect = h("select", { id, "aria-label": t("workflows.form.clip") },
    option("", t("workflows.form.noClip"), stored.filePath === ""),
    ...(storedShown ? [option("stored", t("workflows.form.storedClip", { path: stored.filePath }), true)] : []),
    ...clips.map((c) => option(c.id, c.name, card?.id === stored.cardId && c.id === stored.clipId)));
  clipSelect.addEventListener("change", () => {
    if (clipSelect.value === "stored") return;
    const clip = clips.find((c) => c.id === clipSelect.value);
    o.save(withClip(o.current(), members, clip && card
      ? { cardId: card.id, clipId: clip.id, filePath: clip.file_path, timecode: timecodeText(clip.timecode_in),
        fps: clip.fps, resolution: clip.resolution }
      : null));
  });
  return h("span", { class: "step-clip" }, cardSelect, clipSelect);
}

function textArea(o: StepFormOptions, field: StepField, id: string): HTMLInputElement | HTMLTextAreaElement {
  const settings = o.current();
  const saveText = (text: string) => o.save(withFieldText(o.current(), field, text));
  const area = field.kind === "words"
    ? h("input", { type: "text", id, autocomplete: "off" })
    : h("textarea", { id, rows: field.kind === "lines" ? "3" : "2" });
  area.value = fieldText(settings, field);
  o.drafts.keep(area);
  area.addEventListener("change", () => {
    o.drafts.clear(id);
    saveText(area.value);
  });
  return area;
}

// A list of paths, one a line, with a chooser that adds to it: files (or a card's clip), or folders.
function pathList(o: StepFormOptions, field: StepField, id: string): HTMLElement {
  const area = textArea(o, field, id);
  const add = (paths: string[]) => {
    o.drafts.clear(id);
    o.save(withAddedLines(o.current(), field, paths));
  };
  const browse = h("button", { type: "button", class: "step-browse", "data-for": id }, t("workflows.form.addPaths"));
  browse.addEventListener("click", async () => {
    const picked = await openDialog({ directory: field.adds === "folders", multiple: true, title: label(field.key) })
      .catch(() => null);
    add(Array.isArray(picked) ? picked : picked ? [picked] : []);
  });
  if (field.adds !== "files") return h("div", { class: "step-paths" }, area, browse);
  // A clip of a mounted card, added by its file.
  const cardId = o.clipCard.get(`${o.step.id}:${field.key}`) ?? "";
  const card = o.data.cards.find((c) => c.id === cardId);
  const cardSelect = h("select", { id: `${id}-card`, "aria-label": t("workflows.form.card") },
    option("", t("workflows.form.noCard"), !card),
    ...o.data.cards.map((c) => option(c.id, c.drive.name || c.drive.mount_point, c.id === card?.id)));
  cardSelect.addEventListener("change", () => {
    o.clipCard.set(`${o.step.id}:${field.key}`, cardSelect.value);
    o.redraw();
  });
  const clipSelect = h("select", { id: `${id}-clip`, "aria-label": t("workflows.form.clip") },
    option("", t("workflows.form.addClip"), true),
    ...((card && o.data.clipsOf(card.id)) ?? []).map((c) => option(c.file_path, c.name, false)));
  clipSelect.disabled = !card;
  clipSelect.addEventListener("change", () => {
    if (clipSelect.value !== "") add([clipSelect.value]);
  });
  return h("div", { class: "step-paths" }, area, h("span", { class: "step-clip" }, browse, cardSelect, clipSelect));
}
