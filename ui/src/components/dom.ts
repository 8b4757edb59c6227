// Small DOM helpers shared by every screen: elements are built with text, never markup,
// so native values can't inject HTML.

import { durationFramesText, durationText, localTimeText } from "../views/format";

type Attrs = Record<string, string | undefined>;
export type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) if (value !== undefined) el.setAttribute(name, value);
  for (const c of children) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

// A redraw replaces the children; the field the user is typing in keeps its focus and caret,
// whether it is put back itself or built again under the same id, so no key goes astray.
export function replaceChildren(parent: Element, ...children: Child[]): void {
  const active = document.activeElement;
  const typing = active instanceof HTMLElement && active !== parent && parent.contains(active) ? active : null;
  const caret = typing ? caretOf(typing) : null;
  parent.replaceChildren(...children.filter((c): c is Node | string => c !== null && c !== undefined && c !== false));
  if (!typing || document.activeElement === typing) return;
  const again = typing.isConnected ? typing : typing.id ? document.getElementById(typing.id) : null;
  if (!(again instanceof HTMLElement) || !parent.contains(again)) return;
  again.focus({ preventScroll: true });
  if (caret && (again instanceof HTMLInputElement || again instanceof HTMLTextAreaElement)) {
    try {
      again.setSelectionRange(caret[0], caret[1]);
    } catch {
      // Number and similar inputs have no caret to put back.
    }
  }
}

function caretOf(el: HTMLElement): [number, number] | null {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return null;
  try {
    return el.selectionStart === null || el.selectionEnd === null ? null : [el.selectionStart, el.selectionEnd];
  } catch {
    return null;
  }
}

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

// What the user typed into a screen's entry fields, by element id, so a redraw after a reload
// or an event builds the field again with it instead of empty.
export class Drafts {
  private readonly values = new Map<string, string>();

  keep<E extends Field>(el: E): E {
    const v = this.values.get(el.id);
    if (v !== undefined) el.value = v;
    const save = () => this.values.set(el.id, el.value);
    el.addEventListener("input", save);
    el.addEventListener("change", save);
    return el;
  }

  // After the entry was used (created, sent), the next field starts empty again.
  clear(...ids: string[]): void {
    for (const id of ids) this.values.delete(id);
  }
}

// A table cell with a stored time in local time to the second; the stored value in its tooltip.
export function timeCell(stamp: string | null | undefined, attrs: Attrs = {}): HTMLTableCellElement {
  return h("td", { ...attrs, title: stamp ?? undefined }, localTimeText(stamp));
}

// A clip's length as h:mm:ss at its rate; to the frame in its tooltip.
export function durationCell(frames: number, fps: number | null | undefined, attrs: Attrs = {}): HTMLTableCellElement {
  return h("td", { ...attrs, class: "duration", title: durationFramesText(frames, fps) }, durationText(frames, fps));
}
