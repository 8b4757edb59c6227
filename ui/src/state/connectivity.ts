// Whether each provider's cloud storage answers (the last "cloud-connection-status", or the
// monitor's state read at start), the offline queue with its counts, and whether the bucket
// monitor was switched on in this run. Kept outside the Cloud screen so that an event while
// another tab shows is not lost.
import type { Unlisten } from "../bridge/bridge";
import { on } from "../bridge/events";
import {
  clearOfflineQueue,
  getConnectivityStatus,
  getOfflineQueue,
  getOfflineQueueStats,
  retryOfflineItem,
  type OfflineQueueItem,
  type OfflineQueueStats,
} from "../bridge/commands";
import type { ProviderConnectivity } from "../bridge/generated/records";

let online = true;
let providers: ProviderConnectivity[] = [];
let items: OfflineQueueItem[] = [];
let stats: OfflineQueueStats = { pending: 0, syncing: 0, failed: 0 };
let monitorOn = false;
const subscribers = new Set<() => void>();
let started = false;

function changed(): void {
  for (const fn of subscribers) fn();
}

export const isOnline = (): boolean => online;
// Each provider's state by its id; a provider not yet probed has none.
export const providerConnectivity = (id: string): ProviderConnectivity | undefined => providers.find((p) => p.id === id);
export const unreachableProviders = (): readonly ProviderConnectivity[] => providers.filter((p) => !p.reachable);
export const offlineItems = (): readonly OfflineQueueItem[] => items;
export const offlineStats = (): OfflineQueueStats => stats;
// The number the status line shows: what waits, what is being sent and what failed.
export const queueCount = (s: OfflineQueueStats = stats): number => s.pending + s.syncing + s.failed;
export const bucketMonitorOn = (): boolean => monitorOn;

export function setBucketMonitorOn(on: boolean): void {
  monitorOn = on;
  changed();
}

export function subscribeConnectivity(fn: () => void): Unlisten {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

// The list first, then the counts; a failed read keeps what was shown.
export async function reloadOfflineQueue(): Promise<void> {
  try {
    items = await getOfflineQueue();
    stats = await getOfflineQueueStats();
  } catch (reason) {
    console.error("offline queue", reason);
  }
  changed();
}

export async function retryItem(id: string): Promise<void> {
  await retryOfflineItem(id);
  await reloadOfflineQueue();
}

export async function clearFinished(): Promise<void> {
  await clearOfflineQueue();
  await reloadOfflineQueue();
}

// Applies one "cloud-connection-status" payload (also the reply of get_connectivity_status).
export function connectionStatus(payload: { online: boolean; providers?: ProviderConnectivity[] }): Promise<void> {
  online = payload.online === true;
  providers = Array.isArray(payload.providers) ? payload.providers : [];
  changed();
  return online ? reloadOfflineQueue() : Promise.resolve();
}

export function startConnectivityTracking(): void {
  if (started) return;
  started = true;
  on("cloud-connection-status", (p) => void connectionStatus(p));
  // An event sent before this page listened is not lost: the monitor's state is read once.
  void getConnectivityStatus().then((s) => connectionStatus(s), (reason) => console.error("connectivity", reason));
  void reloadOfflineQueue();
}
