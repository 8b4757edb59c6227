// Portal: the station's link to the organisation's portal (settings, with the secret and the
// token typed into password fields and never shown), the outbox status, a sync run on demand
// and the backfill of past activity.
import { errorText } from "../../bridge/bridge";
import {
  getPortalSyncConfig,
  getPortalSyncStatus,
  runPortalManualBackfill,
  runPortalSyncNow,
  setPortalSyncConfig,
  type PortalSyncStatus,
} from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { localTimeText } from "../../views/format";
import { configFromForm, formFromConfig, NUMBER_FIELDS, type NumberField, type PortalForm } from "./model";

const NUMBER_LABELS: Record<NumberField, MessageKey> = {
  max_batch_size: "portal.form.maxBatchSize",
  poll_interval_secs: "portal.form.pollInterval",
  backoff_initial_secs: "portal.form.backoffInitial",
  backoff_max_secs: "portal.form.backoffMax",
  deployment_poll_interval_secs: "portal.form.deploymentPoll",
};

interface Note {
  ok: boolean;
  text: string;
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

function textInput(id: string, value: string, onInput: (v: string) => void, type = "text", placeholder?: string) {
  const input = h("input", { type, id, placeholder, autocomplete: type === "password" ? "new-password" : "off" });
  input.value = value;
  input.addEventListener("input", () => onInput(input.value));
  return input;
}

function checkbox(id: string, checked: boolean, onChange: (v: boolean) => void): HTMLInputElement {
  const input = h("input", { type: "checkbox", id });
  input.checked = checked;
  input.addEventListener("change", () => onChange(input.checked));
  return input;
}

function button(id: string, cls: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id, class: cls }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function note(id: string, n: Note | undefined): HTMLElement | null {
  return n ? h("p", { id, class: n.ok ? "ok" : "error", "data-outcome": n.ok ? "ok" : "error" }, n.text) : null;
}

export const portalScreen: Screen = {
  mount() {
    let form: PortalForm | undefined;
    let status: PortalSyncStatus | undefined;
    let loadError: string | undefined;
    let saveNote: Note | undefined;
    let syncNote: Note | undefined;
    let backfillNote: Note | undefined;
    let busy = false;

    const settingsBody = h("div", { class: "section-body", id: "portal-settings" });
    const statusBody = h("div", { class: "section-body", id: "portal-status" });

    async function loadStatus(): Promise<void> {
      try {
        status = await getPortalSyncStatus();
      } catch (reason) {
        loadError = errorText(reason);
      }
      drawStatus();
    }

    async function load(): Promise<void> {
      try {
        form = formFromConfig(await getPortalSyncConfig());
        loadError = undefined;
      } catch (reason) {
        loadError = errorText(reason);
      }
      drawSettings();
      await loadStatus();
    }

    async function save(): Promise<void> {
      if (!form) return;
      const built = configFromForm(form);
      if ("invalid" in built) {
        saveNote = { ok: false, text: t("portal.invalidNumber", { fields: built.invalid.map((k) => t(NUMBER_LABELS[k])).join(", ") }) };
        drawSettings();
        return;
      }
      try {
        await setPortalSyncConfig(built.config);
        form = formFromConfig(await getPortalSyncConfig());
        saveNote = { ok: true, text: t("portal.saved") };
      } catch (reason) {
        saveNote = { ok: false, text: t("portal.saveFailed", { error: errorText(reason) }) };
      }
      drawSettings();
      await loadStatus();
    }

    async function act(run: () => Promise<Note>, set: (n: Note) => void): Promise<void> {
      if (busy) return;
      busy = true;
      drawStatus();
      let n: Note;
      try {
        n = await run();
      } catch (reason) {
        n = { ok: false, text: errorText(reason) };
      }
      busy = false;
      set(n);
      await loadStatus();
    }

    const syncNow = () =>
      act(async () => ({ ok: true, text: t("portal.synced", { count: await runPortalSyncNow() }) }), (n) => (syncNote = n));
    const backfill = () =>
      act(async () => {
        const r = await runPortalManualBackfill();
        return {
          ok: true,
          text: t("portal.backfilled", {
            sessions: r.ingest_sessions_enqueued,
            reports: r.reports_enqueued,
            workflows: r.workflow_events_enqueued,
            jobs: r.activity_enqueued,
          }),
        };
      }, (n) => (backfillNote = n));

    function drawSettings(): void {
      if (!form) {
        replaceChildren(settingsBody, loadError ? h("p", { class: "error" }, loadError) : h("p", { class: "loading" }, t("common.loading")));
        return;
      }
      const f = form;
      const stored = (yes: boolean) => (yes ? t("portal.stored") : undefined);
      replaceChildren(
        settingsBody,
        field(t("portal.form.enabled"), checkbox("portal-enabled", f.enabled, (v) => (f.enabled = v))),
        field(t("portal.form.url"), textInput("portal-url", f.url, (v) => (f.url = v))),
        field(t("portal.form.stationId"), textInput("portal-station-id", f.stationId, (v) => (f.stationId = v))),
        field(t("portal.form.secret"),
          textInput("portal-secret", f.secret, (v) => (f.secret = v), "password", stored(f.secretStored))),
        field(t("portal.form.token"),
          textInput("portal-token", f.token, (v) => (f.token = v), "password", stored(f.tokenStored))),
        field(t("portal.form.orgId"), textInput("portal-org-id", f.orgId, (v) => (f.orgId = v))),
        field(t("portal.form.siteId"), textInput("portal-site-id", f.siteId, (v) => (f.siteId = v))),
        ...NUMBER_FIELDS.map((k) =>
          field(t(NUMBER_LABELS[k]), textInput(`portal-${k.replace(/_/g, "-")}`, f.numbers[k], (v) => (f.numbers[k] = v)))),
        field(t("portal.form.telemetry"), checkbox("portal-telemetry", f.telemetry, (v) => (f.telemetry = v))),
        h("p", { class: "hint" }, t("portal.storedHint")),
        h("div", { class: "buttons" }, button("portal-save", "primary", "portal.save", () => void save())),
        note("portal-save-result", saveNote),
      );
    }

    function drawStatus(): void {
      const s = status;
      const rows: [MessageKey, string][] = s
        ? [
            ["portal.status.pending", String(s.pending)],
            ["portal.status.syncing", String(s.syncing)],
            ["portal.status.failed", String(s.failed)],
            ["portal.status.sent", String(s.sent)],
            ["portal.status.enabled", t(s.enabled ? "common.yes" : "common.no")],
            ["portal.status.lastSuccess", s.last_success_at ? localTimeText(s.last_success_at) : t("portal.status.never")],
            ["portal.status.lastError", s.last_error ? s.last_error : t("portal.status.none")],
          ]
        : [];
      const keys: Record<string, string> = {
        "portal.status.pending": "pending",
        "portal.status.syncing": "syncing",
        "portal.status.failed": "failed",
        "portal.status.sent": "sent",
        "portal.status.enabled": "enabled",
        "portal.status.lastSuccess": "last-success",
        "portal.status.lastError": "last-error",
      };
      const sync = button("portal-sync-now", "primary", busy ? "portal.syncing" : "portal.syncNow", () => void syncNow());
      const fill = button("portal-backfill", "", "portal.backfill", () => void backfill());
      const refresh = button("portal-refresh", "refresh", "common.refresh", () => void loadStatus());
      sync.disabled = busy;
      fill.disabled = busy;
      replaceChildren(
        statusBody,
        s
          ? h("dl", { class: "facts" }, ...rows.flatMap(([k, v]) => [h("dt", {}, t(k)), h("dd", { "data-status": keys[k] }, v)]))
          : null,
        h("div", { class: "buttons" }, sync, fill, refresh),
        note("portal-sync-result", syncNote),
        note("portal-backfill-result", backfillNote),
      );
    }

    const element = h(
      "div",
      { class: "screen", id: "portal-screen" },
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("portal.settings"))), settingsBody),
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("portal.status"))), statusBody),
    );
    drawSettings();
    drawStatus();
    void load();
    return { element };
  },
};
