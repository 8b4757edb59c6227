// The portal settings as the form edits them: numbers as typed, and for the secret and the
// token whether one is stored (the page never holds a stored one).
import type { PortalSyncConfig } from "../../bridge/commands";

export const NUMBER_FIELDS = [
  "max_batch_size",
  "poll_interval_secs",
  "backoff_initial_secs",
  "backoff_max_secs",
  "deployment_poll_interval_secs",
] as const;
export type NumberField = (typeof NUMBER_FIELDS)[number];

export interface PortalForm {
  enabled: boolean;
  url: string;
  stationId: string;
  secret: string;
  secretStored: boolean;
  token: string;
  tokenStored: boolean;
  orgId: string;
  siteId: string;
  numbers: Record<NumberField, string>;
  telemetry: boolean;
}

export function formFromConfig(c: PortalSyncConfig): PortalForm {
  const numbers = {} as Record<NumberField, string>;
  for (const f of NUMBER_FIELDS) numbers[f] = String(c[f]);
  return {
    enabled: c.enabled,
    url: c.admin_api_url,
    stationId: c.station_id,
    secret: "",
    secretStored: c.station_secret === null,
    token: "",
    tokenStored: c.auth_token === null,
    orgId: c.org_id,
    siteId: c.site_id ?? "",
    numbers,
    telemetry: c.telemetry_enabled,
  };
}

// An empty secret field keeps the stored one (null); typing replaces it.
function secretValue(typed: string, stored: boolean): string | null {
  if (typed !== "") return typed;
  return stored ? null : "";
}

// The record to save, or the fields whose text is not a whole number from 0.
export function configFromForm(f: PortalForm): { config: PortalSyncConfig } | { invalid: NumberField[] } {
  const invalid = NUMBER_FIELDS.filter((k) => !/^\d+$/.test(f.numbers[k].trim()) || !Number.isSafeInteger(Number(f.numbers[k])));
  if (invalid.length > 0) return { invalid };
  const n = (k: NumberField) => Number(f.numbers[k].trim());
  return {
    config: {
      enabled: f.enabled,
      admin_api_url: f.url.trim(),
      station_id: f.stationId,
      station_secret: secretValue(f.secret, f.secretStored),
      auth_token: secretValue(f.token, f.tokenStored),
      org_id: f.orgId.trim(),
      site_id: f.siteId.trim() === "" ? null : f.siteId.trim(),
      max_batch_size: n("max_batch_size"),
      poll_interval_secs: n("poll_interval_secs"),
      backoff_initial_secs: n("backoff_initial_secs"),
      backoff_max_secs: n("backoff_max_secs"),
      deployment_poll_interval_secs: n("deployment_poll_interval_secs"),
      telemetry_enabled: f.telemetry,
    },
  };
}
