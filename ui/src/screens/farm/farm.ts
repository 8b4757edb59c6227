// Render farm: the station's role (enable in a mode, disable), the farm settings with the
// cluster key in a password field, the stations seen on the network, the workers of a
// coordinator with Remove, and the ingest locks. Peer texts are shown as text.
import { errorText } from "../../bridge/bridge";
import {
  getClusterOverview,
  removeWorker,
  type ClusterOverview,
  type FarmMode,
  type RenderFarmConfig,
} from "../../bridge/commands";
import { h, replaceChildren, timeCell } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { farmState, onStationsChanged, refreshFarm, subscribeFarm } from "../../state/farm";
import { byId } from "../../i18n/native";
import { FarmChanges } from "./changes";

const MODES: FarmMode[] = ["Standalone", "Coordinator", "Worker"];

function button(id: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function table(id: string, heads: MessageKey[], rows: HTMLElement[], emptyKey: MessageKey): HTMLElement {
  if (rows.length === 0) return h("p", { class: "empty", id: `${id}-empty` }, t(emptyKey));
  return h(
    "table",
    { class: "grid", id },
    h("thead", {}, h("tr", {}, ...heads.map((k) => h("th", {}, t(k))))),
    h("tbody", {}, ...rows),
  );
}

export const farmScreen: Screen = {
  mount() {
    let overview: ClusterOverview | undefined;
    let error: string | undefined;
    let chosenMode: FarmMode = farmState().config?.mode ?? "Coordinator";
    if (chosenMode === "Standalone") chosenMode = "Coordinator";
    let form: RenderFarmConfig | undefined;
    let saved: string | undefined;
    const changes = new FarmChanges();

    const roleBody = h("div", { class: "section-body", id: "farm-role" });
    const settingsBody = h("div", { class: "section-body", id: "farm-settings" });
    const stationsBody = h("div", { class: "section-body", id: "farm-stations" });
    const workersBody = h("div", { class: "section-body", id: "farm-workers" });
    const locksBody = h("div", { class: "section-body", id: "farm-locks" });
    const errorLine = h("p", { class: "error", id: "farm-error" });

    const fail = (reason: unknown) => {
      error = errorText(reason);
      draw();
    };

    async function loadOverview(): Promise<void> {
      try {
        overview = await getClusterOverview();
      } catch (reason) {
        console.error("Failed to load cluster overview:", reason);
        error = errorText(reason);
      }
      draw();
    }

    function drawRole(): void {
      const { config, status } = farmState();
      const select = h("select", { id: "farm-mode" });
      for (const m of MODES.filter((x) => x !== "Standalone")) {
        const o = h("option", { value: m }, t(m === "Coordinator" ? "farm.mode.coordinator" : "farm.mode.worker"));
        o.selected = m === chosenMode;
        select.append(o);
      }
      select.addEventListener("change", () => (chosenMode = select.value as FarmMode));
      const enabled = config?.enabled ?? false;
      replaceChildren(
        roleBody,
        h(
          "p",
          { id: "farm-current" },
          t("farm.current", {
            mode: byId("farm.mode", (status?.mode ?? config?.mode ?? "Standalone").toLowerCase()),
            state: t(enabled ? "farm.state.enabled" : "farm.state.disabled"),
          }),
        ),
        ...(enabled && status?.mode === "Worker"
          ? [h("p", { id: "farm-coordinator" }, status.coordinator
            ? t("farm.coordinator.following", { host: status.coordinator.host, address: status.coordinator.address })
            : t("farm.coordinator.searching"))]
          : []),
        ...(status?.advertise_error
          ? [h("p", { id: "farm-advertise-error", class: "error" }, t("farm.advertiseError", { error: status.advertise_error }))]
          : []),
        h("label", { class: "field" }, h("span", {}, t("farm.mode")), select),
        button("farm-enable", "farm.enable", () =>
          void changes.enable(chosenMode).then(async () => {
            error = undefined;
            await refreshFarm();
            await loadOverview();
          }, fail)),
        button("farm-disable", "farm.disable", () =>
          void changes.disable().then(async () => {
            error = undefined;
            await refreshFarm();
          }, fail)),
      );
    }

    function drawSettings(): void {
      const config = farmState().config;
      if (!config) {
        replaceChildren(settingsBody, h("p", { class: "loading" }, t("common.loading")));
        return;
      }
      if (!form) form = { ...config };
      settingsBody.dataset.drawn = "true";
      const f = form;
      const text = (id: string, key: MessageKey, value: string, set: (v: string) => void, type = "text", hint?: string) => {
        const input = h("input", { type, id, autocomplete: type === "password" ? "new-password" : "off" });
        input.value = value;
        if (hint) input.placeholder = hint;
        input.addEventListener("input", () => set(input.value));
        return h("label", { class: "field" }, h("span", {}, t(key)), input);
      };
      const num = (v: string) => (/^\d+$/.test(v) ? Number(v) : NaN);
      replaceChildren(
        settingsBody,
        text("farm-cluster", "farm.setting.cluster", f.cluster_name, (v) => (f.cluster_name = v)),
        text("farm-port", "farm.setting.port", String(f.port), (v) => (f.port = num(v))),
        // The key never comes back from the native side: an empty field keeps the one set.
        text("farm-psk", "farm.setting.psk", f.psk, (v) => (f.psk = v), "password",
          config.psk_set ? t("farm.setting.pskKept") : undefined),
        // Clearing takes the key away (the station then neither listens nor sends heartbeats).
        config.psk_set
          ? button("farm-psk-clear", "farm.setting.pskClear", () => {
            // The line under the form speaks of this change only once it is made.
            saved = undefined;
            drawSettings();
            void changes.save(f, true).then(async () => {
              f.psk = "";
              saved = t("farm.setting.pskCleared");
              error = undefined;
              await refreshFarm();
              drawSettings();
            }, fail);
          })
          : null,
        text("farm-max-jobs", "farm.setting.maxJobs", String(f.max_concurrent_jobs), (v) => (f.max_concurrent_jobs = num(v))),
        text("farm-interval", "farm.setting.interval", String(f.heartbeat_interval_secs), (v) => (f.heartbeat_interval_secs = num(v))),
        text("farm-timeout", "farm.setting.timeout", String(f.heartbeat_timeout_secs), (v) => (f.heartbeat_timeout_secs = num(v))),
        button("farm-save", "farm.save", () => {
          saved = undefined;
          drawSettings();
          void changes.save(f).then(async () => {
            saved = t("farm.saved");
            error = undefined;
            drawSettings();
            await refreshFarm();
          }, fail);
        }),
        saved ? h("span", { class: "ok", id: "farm-saved" }, saved) : null,
      );
    }

    function drawStations(): void {
      const rows = (overview?.instances ?? []).map((i) =>
        h(
          "tr",
          { "data-instance-id": i.instance_id },
          h("td", { class: "station-host" }, i.hostname),
          h("td", { class: "station-role" }, byId("farm.mode", i.role.toLowerCase(), i.role)),
          h("td", {}, i.ip_address ? `${i.ip_address}:${i.port}` : String(i.port)),
          timeCell(i.last_seen),
        ),
      );
      replaceChildren(stationsBody, table("farm-stations-table",
        ["farm.column.host", "farm.column.role", "farm.column.address", "farm.column.lastSeen"], rows, "farm.stations.none"));
    }

    function drawWorkers(): void {
      const rows = (farmState().status?.workers ?? []).map((w) =>
        h(
          "tr",
          { "data-worker-id": w.instance_id },
          h("td", { class: "worker-host" }, w.hostname),
          h("td", { class: "worker-status" }, byId("farm.workerStatus", w.status.toLowerCase(), w.status)),
          h("td", {}, `${w.current_jobs.length}/${w.capabilities.max_concurrent_jobs}`),
          timeCell(w.last_heartbeat),
          h("td", {}, button(`farm-remove-${w.instance_id}`, "farm.remove", () =>
            void removeWorker(w.instance_id).then(refreshFarm, (reason) => {
              console.error("Failed to remove worker:", reason);
              fail(reason);
            }))),
        ),
      );
      replaceChildren(workersBody, table("farm-workers-table",
        ["farm.column.host", "farm.column.status", "farm.column.jobs", "farm.column.heartbeat", "farm.column.actions"],
        rows, "farm.workers.none"));
    }

    function drawLocks(): void {
      const rows = (overview?.ingest_locks ?? []).map((l) =>
        h(
          "tr",
          { "data-fingerprint": l.card_fingerprint },
          h("td", {}, l.card_name || l.card_fingerprint.slice(0, 16)),
          h("td", {}, l.hostname),
          timeCell(l.locked_at),
          timeCell(l.expires_at),
        ),
      );
      replaceChildren(locksBody, table("farm-locks-table",
        ["farm.column.card", "farm.column.host", "farm.column.lockedAt", "farm.column.expires"], rows, "farm.locks.none"));
    }

    function draw(): void {
      errorLine.textContent = error ?? "";
      errorLine.hidden = !error;
      drawRole();
      // The form is drawn once (and after a save), so a refresh never takes the focus away.
      if (!form || settingsBody.dataset.drawn !== "true") drawSettings();
      drawStations();
      drawWorkers();
      drawLocks();
    }

    const panel = (titleKey: MessageKey, body: HTMLElement) =>
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t(titleKey))), body);
    const element = h(
      "div",
      { class: "screen farm-screen", id: "farm-screen" },
      errorLine,
      panel("farm.role", roleBody),
      panel("farm.settings", settingsBody),
      panel("farm.stations", stationsBody),
      panel("farm.workers", workersBody),
      panel("farm.locks", locksBody),
    );
    const unsubscribe = subscribeFarm(draw);
    const unstations = onStationsChanged(() => void loadOverview());
    draw();
    void refreshFarm();
    void loadOverview();
    return {
      element,
      dispose: () => {
        unsubscribe();
        unstations();
      },
    };
  },
};
