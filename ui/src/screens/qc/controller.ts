// The QC screen's state: the profiles, the clips of the card on show, the latest result of
// each clip, and the runs, the clearing and the profile additions that change them.
import type { Bridge } from "../../bridge/bridge";
import { bridge as defaultBridge } from "../../bridge/bridge";
import {
  addQcProfile,
  clearQcResults,
  getAllQcResults,
  getClips,
  getQcProfiles,
  runQcBatch,
  runQcClip,
  type ClipInfo,
  type QcCheckConfig,
  type QcProfile,
  type QcResult,
} from "../../bridge/commands";
import { paramValue, QC_PARAMS, type ParamProblem } from "./params";

// The seven checks a profile can configure, in the order profiles list them.
export const QC_CHECK_IDS = ["integrity", "resolution", "color", "av_sync", "timecode", "black_frame", "silence"] as const;
export type QcCheckId = (typeof QC_CHECK_IDS)[number];

export const DEFAULT_PROFILE = "standard";

export function resultKey(cardId: string, clipId: string): string {
  return `${cardId}:${clipId}`;
}

// One check of the profile being written: its switch and its parameter fields as typed.
export interface CheckDraft {
  check_id: QcCheckId;
  enabled: boolean;
  params: Record<string, string>;
}

export interface ProfileDraft {
  id: string;
  name: string;
  description: string;
  checks: CheckDraft[];
}

export function emptyDraft(): ProfileDraft {
  return {
    id: "",
    name: "",
    description: "",
    checks: QC_CHECK_IDS.map((check_id) => ({ check_id, enabled: true, params: {} })),
  };
}

export type DraftProblem = { kind: "params"; checkId: string; param: string; problem: ParamProblem };

// The profile a draft describes, or the first field that does not hold what its check reads.
// An empty field leaves its member out, so the check uses its own value; ids and names are
// the native side's to judge.
export function profileFromDraft(d: ProfileDraft): QcProfile | DraftProblem {
  const checks: QcCheckConfig[] = [];
  for (const c of d.checks) {
    const params: Record<string, unknown> = {};
    for (const param of QC_PARAMS[c.check_id]) {
      const read = paramValue(param, c.params[param.key] ?? "");
      if (read === undefined) continue;
      if ("problem" in read) return { kind: "params", checkId: c.check_id, param: param.key, problem: read.problem };
      params[param.key] = read.value;
    }
    checks.push({ check_id: c.check_id, enabled: c.enabled, params });
  }
  return { id: d.id, name: d.name, description: d.description, checks };
}

export function isProblem(v: QcProfile | DraftProblem): v is DraftProblem {
  return (v as DraftProblem).kind === "params";
}

export type Busy = { kind: "idle" } | { kind: "all" } | { kind: "clip"; clipId: string };

export class QcController {
  profiles: QcProfile[] = [];
  profileId = DEFAULT_PROFILE;
  cardId: string | undefined;
  clips: ClipInfo[] | undefined;
  clipsError: string | undefined;
  results = new Map<string, QcResult>();
  busy: Busy = { kind: "idle" };
  error: string | undefined;

  constructor(
    private readonly b: Bridge = defaultBridge(),
    private readonly changed: () => void = () => {},
  ) {}

  profile(): QcProfile | undefined {
    return this.profiles.find((p) => p.id === this.profileId);
  }

  result(clipId: string): QcResult | undefined {
    return this.cardId === undefined ? undefined : this.results.get(resultKey(this.cardId, clipId));
  }

  isBusy(): boolean {
    return this.busy.kind !== "idle";
  }

  // Profiles and every stored result, as the native side holds them now.
  async load(): Promise<void> {
    try {
      this.profiles = await getQcProfiles(this.b);
      if (!this.profile() && this.profiles.length > 0)
        this.profileId = this.profiles.find((p) => p.id === DEFAULT_PROFILE)?.id ?? this.profiles[0].id;
      this.keep(await getAllQcResults(this.b), true);
      this.error = undefined;
    } catch (reason) {
      this.error = String(reason);
    }
    this.changed();
  }

  async selectCard(cardId: string | undefined): Promise<void> {
    this.cardId = cardId;
    this.clips = undefined;
    this.clipsError = undefined;
    this.changed();
    if (cardId === undefined) return;
    try {
      const clips = await getClips(cardId, this.b);
      if (this.cardId === cardId) this.clips = clips;
    } catch (reason) {
      if (this.cardId === cardId) this.clipsError = String(reason);
    }
    this.changed();
  }

  selectProfile(id: string): void {
    this.profileId = id;
    this.changed();
  }

  async runAll(): Promise<void> {
    const cardId = this.cardId;
    if (cardId === undefined || !this.clips || this.clips.length === 0) return;
    const refs = this.clips.map((c) => ({ card_id: cardId, clip_id: c.id }));
    await this.run({ kind: "all" }, async () => this.keep(await runQcBatch(refs, this.profileId, this.b)));
  }

  async runClip(clipId: string): Promise<void> {
    const cardId = this.cardId;
    if (cardId === undefined) return;
    await this.run({ kind: "clip", clipId }, async () =>
      this.keep([await runQcClip(cardId, clipId, this.profileId, this.b)]),
    );
  }

  async clear(): Promise<void> {
    await this.run({ kind: "all" }, async () => {
      await clearQcResults(this.b);
      this.results.clear();
    });
  }

  // Answers the problem's text for the page, or undefined when the profile was added.
  async addProfile(draft: ProfileDraft): Promise<DraftProblem | string | undefined> {
    const profile = profileFromDraft(draft);
    if (isProblem(profile)) return profile;
    try {
      await addQcProfile(profile, this.b);
      this.profiles = await getQcProfiles(this.b);
      this.changed();
      return undefined;
    } catch (reason) {
      return String(reason);
    }
  }

  private keep(results: QcResult[], replace = false): void {
    if (replace) this.results.clear();
    for (const r of results) this.results.set(resultKey(r.card_id, r.clip_id), r);
  }

  private async run(busy: Busy, body: () => Promise<void>): Promise<void> {
    if (this.isBusy()) return;
    this.busy = busy;
    this.error = undefined;
    this.changed();
    try {
      await body();
    } catch (reason) {
      this.error = String(reason);
    } finally {
      this.busy = { kind: "idle" };
      this.changed();
    }
  }
}
