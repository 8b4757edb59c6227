// A card chooser over that card's clips, each with a checkbox: the screens that send some of
// one card's clips to a job share it. The chosen card and the picks live in `state`, which the
// screen keeps across tab switches.
import { errorText } from "../bridge/bridge";
import { getClips, type ClipInfo } from "../bridge/commands";
import { t, type MessageKey } from "../i18n/i18n";
import * as cardStore from "../state/cards";
import { h, replaceChildren, type Child } from "./dom";

export interface ClipPickerState {
  cardId: string;
  picked: Set<string>;
}

export interface ClipPickerOptions {
  // Element ids `<prefix>-card`, `<prefix>-clips`, `<prefix>-clip-table`; checkbox class `<prefix>-pick`.
  prefix: string;
  state: ClipPickerState;
  keys: { card: MessageKey; noCard: MessageKey; noClips: MessageKey; columns: readonly MessageKey[] };
  // The cells after the checkbox and the name.
  cells: (clip: ClipInfo) => Child[];
  // Called on each redraw the picker needs (the screen draws itself, the picker among it).
  redraw: () => void;
  disposed: () => boolean;
  // What the screen does with a card's clips once they are read (before the redraw).
  loaded?: (cardId: string, clips: ClipInfo[]) => Promise<void>;
  // What the screen shows under the table.
  below?: () => Child;
}

export interface ClipPicker {
  select: HTMLSelectElement;
  body: HTMLElement;
  clips: () => ClipInfo[] | undefined;
  draw: () => void;
}

export function clipPicker(o: ClipPickerOptions): ClipPicker {
  const { state } = o;
  let clips: ClipInfo[] | undefined;
  let clipsError: string | undefined;
  let loadedFor = "";
  const select = h("select", { id: `${o.prefix}-card`, "aria-label": t(o.keys.card) });
  const body = h("div", { class: "section-body", id: `${o.prefix}-clips` });

  async function load(): Promise<void> {
    const id = state.cardId;
    clips = undefined;
    clipsError = undefined;
    o.redraw();
    if (!id) return;
    try {
      const list = await getClips(id);
      if (id !== state.cardId) return;
      clips = list;
      await o.loaded?.(id, list);
    } catch (reason) {
      if (id === state.cardId) clipsError = errorText(reason);
    }
    if (!o.disposed()) o.redraw();
  }

  select.addEventListener("change", () => {
    state.cardId = select.value;
    loadedFor = state.cardId;
    state.picked.clear();
    void load();
  });

  function drawCards(): void {
    const list = cardStore.cards();
    if (!list.some((c) => c.id === state.cardId) && list.length > 0) {
      state.cardId = list[0].id;
      state.picked.clear();
    }
    if (state.cardId && loadedFor !== state.cardId && list.some((c) => c.id === state.cardId)) {
      loadedFor = state.cardId;
      void load();
    }
    replaceChildren(select, ...list.map((c) => {
      const opt = h("option", { value: c.id }, c.drive.name);
      opt.selected = c.id === state.cardId;
      return opt;
    }));
    select.disabled = list.length === 0;
  }

  function drawClips(): void {
    if (cardStore.cards().length === 0) return replaceChildren(body, h("p", { class: "empty" }, t(o.keys.noCard)));
    if (clipsError) return replaceChildren(body, h("p", { class: "error" }, clipsError));
    if (!clips) return replaceChildren(body, h("p", { class: "loading" }, t("common.loading")));
    if (clips.length === 0) return replaceChildren(body, h("p", { class: "empty" }, t(o.keys.noClips)));
    const rows = clips.map((clip) => {
      const box = h("input", { type: "checkbox", class: `${o.prefix}-pick`, "data-clip-id": clip.id,
        "aria-label": clip.name });
      box.checked = state.picked.has(clip.id);
      box.addEventListener("change", () => (box.checked ? state.picked.add(clip.id) : state.picked.delete(clip.id)));
      return h("tr", { "data-clip-id": clip.id }, h("td", {}, box), h("td", { class: "name" }, clip.name),
        ...o.cells(clip).map((cell) => h("td", {}, cell)));
    });
    replaceChildren(body,
      h("table", { class: "grid", id: `${o.prefix}-clip-table` },
        h("thead", {}, h("tr", {}, h("th", {}), ...o.keys.columns.map((k) => h("th", {}, t(k))))),
        h("tbody", {}, ...rows)),
      o.below?.() ?? null);
  }

  return {
    select,
    body,
    clips: () => clips,
    draw: () => {
      drawCards();
      drawClips();
    },
  };
}
