// Cards as they are mounted, with rename, eject and its guard, and the clips of one card.
import { errorText } from "../../bridge/bridge";
import { on } from "../../bridge/events";
import {
  ejectDrive,
  getClips,
  renameCard,
  setCardWriteProtection,
  type Card,
  type ClipInfo,
  type EjectBlocked,
} from "../../bridge/commands";
import { thumbnailSrc } from "../../bridge/shell";
import { durationCell, h, replaceChildren } from "../../components/dom";
import { t } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as store from "../../state/cards";
import { openPlayer } from "../player/player";
import { requestThumbnails, withThumbnail } from "./thumbnails";
import {
  cardFormatText,
  cardStatusView,
  colourText,
  formatBytes,
  fpsText,
  resolutionText,
  timecodeText,
} from "../../views/format";

function countsText(b: EjectBlocked): string {
  if (b.total === null || b.verified === null || b.mismatched === null || b.unverified === null)
    return t("cards.ejectCountsUnknown");
  return t("cards.ejectCounts", { total: b.total, verified: b.verified, mismatched: b.mismatched, unverified: b.unverified });
}

function thumbnailCell(c: ClipInfo): HTMLElement {
  if (!c.thumbnail_path) return h("td", { class: "clip-thumb" });
  return h("td", { class: "clip-thumb" }, h("img", { src: thumbnailSrc(c.thumbnail_path), alt: "", loading: "lazy" }));
}

function playCell(cardId: string, c: ClipInfo): HTMLElement {
  const play = h("button", { type: "button", class: "play-clip" }, t("clips.play"));
  play.addEventListener("click", () => openPlayer({ ...c, source: { card_id: cardId, clip_id: c.id } }));
  return h("td", { class: "actions" }, play);
}

function clipsTable(cardId: string, clips: ClipInfo[]): Node {
  if (clips.length === 0) return h("p", { class: "empty", id: "clips-empty" }, t("clips.none"));
  const head = h(
    "tr",
    {},
    ...(
      ["clips.column.thumbnail", "clips.column.name", "clips.column.timecode", "clips.column.duration",
        "clips.column.resolution", "clips.column.fps", "clips.column.codec", "clips.column.colour"] as const
    ).map((k) => h("th", {}, t(k))),
    h("th", {}),
  );
  const rows = clips.map((c) =>
    h(
      "tr",
      { "data-clip-id": c.id },
      thumbnailCell(c),
      h("td", {}, c.name),
      h("td", {}, timecodeText(c.timecode_in)),
      durationCell(c.duration_frames, c.fps ?? c.timecode_in?.fps),
      h("td", {}, resolutionText(c.resolution)),
      h("td", {}, fpsText(c.fps)),
      h("td", {}, c.codec ?? ""),
      h("td", {}, colourText(c)),
      playCell(cardId, c),
    ),
  );
  return h("table", { class: "grid", id: "clips-table" }, h("thead", {}, head), h("tbody", {}, ...rows));
}

export const cardsScreen: Screen = {
  mount() {
    let selected: string | undefined;
    let renaming: string | undefined;
    const rowErrors: Record<string, string> = {};
    let clipsState: { cardId: string; clips?: ClipInfo[]; error?: string } | undefined;

    const listBody = h("div", { class: "section-body", id: "cards-body" });
    const clipsBody = h("div", { class: "section-body", id: "clips-body" });
    const clipsTitle = h("h2", {}, t("clips.pick"));

    async function loadClips(cardId: string): Promise<void> {
      selected = cardId;
      clipsState = { cardId };
      draw();
      try {
        const clips = await getClips(cardId);
        if (clipsState?.cardId === cardId) clipsState = { cardId, clips };
        void requestThumbnails(cardId, clips);
      } catch (reason) {
        if (clipsState?.cardId === cardId) clipsState = { cardId, error: errorText(reason) };
      }
      draw();
    }

    // The outcome arrives as "card-write-protected" or "card-write-protect-failed"; a refusal
    // before any attempt (no such card) is shown on the card's row.
    async function writeProtect(card: Card, enabled: boolean): Promise<void> {
      try {
        await setCardWriteProtection(card.id, enabled);
        delete rowErrors[card.id];
      } catch (reason) {
        if (!store.notes(card.id).writeProtectError) rowErrors[card.id] = t("cards.writeProtectFailed", { error: errorText(reason) });
      }
      draw();
    }

    async function eject(card: Card, force: boolean): Promise<void> {
      store.setNote(card.id, { ejectBlocked: undefined, ejectError: undefined });
      try {
        await ejectDrive(card.id, force);
      } catch (reason) {
        // A refusal for the offload outcome arrives as "card-eject-blocked" with the reason;
        // every other refusal is shown as it came.
        if (!store.notes(card.id).ejectBlocked) store.setNote(card.id, { ejectError: errorText(reason) });
      }
    }

    function nameCell(card: Card): HTMLElement {
      if (renaming !== card.id) return h("td", { class: "card-name" }, card.drive.name);
      const input = h("input", { type: "text", class: "rename-input", "aria-label": t("cards.rename") });
      input.value = card.drive.name;
      const save = h("button", { type: "button", class: "rename-save" }, t("cards.renameSave"));
      const cancel = h("button", { type: "button", class: "rename-cancel" }, t("cards.renameCancel"));
      save.addEventListener("click", async () => {
        try {
          await renameCard(card.id, input.value);
          const current = store.cardById(card.id);
          if (current) store.replaceCard({ ...current, drive: { ...current.drive, name: input.value } });
          delete rowErrors[card.id];
        } catch (reason) {
          rowErrors[card.id] = t("cards.renameFailed", { error: errorText(reason) });
        }
        renaming = undefined;
        draw();
      });
      cancel.addEventListener("click", () => {
        renaming = undefined;
        draw();
      });
      return h("td", { class: "card-name" }, input, save, cancel);
    }

    function cardRow(card: Card): Node[] {
      const status = cardStatusView(card.status);
      const n = store.notes(card.id);
      const renameBtn = h("button", { type: "button", class: "rename" }, t("cards.rename"));
      renameBtn.addEventListener("click", () => {
        renaming = card.id;
        draw();
      });
      const clipsBtn = h("button", { type: "button", class: "show-clips" }, t("cards.showClips"));
      clipsBtn.addEventListener("click", () => void loadClips(card.id));
      const ejectBtn = h("button", { type: "button", class: "eject" }, t("cards.eject"));
      const lockBtn = h("button", { type: "button", class: "write-protect", "data-locked": String(card.write_protected) },
        t(card.write_protected ? "cards.unlock" : "cards.lock"));
      lockBtn.addEventListener("click", () => void writeProtect(card, !card.write_protected));
      ejectBtn.addEventListener("click", () => void eject(card, false));

      const row = h(
        "tr",
        { "data-card-id": card.id, "data-status": status.kind, class: card.id === selected ? "selected" : undefined },
        nameCell(card),
        h("td", {}, cardFormatText(card.format)),
        h(
          "td",
          {},
          t("cards.capacityValue", {
            available: formatBytes(card.drive.available_bytes),
            total: formatBytes(card.drive.total_bytes),
          }),
        ),
        h(
          "td",
          { class: "card-status" },
          status.text,
          card.has_active_ingest ? h("span", { class: "badge" }, t("cards.activeIngest")) : null,
          n.duplicateHolder
            ? h("span", { class: "badge lock-badge", title: t("cards.lockTooltip", { name: n.duplicateHolder }) },
              t("cards.lockBadge", { name: n.duplicateHolder }))
            : null,
          status.error ? h("div", { class: "error status-error" }, status.error) : null,
        ),
        h("td", {}, card.write_protected ? t("cards.writeProtected") : t("cards.notWriteProtected")),
        h("td", { class: "actions" }, renameBtn, clipsBtn, lockBtn, ejectBtn),
      );

      const extra: Node[] = [];
      const message = (cls: string, text: string) =>
        extra.push(h("tr", { class: "card-note", "data-for": card.id }, h("td", { colspan: "6", class: cls }, text)));
      if (rowErrors[card.id]) message("error", rowErrors[card.id]);
      if (n.writeProtectError) message("error", t("cards.writeProtectFailed", { error: n.writeProtectError }));
      if (n.duplicateHolder) message("error", t("cards.duplicate", { holder: n.duplicateHolder }));
      if (n.ejectError) message("error eject-error", t("cards.ejectFailed", { error: n.ejectError }));
      if (n.ejectBlocked) {
        const b = n.ejectBlocked;
        const confirm = h("button", { type: "button", class: "eject-confirm" }, t("cards.ejectConfirm"));
        confirm.addEventListener("click", () => void eject(card, true));
        const keep = h("button", { type: "button", class: "eject-keep" }, t("cards.ejectKeep"));
        keep.addEventListener("click", () => store.setNote(card.id, { ejectBlocked: undefined }));
        extra.push(
          h(
            "tr",
            { class: "card-note", "data-for": card.id },
            h(
              "td",
              { colspan: "6", class: "eject-blocked" },
              h("p", { class: "eject-reason" }, t("cards.ejectBlocked", { reason: b.reason })),
              h("p", { class: "eject-counts" }, countsText(b)),
              confirm,
              keep,
            ),
          ),
        );
      }
      return [row, ...extra];
    }

    function drawList(): void {
      const list = store.cards();
      const parts: Node[] = [];
      const err = store.watcherError();
      if (err) parts.push(h("p", { class: "error", id: "watcher-error" }, t("cards.watcherError", { error: err })));
      for (const name of store.ejectedNames()) parts.push(h("p", { class: "notice ejected" }, t("cards.ejected", { name })));
      if (list.length === 0) parts.push(h("p", { class: "empty", id: "cards-empty" }, t("cards.none")));
      else {
        const head = h(
          "tr",
          {},
          ...(
            ["cards.column.name", "cards.column.format", "cards.column.capacity", "cards.column.status",
              "cards.column.writeProtect"] as const
          ).map((k) => h("th", {}, t(k))),
          h("th", {}),
        );
        parts.push(
          h("table", { class: "grid", id: "cards-table" }, h("thead", {}, head), h("tbody", {}, ...list.flatMap(cardRow))),
        );
      }
      replaceChildren(listBody, ...parts);
    }

    function drawClips(): void {
      const card = selected ? store.cardById(selected) : undefined;
      if (!card || !clipsState) {
        clipsTitle.textContent = t("clips.pick");
        replaceChildren(clipsBody);
        return;
      }
      clipsTitle.textContent = t("clips.title", { name: card.drive.name });
      const parts: Node[] = [];
      const warnings = store.notes(card.id).parseWarnings ?? [];
      if (warnings.length > 0)
        parts.push(
          h("div", { class: "warnings", id: "clip-warnings" }, h("h3", {}, t("clips.warnings")),
            h("ul", {}, ...warnings.map((w) => h("li", {}, w)))),
        );
      if (clipsState.error) parts.push(h("p", { class: "error", id: "clips-error" }, t("clips.error", { error: clipsState.error })));
      else if (!clipsState.clips) parts.push(h("p", { class: "loading" }, t("common.loading")));
      else parts.push(clipsTable(card.id, clipsState.clips));
      replaceChildren(clipsBody, ...parts);
    }

    function draw(): void {
      // Keep a rename being typed: a redraw from an event would drop the text.
      if (renaming && listBody.contains(document.activeElement)) {
        drawClips();
        return;
      }
      drawList();
      drawClips();
    }

    const off = store.subscribe(draw);
    // Pictures arrive one by one for the clips of the card on show.
    const offThumbnails = on("thumbnail-ready", ({ clipId, path }) => {
      if (!clipsState?.clips) return;
      clipsState = { ...clipsState, clips: withThumbnail(clipsState.clips, clipId, path) };
      drawClips();
    });
    draw();
    const element = h(
      "div",
      { class: "screen cards wide" },
      h("section", { class: "panel", id: "cards" }, h("header", {}, h("h2", {}, t("cards.title"))), listBody),
      h("section", { class: "panel", id: "clips" }, h("header", {}, clipsTitle), clipsBody),
    );
    return {
      element,
      dispose: () => {
        off();
        offThumbnails();
      },
    };
  },
};
