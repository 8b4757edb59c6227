// The front end's own settings in local storage.

export const UI_MODE_KEY = "holvex.uiMode";
export const OFFLOAD_LAYOUT_KEY = "holvex.offload.layout";
export const OFFLOAD_PROJECT_KEY = "holvex.offload.project";

export type UiMode = "dit" | "enterprise";
export const DEFAULT_UI_MODE: UiMode = "dit";
export const DEFAULT_OFFLOAD_LAYOUT = "{project}/{date}/{card}";

export type KeyValueStore = Pick<Storage, "getItem" | "setItem">;

// Storage can be missing or refuse access; reads then give the defaults.
function read(store: KeyValueStore | undefined, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

function write(store: KeyValueStore | undefined, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // Not kept; the value still applies to this page.
  }
}

export function defaultStore(): KeyValueStore | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function getUiMode(store = defaultStore()): UiMode {
  return read(store, UI_MODE_KEY) === "enterprise" ? "enterprise" : DEFAULT_UI_MODE;
}

export function setUiMode(mode: UiMode, store = defaultStore()): void {
  write(store, UI_MODE_KEY, mode);
}

export function getOffloadLayout(store = defaultStore()): string {
  return read(store, OFFLOAD_LAYOUT_KEY) ?? DEFAULT_OFFLOAD_LAYOUT;
}

export function setOffloadLayout(layout: string, store = defaultStore()): void {
  write(store, OFFLOAD_LAYOUT_KEY, layout);
}

export function getOffloadProject(store = defaultStore()): string {
  return read(store, OFFLOAD_PROJECT_KEY) ?? "";
}

export function setOffloadProject(project: string, store = defaultStore()): void {
  write(store, OFFLOAD_PROJECT_KEY, project);
}
