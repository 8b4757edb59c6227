import type { Catalogue } from "./en";

export const nb: Catalogue = {
  "nav.home": "Oversikt",
  "language.label": "Språk",
  "home.capabilities": "Kjøretidsegenskaper",
  "home.capabilities.removable": "Flyttbare medier",
  "home.capabilities.admin": "Administratorrettigheter ved oppstart",
  "home.capabilities.mode": "Oppstartsmodus",
  "home.busy": "Aktivitet",
  "home.busy.idle": "Ingen avlasting pågår.",
  "home.busy.active": "Avlastinger som pågår: {count}",
  "home.drives": "Stasjoner",
  "home.drives.none": "Fant ingen stasjoner.",
  "home.drives.error": "Stasjonene kunne ikke listes: {error}",
  "common.yes": "Ja",
  "common.no": "Nei",
  "common.loading": "Laster …",
  "common.error": "Feil: {error}",
  "common.refresh": "Oppdater",
};
