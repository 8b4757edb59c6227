import { describe, expect, it } from "vitest";
import type { Job } from "../../bridge/commands";
import { diskWarningText, interruptedOffloadTexts } from "../notices";
import { jobNotes } from "./notes";

const mhlResult = (mismatches: number, missing: number, passed: boolean) =>
  JSON.stringify({ mismatches, missing, passed, errors: [], total_files: 5 });

describe("jobNotes", () => {
  it.each([
    ["a clean offload", "backup", "completed",
      { all_ok: true, verified: true, destinations: [{ dest_dir: "/d1", ok: true, error: null }] }, []],
    ["an offload not verified by choice", "backup", "completed", { all_ok: true, verified: false, destinations: [] },
      [{ kind: "warning", text: "Not verified: the copies were not read back." }]],
    ["an offload without its ASC MHL on one destination", "backup", "completed",
      { all_ok: true, verified: true, destinations: [{ dest_dir: "/d1", ok: true, error: null },
        { dest_dir: "/d2", ok: true, error: "ASC MHL could not be written: damaged history" }] },
      [{ kind: "warning", text: "/d2: no ASC MHL hash list written: ASC MHL could not be written: damaged history" }]],
    ["an offload that passed over the card's folder", "backup", "completed",
      { all_ok: true, verified: true, destinations: [{ dest_dir: "/d1", root: "/d1/A001_2", ok: true, error: null,
        passed_over: "/d1/A001", passed_over_reason: "the chain is missing" }] },
      [{ kind: "warning", text: "/d1: copied into /d1/A001_2 instead of /d1/A001, whose ASC MHL history is damaged: the chain is missing" }]],
    ["a hash-list check that passed", "mhl_verify", "completed", mhlResult(0, 0, true), []],
    ["a hash-list check that found mismatches and missing files", "mhl_verify", "completed", mhlResult(2, 1, false),
      [{ kind: "error", text: "Verification failed: 2 mismatched, 1 missing, 0 unreadable of 5 listed files." }]],
    ["a job still running", "mhl_verify", "running", mhlResult(2, 1, false), []],
    ["a result that is not JSON", "backup", "completed", "not json", []],
    ["no result", "backup", "completed", null, []],
  ])("%s", (_name, job_type, status, result, notes) => {
    const result_json = result === null ? null : typeof result === "string" ? result : JSON.stringify(result);
    expect(jobNotes({ job_type, status, result_json })).toEqual(notes);
  });
});

const job = (over: Partial<Job>): Job => ({
  id: "j1", job_type: "backup", status: "failed", priority: 0, progress_pct: 0, payload_json: "{}",
  result_json: null, error_message: null, created_at: "", started_at: null, completed_at: null,
  bytes_processed: 0, bytes_total: 0, checkpoint_json: null, retry_count: 0, worker_id: null, remote_worker_id: null,
  assigned_to: null, farm_holder: null, ...over,
});

describe("notices", () => {
  const interrupted = "Offload interrupted because Holvex closed. Run the offload again: files that were already verified are kept and not copied twice.";
  it.each([
    ["names the card", job({ payload_json: JSON.stringify({ source_root: "/media/A001", layout_context: { card: "A001" } }), error_message: interrupted }),
      [`Interrupted offload of A001: ${interrupted}`]],
    ["names the source without a card", job({ payload_json: JSON.stringify({ source_root: "/media/B002" }), error_message: interrupted }),
      [`Interrupted offload of /media/B002: ${interrupted}`]],
    ["names the job when the payload says nothing", job({ payload_json: "not json", error_message: interrupted }),
      [`Interrupted offload of j1: ${interrupted}`]],
    ["leaves out other kinds put back in the queue", job({ job_type: "transcode", status: "queued" }), []],
  ])("an interrupted offload %s", (_name, j, texts) => expect(interruptedOffloadTexts([j])).toEqual(texts));

  it.each([
    ["warning", "Low disk space on /d1: 500 MB free, 2.0 GB still to write."],
    ["critical", "Not enough disk space on /d1: 500 MB free, 2.0 GB still to write."],
  ] as const)("a %s about disk space names the destination and the bytes", (level, text) =>
    expect(diskWarningText({ job_id: "j1", available: 500e6, required: 2e9, dest_path: "/d1", level })).toBe(text),
  );
});
