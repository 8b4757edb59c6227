import { describe, expect, it, vi } from "vitest";
import { fakeNative } from "../bridge/fake";

const fake = fakeNative({});
vi.stubGlobal("window", { __HOLVEX__: fake.native });
const runs = await import("./offload");

const settle = () => new Promise((r) => setTimeout(r, 0));
const progress = (job_id: string, files_done: number) => ({
  job_id, files_done, files_total: 4, bytes_copied: 0, bytes_verified: 0, copy_total: 0, verify_total: 0,
  current_file: null, eta_secs: null, pct: 25 * files_done, speed_bps: 0,
});

describe("offload runs", () => {
  it("follows two cards' offloads at once, each from its own job's events", async () => {
    runs.startOffloadTracking();
    await settle();
    runs.beginRun("card-a", "job-a");
    runs.beginRun("card-b", "job-b");
    expect(runs.runFor("card-a")?.state).toBe("waiting");

    fake.emit("offload-progress", progress("job-a", 1));
    fake.emit("offload-progress", progress("job-b", 3));
    await settle();
    expect(runs.runFor("card-a")?.progress?.files_done).toBe(1);
    expect(runs.runFor("card-b")?.progress?.files_done).toBe(3);

    fake.emit("job-completed", { job_id: "job-b", result_json: JSON.stringify({ all_ok: true, verified: true }) });
    fake.emit("job-failed", { job_id: "job-other", error: "not ours" });
    await settle();
    expect(runs.runFor("card-b")?.state).toBe("done");
    expect(runs.runFor("card-a")?.state).toBe("running");

    fake.emit("job-failed", { job_id: "job-a", error: "Source removed" });
    await settle();
    expect(runs.runFor("card-a")).toMatchObject({ state: "failed", message: "Source removed" });
    expect(runs.runFor("card-b")?.state).toBe("done");
    expect(runs.runFor("card-c")).toBeUndefined();

    // A card offloaded again shows its new run; a late event of the old job changes nothing.
    runs.beginRun("card-b", "job-b2");
    fake.emit("offload-progress", progress("job-b", 4));
    await settle();
    expect(runs.runFor("card-b")).toMatchObject({ jobId: "job-b2", state: "waiting" });
  });
});
