// The drives the native side lists, as the Home screen words them.
import type { CardDrive } from "../../bridge/commands";
import { t } from "../../i18n/i18n";

// "A001 — /media/A001"; a volume that gave no answer in time says so, and how long it was given.
export function driveRowText(d: CardDrive): string {
  const drive = [d.name, d.mount_point].filter(Boolean).join(" — ");
  if (d.not_answering_ms === undefined) return drive;
  return t("home.drives.notAnswering", { drive, seconds: Math.max(1, Math.round(d.not_answering_ms / 1000)) });
}

