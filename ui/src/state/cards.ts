// The mounted cards, kept for every screen from the drive watcher's events. The list is read
// once with get_cards after the watcher starts; events keep it current from then on.
import { errorText, type Unlisten } from "../bridge/bridge";
import { on } from "../bridge/events";
import { getCards, startDriveWatcher, stopDriveWatcher, type Card, type EjectBlocked } from "../bridge/commands";
import { removeCardsAt, upsertCard } from "../views/format";

export interface CardNotes {
  writeProtectError?: string;
  duplicateHolder?: string;
  parseWarnings?: string[];
  ejectBlocked?: EjectBlocked;
  ejectError?: string;
}

interface State {
  cards: Card[];
  notes: Record<string, CardNotes>;
  watcherError?: string;
  // Names of cards ejected in this session, newest last.
  ejected: string[];
}

const state: State = { cards: [], notes: {}, ejected: [] };
const subscribers = new Set<() => void>();
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

function note(cardId: string, patch: Partial<CardNotes>): void {
  state.notes[cardId] = { ...state.notes[cardId], ...patch };
  changed();
}

export function cards(): readonly Card[] {
  return state.cards;
}

export function cardById(id: string): Card | undefined {
  return state.cards.find((c) => c.id === id);
}

export function notes(cardId: string): CardNotes {
  return state.notes[cardId] ?? {};
}

export function watcherError(): string | undefined {
  return state.watcherError;
}

export function ejectedNames(): readonly string[] {
  return state.ejected;
}

export function setNote(cardId: string, patch: Partial<CardNotes>): void {
  note(cardId, patch);
}

// Local change the native side does not announce (a rename sends no event).
export function replaceCard(card: Card): void {
  state.cards = upsertCard(state.cards, card);
  changed();
}

export function subscribe(fn: () => void): Unlisten {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function startCardTracking(): void {
  if (started) return;
  started = true;
  on("card-identified", (card) => {
    state.cards = upsertCard(state.cards, card);
    changed();
  });
  on("card-updated", (card) => {
    state.cards = upsertCard(state.cards, card);
    changed();
  });
  on("drive-unmounted", (mountPoint) => {
    state.cards = removeCardsAt(state.cards, mountPoint);
    changed();
  });
  on("card-ejected", (cardId) => {
    const card = cardById(cardId);
    state.cards = state.cards.filter((c) => c.id !== cardId);
    delete state.notes[cardId];
    state.ejected = [...state.ejected, card?.drive.name ?? cardId];
    changed();
  });
  on("card-write-protected", (p) => {
    const card = cardById(p.card_id);
    if (card) replaceCard({ ...card, write_protected: p.write_protected });
    note(p.card_id, { writeProtectError: undefined });
  });
  on("card-write-protect-failed", (p) =>
    note(p.card_id, { writeProtectError: p.error }),
  );
  on("ingest-duplicate-warning", (p) =>
    note(p.card_id, { duplicateHolder: p.locked_by }),
  );
  on("card-parse-warnings", (p) =>
    note(p.card_id, { parseWarnings: p.warnings }),
  );
  // The guard's event carries the reason the refusal's text also holds: show it once.
  on("card-eject-blocked", (p) => note(p.card_id, { ejectBlocked: p, ejectError: undefined }));
  on("card-eject-failed", (p) => note(p.card_id, { ejectError: p.error }));

  if (typeof window !== "undefined")
    window.addEventListener("pagehide", () => void stopDriveWatcher().catch(() => {}));
  void (async () => {
    try {
      await startDriveWatcher();
    } catch (reason) {
      state.watcherError = errorText(reason);
    }
    try {
      for (const card of await getCards()) state.cards = upsertCard(state.cards, card);
    } catch (reason) {
      state.watcherError ??= errorText(reason);
    }
    changed();
  })();
}
