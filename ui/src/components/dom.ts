// Small DOM helpers shared by every screen: elements are built with text, never markup,
// so native values can't inject HTML.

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

export function replaceChildren(parent: Element, ...children: Child[]): void {
  parent.replaceChildren(...children.filter((c): c is Node | string => c !== null && c !== undefined && c !== false));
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
