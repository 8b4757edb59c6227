import { describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { fakeNative } from "../../bridge/fake";
import type { ClipInfo, QcProfile, QcResult } from "../../bridge/commands";
import { emptyDraft, isProblem, profileFromDraft, QcController, QC_CHECK_IDS } from "./controller";

const PROFILES: QcProfile[] = [
  { id: "quick", name: "Quick", description: "", checks: [] },
  { id: "standard", name: "Standard", description: "", checks: [{ check_id: "black_frame", enabled: true, params: {} }] },
];

const clip = (id: string): ClipInfo => ({
  id,
  name: id.toUpperCase(),
  file_path: `/cards/A001/${id}.mov`,
  duration_frames: 25,
  timecode_in: null,
  codec: "h264",
  resolution: [1920, 1080],
  fps: 25,
  file_size_bytes: 10,
  audio_channels: 0,
  thumbnail_path: null,
  color_info: null,
  created_at: null,
  extended_metadata: null,
});

const result = (cardId: string, clipId: string, status: QcResult["overall_status"], id = "r"): QcResult => ({
  id,
  card_id: cardId,
  clip_id: clipId,
  profile_id: "standard",
  overall_status: status,
  results: [],
  started_at: "2024-01-01T00:00:00+00:00",
  completed_at: "2024-01-01T00:00:01+00:00",
});

function setUp(answers: Record<string, { ok?: unknown; err?: unknown }>) {
  const f = fakeNative({
    get_qc_profiles: { ok: PROFILES },
    get_all_qc_results: { ok: [result("card-1", "c1", "pass", "old"), result("card-2", "c1", "fail")] },
    get_clips: { ok: [clip("c1"), clip("c2")] },
    ...answers,
  });
  let changes = 0;
  const c = new QcController(createBridge(f.native), () => changes++);
  return { f, c, changes: () => changes };
}

describe("the QC screen's state", () => {
  it("reads the profiles and every stored result, and indexes results by card and clip", async () => {
    const { c } = setUp({});
    await c.load();
    await c.selectCard("card-1");
    expect(c.profile()?.name).toBe("Standard");
    expect(c.result("c1")?.id).toBe("old");
    expect(c.result("c2")).toBeUndefined();
    await c.selectCard("card-2");
    expect(c.result("c1")?.overall_status).toBe("fail");
  });

  it("falls back to the first profile when there is no standard one", async () => {
    const { c } = setUp({ get_qc_profiles: { ok: [PROFILES[0]] } });
    await c.load();
    expect(c.profileId).toBe("quick");
  });

  it("runs every clip of the card as one batch with the chosen profile, busy meanwhile", async () => {
    const { f, c } = setUp({ run_qc_batch: { ok: [result("card-1", "c1", "warn", "new"), result("card-1", "c2", "fail")] } });
    await c.load();
    await c.selectCard("card-1");
    c.selectProfile("quick");
    const busySeen: boolean[] = [];
    const running = c.runAll();
    busySeen.push(c.isBusy());
    await c.runClip("c1"); // refused while the batch runs
    await running;
    busySeen.push(c.isBusy());
    expect(busySeen).toEqual([true, false]);
    const runs = f.calls.filter((x) => x.cmd.startsWith("run_qc"));
    expect(runs).toEqual([
      {
        cmd: "run_qc_batch",
        args: { clipRefs: [{ card_id: "card-1", clip_id: "c1" }, { card_id: "card-1", clip_id: "c2" }], profileId: "quick" },
      },
    ]);
    expect(c.result("c1")?.id).toBe("new");
    expect(c.result("c2")?.overall_status).toBe("fail");
  });

  it("runs one clip, and shows a failed run as its text", async () => {
    const { f, c } = setUp({ run_qc_clip: { ok: result("card-1", "c2", "warn") } });
    await c.load();
    await c.selectCard("card-1");
    await c.runClip("c2");
    expect(f.calls.find((x) => x.cmd === "run_qc_clip")?.args).toEqual({ cardId: "card-1", clipId: "c2", profileId: "standard" });
    expect(c.result("c2")?.overall_status).toBe("warn");

    const g = setUp({ run_qc_clip: { err: "Not found: Clip not found: c2" } });
    await g.c.selectCard("card-1");
    await g.c.runClip("c2");
    expect(g.c.error).toBe("Not found: Clip not found: c2");
    expect(g.c.isBusy()).toBe(false);
  });

  it("clears the results", async () => {
    const { f, c } = setUp({ clear_qc_results: { ok: null } });
    await c.load();
    await c.selectCard("card-1");
    await c.clear();
    expect(f.calls.some((x) => x.cmd === "clear_qc_results")).toBe(true);
    expect(c.result("c1")).toBeUndefined();
  });

  it("shows clips that cannot be read as their text", async () => {
    const { c } = setUp({ get_clips: { err: "Not found: Card not found: card-9" } });
    await c.selectCard("card-9");
    expect(c.clips).toBeUndefined();
    expect(c.clipsError).toBe("Not found: Card not found: card-9");
  });
});

describe("adding a profile", () => {
  it("turns the form into a profile with every check and its parameters of the type each reads", () => {
    const d = emptyDraft();
    d.id = "night";
    d.name = "Night";
    d.checks[0].params.corrupt_data_fails = "true";
    d.checks[1].params = { expected_width: " 3840 ", expected_height: "", expected_fps: "23,976" };
    d.checks[2].params.expected_color_space = "Rec709";
    d.checks[3].params.max_drift_ms = "20";
    d.checks[5].enabled = false;
    d.checks[5].params = { black_threshold_frames: "5", black_pix_threshold: ".005", max_total_ratio: "0.5" };
    d.checks[6].params = { silence_noise_db: "-50", silence_duration: "  " };
    const p = profileFromDraft(d);
    expect(isProblem(p)).toBe(false);
    if (isProblem(p)) return;
    expect(p.checks.map((x) => x.check_id)).toEqual([...QC_CHECK_IDS]);
    expect(p.checks.map((x) => x.params)).toEqual([
      { corrupt_data_fails: true },
      { expected_width: 3840, expected_fps: 23.976 },
      { expected_color_space: "Rec709" },
      { max_drift_ms: 20 },
      {},
      { black_threshold_frames: 5, black_pix_threshold: 0.005, max_total_ratio: 0.5 },
      { silence_noise_db: -50 },
    ]);
    expect(p.checks[5].enabled).toBe(false);
  });

  it.each([
    [1, "expected_width", "1920.0", "integer"],
    [1, "expected_width", "wide", "integer"],
    [5, "black_threshold_frames", "2.5", "integer"],
    [3, "max_drift_ms", "40ms", "number"],
    [6, "silence_noise_db", "1e999", "number"],
    [6, "silence_duration", "-", "number"],
  ])("names the field that does not hold its number (check %i, %s = %j), and sends nothing",
    async (index, param, text, problem) => {
      const { f, c } = setUp({ add_qc_profile: { ok: null } });
      const d = emptyDraft();
      d.checks[index].params[param] = text;
      expect(await c.addProfile(d)).toEqual({ kind: "params", checkId: QC_CHECK_IDS[index], param, problem });
      expect(f.calls.some((x) => x.cmd === "add_qc_profile")).toBe(false);
    });

  it("sends the profile, re-reads the list and shows a refusal as its text", async () => {
    const { f, c } = setUp({ add_qc_profile: { ok: null } });
    const d = emptyDraft();
    d.id = "x";
    expect(await c.addProfile(d)).toBeUndefined();
    const sent = f.calls.find((x) => x.cmd === "add_qc_profile")?.args as { profile: QcProfile };
    expect(sent.profile.id).toBe("x");
    expect(sent.profile.checks).toHaveLength(7);
    expect(f.calls[f.calls.length - 1].cmd).toBe("get_qc_profiles");

    const g = setUp({ add_qc_profile: { err: "invalid args `profile` for command `add_qc_profile`: missing field `id`" } });
    expect(await g.c.addProfile(d)).toBe("invalid args `profile` for command `add_qc_profile`: missing field `id`");
  });
});
