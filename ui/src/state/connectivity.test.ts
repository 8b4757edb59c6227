import { describe, expect, it, vi } from "vitest";
import { fakeNative } from "../bridge/fake";

const item = { id: "q1", job_type: "upload", payload_json: "{}", priority: 0, created_at: "t", status: "failed" };
const fake = fakeNative({
  get_offline_queue: { ok: [item] },
  get_offline_queue_stats: { ok: { pending: 2, syncing: 1, failed: 1 } },
  retry_offline_item: { ok: null },
  clear_offline_queue: { ok: null },
  get_connectivity_status: { ok: { online: true, providers: [{ id: "p1", reachable: true, last_error: null }] } },
});
vi.stubGlobal("window", { __HOLVEX__: fake.native });
const state = await import("./connectivity");

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("connectivity state", () => {
  it("follows the connection events and rereads the queue, list first, when the storage answers again", async () => {
    state.startConnectivityTracking();
    await settle();
    expect(state.isOnline()).toBe(true);
    fake.calls.length = 0;

    expect(state.providerConnectivity("p1")?.reachable).toBe(true);

    const down = { id: "p2", reachable: false, last_error: "Cloud error: Failed to list objects: dispatch failure" };
    fake.emit("cloud-connection-status", { online: false, providers: [down, { id: "p1", reachable: true, last_error: null }] });
    await settle();
    expect(state.isOnline()).toBe(false);
    expect(state.unreachableProviders()).toEqual([down]);
    expect(state.providerConnectivity("p1")?.reachable).toBe(true);
    expect(fake.calls).toEqual([]);

    fake.emit("cloud-connection-status", { online: true });
    await settle();
    expect(state.isOnline()).toBe(true);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_offline_queue", "get_offline_queue_stats"]);
    expect(state.offlineItems()).toEqual([item]);
    expect(state.queueCount()).toBe(4);
  });

  it("rereads the list and the counts after a retry or a clear", async () => {
    fake.calls.length = 0;
    await state.retryItem("q1");
    await state.clearFinished();
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "retry_offline_item", "get_offline_queue", "get_offline_queue_stats",
      "clear_offline_queue", "get_offline_queue", "get_offline_queue_stats",
    ]);
    expect(fake.calls[0].args).toEqual({ id: "q1" });
  });
});
