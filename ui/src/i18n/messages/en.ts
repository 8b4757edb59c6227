// English: the complete catalogue; every other language falls back to it key by key.
export const en = {
  "app.title": "Holvex",
  "nav.home": "Overview",
  "language.label": "Language",
  "home.capabilities": "Runtime capabilities",
  "home.capabilities.removable": "Removable media",
  "home.capabilities.admin": "Administrator rights at launch",
  "home.capabilities.mode": "Launch mode",
  "home.busy": "Busy state",
  "home.busy.idle": "No offload is running.",
  "home.busy.active": "Offloads running: {count}",
  "home.drives": "Drives",
  "home.drives.none": "No drives found.",
  "home.drives.error": "The drives could not be listed: {error}",
  "common.yes": "Yes",
  "common.no": "No",
  "common.loading": "Loading…",
  "common.error": "Error: {error}",
  "common.refresh": "Refresh",
} as const;

export type MessageKey = keyof typeof en;
export type Catalogue = Partial<Record<MessageKey, string>>;
