import type { Catalogue } from "./en";

export const de: Catalogue = {
  "nav.home": "Übersicht",
  "language.label": "Sprache",
  "home.capabilities": "Laufzeitfähigkeiten",
  "home.capabilities.removable": "Wechselmedien",
  "home.capabilities.admin": "Administratorrechte beim Start",
  "home.capabilities.mode": "Startmodus",
  "home.busy": "Auslastung",
  "home.busy.idle": "Kein Offload läuft.",
  "home.busy.active": "Laufende Offloads: {count}",
  "home.drives": "Laufwerke",
  "home.drives.none": "Keine Laufwerke gefunden.",
  "home.drives.error": "Die Laufwerke konnten nicht aufgelistet werden: {error}",
  "common.yes": "Ja",
  "common.no": "Nein",
  "common.loading": "Wird geladen …",
  "common.error": "Fehler: {error}",
  "common.refresh": "Aktualisieren",
};
