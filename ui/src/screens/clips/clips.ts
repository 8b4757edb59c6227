// The clip browser: a card's clips with stars, colour label, circle take and tags; a bulk
// bar for the checked clips; the focused clip's name, notes, tags, relinks and subclips, and
// the player for it; groups with their names and members, multicam proposals and batch
// renames; the active schema's fields of the focused clip.
import { COLOR_LABELS, type ClipGroup, type ClipInfo, type ColorLabel, type SchemaField, type Subclip }
  from "../../bridge/commands";
import { Drafts, durationCell, h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as store from "../../state/cards";
import { decimalText, subclipRangeText, timecodeText } from "../../views/format";
import { openPlayer } from "../player/player";
import { Catalogue } from "./catalogue";
import { ClipFields, chosenOptions } from "./fields";

// One catalogue for the page: picked card, cached clip lists and proposals stay while the
// operator visits other screens.
let shared: Catalogue | undefined;
function catalogue(): Catalogue {
  if (!shared) {
    shared = new Catalogue();
    void shared.start();
  }
  return shared;
}

let sharedFields: ClipFields | undefined;
function clipFields(): ClipFields {
  if (!sharedFields) sharedFields = new ClipFields();
  void sharedFields.load();
  return sharedFields;
}

// One control per field type; each change is stored at once.
function fieldControl(f: SchemaField, value: string | undefined, set: (v: string) => void): HTMLElement {
  const attrs = { class: "field-value", "data-field-id": f.id, "aria-label": f.name };
  if (f.field_type === "Dropdown" && f.options) {
    const select = h("select", attrs, h("option", { value: "" }, t("catalogue.fieldUnset")));
    const shown = value && !f.options.includes(value) ? [...f.options, value] : f.options;
    for (const o of shown) select.append(h("option", { value: o }, o));
    select.value = value ?? "";
    select.addEventListener("change", () => set(select.value));
    return select;
  }
  if (f.field_type === "MultiSelect" && f.options) {
    const chosen = new Set(chosenOptions(value));
    const boxes = f.options.map((o) => {
      const box = h("input", { type: "checkbox", value: o, "aria-label": o });
      box.checked = chosen.has(o);
      return box;
    });
    for (const box of boxes)
      box.addEventListener("change", () => set(JSON.stringify(boxes.filter((b) => b.checked).map((b) => b.value))));
    return h("span", { ...attrs, role: "group" }, ...boxes.map((b) => h("label", { class: "option" }, b, b.value)));
  }
  const input = h("input", { ...attrs, type: f.field_type === "Date" ? "date" : "text" });
  input.value = value ?? "";
  input.addEventListener("change", () => set(input.value));
  return input;
}

const LABEL_KEYS: Record<ColorLabel, MessageKey> = {
  Red: "catalogue.label.Red",
  Orange: "catalogue.label.Orange",
  Yellow: "catalogue.label.Yellow",
  Green: "catalogue.label.Green",
  Blue: "catalogue.label.Blue",
  Purple: "catalogue.label.Purple",
};

function button(text: string, attrs: Record<string, string>, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", ...attrs }, text);
  b.addEventListener("click", onClick);
  return b;
}

// Five stars; the star of the current rating clears it.
function stars(rating: number, set: (n: number) => void, cls = "stars"): HTMLElement {
  return h(
    "span",
    { class: cls, role: "group", "aria-label": t("catalogue.rating") },
    ...[1, 2, 3, 4, 5].map((n) =>
      button(n <= rating ? "★" : "☆", { class: n <= rating ? "star on" : "star", "data-value": String(n),
        "aria-label": t("catalogue.stars", { count: n }) }, () => set(n === rating ? 0 : n)),
    ),
  );
}

function labelSelect(current: ColorLabel | null, set: (l: ColorLabel | null) => void, cls: string): HTMLSelectElement {
  const select = h("select", { class: cls, "aria-label": t("catalogue.label") });
  select.append(h("option", { value: "" }, t("catalogue.label.none")));
  for (const l of COLOR_LABELS) {
    const o = h("option", { value: l }, t(LABEL_KEYS[l]));
    o.selected = l === current;
    select.append(o);
  }
  select.addEventListener("change", () => set(select.value === "" ? null : (select.value as ColorLabel)));
  return select;
}

function tagChips(tags: readonly string[], remove?: (tag: string) => void): HTMLElement {
  return h(
    "span",
    { class: "tags" },
    ...tags.map((tag) =>
      h("span", { class: "tag", "data-tag": tag }, tag,
        remove ? button("×", { class: "tag-remove", "aria-label": t("catalogue.removeTag", { tag }) }, () => remove(tag)) : null),
    ),
  );
}

function textInput(id: string, label: string, value = ""): HTMLInputElement {
  const input = h("input", { type: "text", id, "aria-label": label, placeholder: label });
  input.value = value;
  return input;
}

export const clipsScreen: Screen = {
  mount() {
    const cat = catalogue();
    // A subclip saved while the browser was away is read again with the focused clip.
    if (cat.focused) void cat.focus(cat.focused);
    const fields = clipFields();
    const picker = h("select", { id: "catalogue-card", "aria-label": t("catalogue.card") });
    picker.addEventListener("change", () => {
      if (picker.value) void cat.pickCard(picker.value, store.cardById(picker.value)?.drive.name);
      void fields.focus(undefined);
    });
    const findMulticam = button(t("catalogue.findMulticam"), { id: "find-multicam" }, () =>
      void cat.findMulticam(store.cards().map((c) => c.id)),
    );

    // Inputs live across redraws so typing is never lost.
    const bulkTag = textInput("bulk-tag-input", t("catalogue.tagsField"));
    const groupName = textInput("group-name", t("catalogue.groupName"));
    const pattern = textInput("rename-pattern", t("catalogue.renamePattern"), "Shot_{n:03}");
    const start = h("input", { type: "number", id: "rename-start", min: "0", step: "1", "aria-label": t("catalogue.renameStart") });
    start.value = "1";
    const notes = h("textarea", { id: "clip-notes", rows: "3", "aria-label": t("catalogue.notes") });
    const clipTag = textInput("clip-tag-input", t("catalogue.tagsField"));
    const bulkField = h("select", { id: "bulk-field", "aria-label": t("catalogue.field") });
    const bulkFieldValue = textInput("bulk-field-value", t("catalogue.fieldValue"));
    const clipName = textInput("clip-rename-input", t("catalogue.clipName"));
    // The rename fields of each group and subclip, built again at each redraw with their text.
    const drafts = new Drafts();
    // A rename that went through leaves its field empty, also when a redraw built it again.
    const used = (id: string) => {
      drafts.clear(id);
      const field = document.getElementById(id);
      if (field instanceof HTMLInputElement) field.value = "";
    };
    let notesFor: string | undefined;
    let nameFor: string | undefined;

    const errorLine = h("p", { class: "error", id: "catalogue-error" });
    const grid = h("div", { class: "section-body", id: "catalogue-body" });
    const bulkBar = h("div", { class: "bulk-bar", id: "bulk-bar" });
    const side = h("div", { class: "section-body", id: "clip-panel-body" });
    const groups = h("div", { class: "section-body", id: "groups-body" });
    const multicam = h("div", { class: "section-body", id: "multicam-body" });
    const renameBody = h("div", { class: "section-body", id: "rename-body" });

    function drawPicker(): void {
      const cards = store.cards();
      const options = [h("option", { value: "" }, t("catalogue.pickCard"))];
      for (const c of cards) {
        const o = h("option", { value: c.id }, c.drive.name);
        o.selected = c.id === cat.cardId;
        options.push(o);
      }
      replaceChildren(picker, ...options);
      if (!cat.cardId && cards.length > 0) {
        picker.value = cards[0].id;
        void cat.pickCard(cards[0].id, cards[0].drive.name);
      }
    }

    function clipRow(c: ClipInfo): HTMLElement {
      const m = cat.marksOf(c.id);
      const check = h("input", { type: "checkbox", class: "select-clip", "aria-label": t("catalogue.select", { name: c.name }) });
      check.checked = cat.selected.has(c.id);
      check.addEventListener("change", () => cat.toggleSelected(c.id, check.checked));
      const circle = h("input", { type: "checkbox", class: "circle-take", "aria-label": t("catalogue.circleTake") });
      circle.checked = m?.circle_take ?? false;
      circle.addEventListener("change", () => void cat.setCircleTake(c.id, circle.checked));
      const name = button(c.name, { class: "focus-clip link" }, () => {
        void cat.focus(c.id);
        if (cat.cardId) void fields.focus({ card_id: cat.cardId, clip_id: c.id });
      });
      return h(
        "tr",
        { "data-clip-id": c.id, class: c.id === cat.focused ? "selected" : undefined },
        h("td", {}, check),
        h("td", { class: "clip-name" }, name),
        h("td", {}, timecodeText(c.timecode_in)),
        durationCell(c.duration_frames, c.fps ?? c.timecode_in?.fps),
        h("td", {}, stars(m?.rating ?? 0, (n) => void cat.setRating(c.id, n))),
        h("td", {}, labelSelect(m?.color_label ?? null, (l) => void cat.setLabel(c.id, l), "label-select")),
        h("td", {}, circle),
        h("td", {}, tagChips(m?.tags ?? [])),
      );
    }

    function drawGrid(): void {
      if (!cat.cardId) return replaceChildren(grid, h("p", { class: "empty" }, t("catalogue.noCard")));
      if (cat.clipsError) return replaceChildren(grid, h("p", { class: "error" }, t("clips.error", { error: cat.clipsError })));
      if (cat.loadingClips) return replaceChildren(grid, h("p", { class: "loading" }, t("common.loading")));
      if (cat.clips.length === 0) return replaceChildren(grid, h("p", { class: "empty" }, t("clips.none")));
      const all = h("input", { type: "checkbox", id: "select-all", "aria-label": t("catalogue.selectAll") });
      all.checked = cat.selected.size === cat.clips.length;
      all.addEventListener("change", () => cat.selectAll(all.checked));
      const head = h(
        "tr",
        {},
        h("th", {}, all),
        ...(["clips.column.name", "clips.column.timecode", "clips.column.duration", "catalogue.rating",
          "catalogue.label", "catalogue.circleTake", "catalogue.tags"] as const).map((k) => h("th", {}, t(k))),
      );
      replaceChildren(grid, h("table", { class: "grid", id: "catalogue-grid" }, h("thead", {}, head),
        h("tbody", {}, ...cat.clips.map(clipRow))));
    }

    function drawBulk(): void {
      const n = cat.selected.size;
      bulkBar.hidden = n === 0;
      if (n === 0) return replaceChildren(bulkBar);
      replaceChildren(
        bulkBar,
        h("span", { class: "bulk-count" }, t("catalogue.selected", { count: n })),
        stars(0, (r) => void cat.bulkRating(r), "stars bulk-stars"),
        labelSelect(null, (l) => void cat.bulkLabel(l), "bulk-label"),
        button(t("catalogue.circleOn"), { id: "bulk-circle-on" }, () => void cat.bulkCircleTake(true)),
        button(t("catalogue.circleOff"), { id: "bulk-circle-off" }, () => void cat.bulkCircleTake(false)),
        bulkTag,
        button(t("catalogue.addTags"), { id: "bulk-tag-add" }, async () => {
          if (await cat.bulkAddTags(bulkTag.value)) bulkTag.value = "";
        }),
        button(t("catalogue.removeTags"), { id: "bulk-tag-remove" }, async () => {
          if (await cat.bulkRemoveTags(bulkTag.value)) bulkTag.value = "";
        }),
        groupName,
        button(t("catalogue.makeGroup"), { id: "group-create" }, async () => {
          if (await cat.groupSelection(groupName.value)) groupName.value = "";
        }),
        ...(fields.fields.length > 0 ? bulkFieldParts() : []),
      );
    }

    function bulkFieldParts(): Node[] {
      const picked = bulkField.value;
      replaceChildren(bulkField, ...fields.fields.map((f) => h("option", { value: f.id }, f.name)));
      if (fields.fields.some((f) => f.id === picked)) bulkField.value = picked;
      return [bulkField, bulkFieldValue, button(t("catalogue.setField"), { id: "bulk-field-set" }, async () => {
        if (await fields.bulkSet(cat.selectedRefs(), bulkField.value, bulkFieldValue.value)) bulkFieldValue.value = "";
      })];
    }

    function fieldParts(clipId: string): Node[] {
      if (!fields.schema || !cat.cardId) return [];
      const parts: Node[] = [
        h("h4", {}, t("catalogue.fields", { schema: fields.schema.name })),
        h("div", { class: "clip-fields", id: "clip-fields" }, ...fields.fields.map((f) =>
          h("label", { class: "field" }, h("span", {}, f.required ? `${f.name} *` : f.name),
            fieldControl(f, fields.values.get(f.id), (v) => void fields.set(f.id, v))))),
        button(t("catalogue.check"), { id: "fields-check" }, () => void fields.check()),
      ];
      if (fields.error) parts.push(h("p", { class: "error" }, t("common.error", { error: fields.error })));
      const warnings = fields.warnings;
      if (warnings && clipId === cat.focused)
        parts.push(
          h("h4", {}, t("catalogue.warnings")),
          warnings.length === 0
            ? h("p", { class: "muted", id: "field-warnings-none" }, t("catalogue.noWarnings"))
            : h("ul", { id: "field-warnings" }, ...warnings.map((w) =>
                h("li", { class: w.error_type === "Required" ? "warning required" : "warning", "data-field-id": w.field_id },
                  h("strong", {}, w.field_name), " ", w.message))),
        );
      return parts;
    }

    function drawSide(): void {
      const clip = cat.clips.find((c) => c.id === cat.focused);
      if (!clip) {
        notesFor = undefined;
        return replaceChildren(side, h("p", { class: "empty" }, t("catalogue.pickClip")));
      }
      const m = cat.marksOf(clip.id);
      if (notesFor !== clip.id || document.activeElement !== notes) notes.value = m?.notes ?? "";
      notesFor = clip.id;
      // The name field starts with the clip's name; what is typed stays until it is used.
      if (nameFor !== clip.id) clipName.value = clip.name;
      nameFor = clip.id;
      const cardId = cat.cardId;
      const parts: Node[] = [
        h("h3", { id: "clip-panel-name" }, clip.name),
        h("div", { class: "buttons" },
          cardId ? button(t("clips.play"), { id: "clip-play" }, () =>
            openPlayer({ ...clip, source: { card_id: cardId, clip_id: clip.id }, onSubclip: (s) => cat.subclipSaved(s) }))
            : null),
        h("div", { class: "field" }, clipName, button(t("catalogue.renameClip"), { id: "clip-rename" },
          () => void cat.renameClip(clip.id, clipName.value))),
        h("label", { class: "field" }, h("span", {}, t("catalogue.notes")), notes),
        button(t("catalogue.saveNotes"), { id: "notes-save" }, () => void cat.setNotes(clip.id, notes.value)),
        h("h4", {}, t("catalogue.tags")),
        tagChips(m?.tags ?? [], (tag) => void cat.removeTag(clip.id, tag)),
        h("div", { class: "field" }, clipTag, button(t("catalogue.addTags"), { id: "clip-tag-add" }, async () => {
          if (await cat.addTags(clip.id, clipTag.value)) clipTag.value = "";
        })),
      ];
      parts.push(...fieldParts(clip.id));
      if (cat.relinks.length > 0)
        parts.push(
          h("h4", {}, t("catalogue.relinks")),
          h("ul", { id: "clip-relinks" }, ...cat.relinks.map((r) =>
            h("li", { "data-relink-id": r.id },
              h("span", { title: r.source_path }, r.source_filename), " → ", h("span", { title: r.output_path }, r.output_filename)),
          )),
        );
      parts.push(
        h("h4", {}, t("catalogue.subclips")),
        cat.subclips.length === 0
          ? h("p", { class: "muted", id: "clip-subclips-none" }, t("catalogue.noSubclips"))
          : h("ul", { id: "clip-subclips" }, ...cat.subclips.map((s) => subclipItem(clip, s))),
      );
      replaceChildren(side, ...parts);
    }

    function subclipItem(clip: ClipInfo, s: Subclip): HTMLElement {
      const rename = drafts.keep(textInput(`subclip-name-${s.id}`, t("catalogue.newName")));
      rename.classList.add("subclip-name-input");
      return h("li", { "data-subclip-id": s.id },
        h("strong", { class: "subclip-name" }, s.name), " ",
        h("span", { class: "subclip-range" }, subclipRangeText(clip, s)), " ",
        rename,
        button(t("catalogue.renameSubclip"), { class: "subclip-rename" }, async () => {
          if (await cat.renameSubclip(s.id, rename.value)) used(rename.id);
        }),
        button(t("catalogue.deleteSubclip"), { class: "subclip-delete",
          "aria-label": t("catalogue.deleteSubclipNamed", { name: s.name }) }, () => void cat.deleteSubclip(s.id)));
    }

    function groupItem(g: ClipGroup): HTMLElement {
      const rename = drafts.keep(textInput(`group-name-${g.id}`, t("catalogue.newName")));
      rename.classList.add("group-name-input");
      const canAdd = cat.cardId !== undefined && (cat.selected.size > 0 || cat.focused !== undefined);
      const add = button(t("catalogue.addToGroup"), { class: "group-add" }, () => void cat.addToGroup(g.id));
      add.disabled = !canAdd;
      return h("li", { "data-group-id": g.id },
        h("strong", { class: "group-name" }, g.name), " ", t("catalogue.clipCount", { count: g.clip_refs.length }), " ",
        h("span", { class: "muted" }, g.clip_refs.map((r) => cat.clipName(r)).join(", ")),
        h("div", { class: "field" }, rename,
          button(t("catalogue.renameGroup"), { class: "group-rename" }, async () => {
            if (await cat.renameGroup(g.id, rename.value)) used(rename.id);
          }),
          add,
          button(t("catalogue.deleteGroup"), { class: "group-delete" }, () => void cat.removeGroup(g.id))),
        g.clip_refs.length > 0
          ? h("ul", { class: "group-members" }, ...g.clip_refs.map((r) => {
              const name = cat.clipName(r);
              return h("li", { "data-card-id": r.card_id, "data-clip-id": r.clip_id }, name, " ",
                button("×", { class: "group-remove-clip", "aria-label": t("catalogue.removeFromGroup", { name }) },
                  () => void cat.removeFromGroup(g.id, r)));
            }))
          : null,
      );
    }

    function drawGroups(): void {
      if (cat.groups.length === 0) return replaceChildren(groups, h("p", { class: "empty" }, t("catalogue.noGroups")));
      replaceChildren(groups, h("p", { class: "muted" }, t("catalogue.groupHint")),
        h("ul", { id: "group-list" }, ...cat.groups.map(groupItem)));
    }

    function drawMulticam(): void {
      if (cat.proposals.length === 0) return replaceChildren(multicam, h("p", { class: "empty" }, t("catalogue.noProposals")));
      replaceChildren(multicam, h("ul", { id: "proposal-list" }, ...cat.proposals.map((p, i) =>
        h("li", { class: "proposal", "data-name": p.name },
          h("strong", {}, p.name), " ",
          t("catalogue.proposal", { count: p.clip_refs.length, overlap: decimalText(p.overlap_seconds.toFixed(1)) }), " ",
          h("span", { class: "muted" }, p.clip_refs.map((r) => cat.clipName(r)).join(", ")), " ",
          button(t("catalogue.accept"), { class: "accept" }, () => void cat.acceptProposal(i)),
          button(t("catalogue.dismiss"), { class: "dismiss" }, () => cat.dismissProposal(i))),
      )));
    }

    function drawRename(): void {
      const parts: Node[] = [
        h("p", { class: "muted" }, t("catalogue.renameHint")),
        h("div", { class: "field" }, pattern, start,
          button(t("catalogue.preview"), { id: "rename-preview" }, () =>
            void cat.previewRename(pattern.value, Math.max(0, Math.floor(Number(start.value) || 0))))),
      ];
      const preview = cat.rename;
      if (preview) {
        const head = h("tr", {}, h("th", {}, t("catalogue.oldName")), h("th", {}, t("catalogue.newName")));
        parts.push(
          h("table", { class: "grid", id: "rename-table" }, h("thead", {}, head), h("tbody", {}, ...preview.results.map((r) =>
            h("tr", { "data-clip-id": r.clip_id }, h("td", {}, r.old_name), h("td", { class: "new-name" }, r.new_name))))),
          h("div", { class: "buttons" },
            button(t("catalogue.apply"), { id: "rename-apply" }, () => void cat.applyRename()),
            button(t("catalogue.cancel"), { id: "rename-cancel" }, () => cat.cancelRename())),
        );
      }
      replaceChildren(renameBody, ...parts);
    }

    function draw(): void {
      drawPicker();
      errorLine.textContent = cat.error ? t("common.error", { error: cat.error }) : "";
      errorLine.hidden = !cat.error;
      drawGrid();
      drawBulk();
      drawSide();
      drawGroups();
      drawMulticam();
      drawRename();
    }

    const offCat = cat.subscribe(draw);
    const offFields = fields.subscribe(draw);
    const offCards = store.subscribe(draw);
    draw();
    const panel = (id: string, title: MessageKey, ...body: Node[]) =>
      h("section", { class: "panel", id }, h("header", {}, h("h2", {}, t(title))), ...body);
    const element = h(
      "div",
      { class: "screen catalogue" },
      h("section", { class: "panel catalogue-main", id: "catalogue" },
        h("header", {}, h("h2", {}, t("catalogue.title")), h("div", { class: "buttons" }, picker, findMulticam)),
        errorLine, bulkBar, grid),
      panel("clip-panel", "catalogue.clipPanel", side),
      panel("rename", "catalogue.rename", renameBody),
      panel("multicam", "catalogue.multicam", multicam),
      panel("groups", "catalogue.groups", groups),
    );
    return {
      element,
      dispose: () => {
        offCat();
        offFields();
        offCards();
      },
    };
  },
};
