// The render farm as the top bar and the farm screen see it: whether it is enabled, its last
// status, and the stations on the network. The status is read again on every station event
// and, while the farm is enabled, every heartbeat interval.
import { errorText } from "../bridge/bridge";
import { on } from "../bridge/events";
import { getFarmConfig, getFarmStatus, type FarmStatus, type RenderFarmConfig } from "../bridge/commands";
import { h, replaceChildren } from "../components/dom";
import { t } from "../i18n/i18n";

interface State {
  config?: RenderFarmConfig;
  status?: FarmStatus;
  error?: string;
}

const state: State = {};
const subscribers = new Set<() => void>();
const stationListeners = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | undefined;
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

export function farmState(): Readonly<State> {
  return state;
}

export function subscribeFarm(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

// Runs on each "lan-instance-discovered" and "lan-instance-lost".
export function onStationsChanged(fn: () => void): () => void {
  stationListeners.add(fn);
  return () => stationListeners.delete(fn);
}

function schedule(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  if (!state.config?.enabled) return;
  const secs = Math.max(1, state.config.heartbeat_interval_secs);
  timer = setTimeout(() => void refreshFarm(), secs * 1000);
}

// Refreshes overlap (the timer, station events, the screen after a change): one begun before a
// change of role may answer after one begun after it, and would draw the station as it was.
// Only the answers of the refresh begun last are taken; it schedules the next.
let latest = 0;

export async function refreshFarm(): Promise<void> {
  const mine = ++latest;
  try {
    const config = await getFarmConfig();
    const status = await getFarmStatus();
    if (mine !== latest) return;
    state.config = config;
    state.status = status;
    state.error = undefined;
  } catch (reason) {
    if (mine !== latest) return;
    state.error = errorText(reason);
    console.error("Failed to load farm status:", reason);
  }
  schedule();
  changed();
}

export function startFarmTracking(): void {
  if (started) return;
  started = true;
  const onStation = () => {
    void refreshFarm();
    for (const fn of stationListeners) fn();
  };
  on("lan-instance-discovered", onStation);
  on("lan-instance-lost", onStation);
  void refreshFarm();
}

// The badge text, or nothing while the farm is not enabled.
export function badgeText(config: RenderFarmConfig | undefined, status: FarmStatus | undefined): string | undefined {
  if (!config?.enabled) return undefined;
  return t("farm.badge", { online: status?.online_workers ?? 0, total: status?.total_workers ?? 0 });
}

// The top bar's farm badge; redrawn on every change.
export function farmBadge(): HTMLElement {
  const el = h("span", { class: "farm-badge", id: "farm-badge" });
  const draw = () => {
    const text = badgeText(state.config, state.status);
    el.hidden = text === undefined;
    const online = (state.status?.online_workers ?? 0) > 0;
    replaceChildren(el, h("span", { class: online ? "dot online" : "dot" }), text ?? "");
  };
  subscribeFarm(draw);
  draw();
  return el;
}
