// State of the clip browser: the clips of the picked card with their marks, the selection
// and its bulk changes, the focused clip's relinks and subclips, the groups, multicam
// proposals and a batch rename's preview. Free of the DOM; every change goes through the
// native commands and the page shows what they answered.
import { bridge, errorText, type Bridge } from "../../bridge/bridge";
import { ScreenModel } from "../../state/model";
import { t } from "../../i18n/i18n";
import {
  addClipTags,
  addToGroup,
  batchRenameClips,
  bulkAddTags,
  bulkRemoveTags,
  bulkSetCircleTake,
  bulkSetColorLabel,
  bulkSetRating,
  createGroup,
  deleteGroup,
  deleteSubclip,
  detectMulticamGroups,
  getAllMetadata,
  getAllTags,
  getClips,
  getGroups,
  getRelinkInfo,
  getSubclips,
  previewBatchRename,
  removeClipTags,
  removeFromGroup,
  renameClip,
  renameGroup,
  renameSubclip,
  setClipCircleTake,
  setClipColorLabel,
  setClipNotes,
  setClipRating,
  type ClipGroup,
  type ClipInfo,
  type ClipMetadata,
  type ClipRef,
  type ColorLabel,
  type MulticamGroup,
  type ProxyRelink,
  type RenameResult,
  type Subclip,
} from "../../bridge/commands";

// Tags typed into one field: separated by commas, blanks dropped (the native side trims and
// lower-cases them).
export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}

const key = (cardId: string, clipId: string) => `${cardId}\u0000${clipId}`;
const sameRef = (a: ClipRef, b: ClipRef) => a.card_id === b.card_id && a.clip_id === b.clip_id;

export interface RenamePreview {
  pattern: string;
  startNum: number;
  clipIds: string[];
  results: RenameResult[];
}

export class Catalogue extends ScreenModel {
  cardId?: string;
  clips: ClipInfo[] = [];
  clipsError?: string;
  loadingClips = false;
  allTags: string[] = [];
  selected = new Set<string>();
  focused?: string;
  relinks: ProxyRelink[] = [];
  subclips: Subclip[] = [];
  groups: ClipGroup[] = [];
  proposals: MulticamGroup[] = [];
  rename?: RenamePreview;

  private readonly marks = new Map<string, ClipMetadata>();
  // Clip lists already read, by card: renamed names live in the card state, and reading the
  // card again would list the camera's names.
  private readonly clipCache = new Map<string, ClipInfo[]>();
  constructor(private readonly b: Bridge = bridge()) {
    super();
  }

  marksOf(clipId: string): ClipMetadata | undefined {
    return this.cardId ? this.marks.get(key(this.cardId, clipId)) : undefined;
  }

  clipName(ref: ClipRef): string {
    const clip = this.clipCache.get(ref.card_id)?.find((c) => c.id === ref.clip_id);
    return clip?.name ?? ref.clip_id;
  }

  private keep(records: ClipMetadata[]): void {
    for (const r of records) this.marks.set(key(r.card_id, r.clip_id), r);
  }

  async start(): Promise<void> {
    await this.act(async () => {
      const [marks, tags, groups] = await Promise.all([getAllMetadata(this.b), getAllTags(this.b), getGroups(this.b)]);
      this.keep(marks);
      this.allTags = tags;
      this.groups = groups;
    });
  }

  // The names of the cards picked, kept for saying which one is gone once it is ejected.
  private readonly cardNames = new Map<string, string>();

  async pickCard(cardId: string, name?: string): Promise<void> {
    if (name) this.cardNames.set(cardId, name);
    this.cardId = cardId;
    this.selected = new Set();
    this.focused = undefined;
    this.rename = undefined;
    this.clipsError = undefined;
    const cached = this.clipCache.get(cardId);
    this.clips = cached ?? [];
    this.loadingClips = !cached;
    this.changed();
    if (cached) return;
    try {
      const clips = await getClips(cardId, this.b);
      this.clipCache.set(cardId, clips);
      if (this.cardId === cardId) this.clips = clips;
    } catch (reason) {
      if (this.cardId === cardId) this.clipsError = errorText(reason);
    }
    if (this.cardId === cardId) this.loadingClips = false;
    this.changed();
  }

  toggleSelected(clipId: string, on: boolean): void {
    if (on) this.selected.add(clipId);
    else this.selected.delete(clipId);
    this.changed();
  }

  selectAll(on: boolean): void {
    this.selected = on ? new Set(this.clips.map((c) => c.id)) : new Set();
    this.changed();
  }

  // The selection in the grid's order.
  selectedIds(): string[] {
    return this.clips.filter((c) => this.selected.has(c.id)).map((c) => c.id);
  }

  selectedRefs(): ClipRef[] {
    const cardId = this.cardId;
    return cardId ? this.selectedIds().map((clip_id) => ({ card_id: cardId, clip_id })) : [];
  }

  private one(change: (cardId: string) => Promise<ClipMetadata>, tags = false): Promise<boolean> {
    const cardId = this.cardId;
    if (!cardId) return Promise.resolve(false);
    return this.act(async () => {
      this.keep([await change(cardId)]);
      if (tags) this.allTags = await getAllTags(this.b);
    });
  }

  private bulk(change: (refs: ClipRef[]) => Promise<ClipMetadata[]>, tags = false): Promise<boolean> {
    const refs = this.selectedRefs();
    if (refs.length === 0) return Promise.resolve(false);
    return this.act(async () => {
      this.keep(await change(refs));
      if (tags) this.allTags = await getAllTags(this.b);
    });
  }

  setRating = (clipId: string, rating: number) => this.one((c) => setClipRating(c, clipId, rating, this.b));
  setLabel = (clipId: string, label: ColorLabel | null) =>
    this.one((c) => setClipColorLabel(c, clipId, label, this.b));
  setCircleTake = (clipId: string, flag: boolean) => this.one((c) => setClipCircleTake(c, clipId, flag, this.b));
  setNotes = (clipId: string, notes: string) => this.one((c) => setClipNotes(c, clipId, notes, this.b));
  addTags = (clipId: string, text: string) => this.one((c) => addClipTags(c, clipId, splitTags(text), this.b), true);
  removeTag = (clipId: string, tag: string) => this.one((c) => removeClipTags(c, clipId, [tag], this.b), true);

  bulkRating = (rating: number) => this.bulk((refs) => bulkSetRating(refs, rating, this.b));
  bulkLabel = (label: ColorLabel | null) => this.bulk((refs) => bulkSetColorLabel(refs, label, this.b));
  bulkCircleTake = (flag: boolean) => this.bulk((refs) => bulkSetCircleTake(refs, flag, this.b));
  bulkAddTags = (text: string) => this.bulk((refs) => bulkAddTags(refs, splitTags(text), this.b), true);
  bulkRemoveTags = (text: string) => this.bulk((refs) => bulkRemoveTags(refs, splitTags(text), this.b), true);

  // The side panel's clip: its relinks and subclips; a failed read shows nothing.
  async focus(clipId: string | undefined): Promise<void> {
    this.focused = clipId;
    this.relinks = [];
    this.subclips = [];
    this.changed();
    const cardId = this.cardId;
    if (!clipId || !cardId) return;
    const [relinks, subclips] = await Promise.all([
      getRelinkInfo(cardId, clipId, this.b).catch(() => [] as ProxyRelink[]),
      getSubclips(clipId, cardId, this.b).catch(() => [] as Subclip[]),
    ]);
    if (this.focused !== clipId || this.cardId !== cardId) return;
    this.relinks = relinks;
    this.subclips = subclips;
    this.changed();
  }

  groupSelection(name: string): Promise<boolean> {
    const refs = this.selectedRefs();
    if (refs.length === 0) return Promise.resolve(false);
    return this.act(async () => {
      this.groups = [...this.groups, await createGroup(name, refs, this.b)];
    });
  }

  removeGroup(groupId: string): Promise<boolean> {
    return this.act(async () => {
      await deleteGroup(groupId, this.b);
      this.groups = this.groups.filter((g) => g.id !== groupId);
    });
  }

  renameGroup(groupId: string, name: string): Promise<boolean> {
    return this.act(async () => {
      await renameGroup(groupId, name, this.b);
      this.groups = this.groups.map((g) => (g.id === groupId ? { ...g, name } : g));
    });
  }

  // The checked clips, or the focused one when none is checked, that the group lacks; a clip
  // is never listed twice in a group.
  addToGroup(groupId: string): Promise<boolean> {
    const group = this.groups.find((g) => g.id === groupId);
    const cardId = this.cardId;
    if (!group || !cardId) return Promise.resolve(false);
    const picked = this.selectedRefs();
    const refs = (picked.length > 0 ? picked : this.focused ? [{ card_id: cardId, clip_id: this.focused }] : [])
      .filter((r) => !group.clip_refs.some((x) => sameRef(x, r)));
    if (refs.length === 0) return Promise.resolve(false);
    return this.act(async () => {
      // Each ref is kept in the page's copy once the native side has it, also when a later one fails.
      for (const ref of refs) {
        await addToGroup(groupId, ref, this.b);
        this.groups = this.groups.map((g) => (g.id === groupId ? { ...g, clip_refs: [...g.clip_refs, ref] } : g));
      }
    });
  }

  removeFromGroup(groupId: string, ref: ClipRef): Promise<boolean> {
    return this.act(async () => {
      await removeFromGroup(groupId, ref, this.b);
      this.groups = this.groups.map((g) =>
        g.id === groupId ? { ...g, clip_refs: g.clip_refs.filter((r) => !sameRef(r, ref)) } : g);
    });
  }

  // One clip's new name, kept in the card's cached list like a batch rename's.
  renameClip(clipId: string, name: string): Promise<boolean> {
    const cardId = this.cardId;
    if (!cardId) return Promise.resolve(false);
    return this.act(async () => {
      await renameClip(cardId, clipId, name, this.b);
      const list = (this.clipCache.get(cardId) ?? this.clips).map((c) => (c.id === clipId ? { ...c, name } : c));
      this.clipCache.set(cardId, list);
      if (this.cardId === cardId) this.clips = list;
    });
  }

  // A subclip saved in the player joins the side panel when its clip is the focused one.
  subclipSaved(s: Subclip): void {
    if (s.source_card_id !== this.cardId || s.source_clip_id !== this.focused) return;
    if (!this.subclips.some((x) => x.id === s.id)) this.subclips = [...this.subclips, s];
    this.changed();
  }

  renameSubclip(subclipId: string, name: string): Promise<boolean> {
    return this.act(async () => {
      await renameSubclip(subclipId, name, this.b);
      this.subclips = this.subclips.map((s) => (s.id === subclipId ? { ...s, name } : s));
    });
  }

  deleteSubclip(subclipId: string): Promise<boolean> {
    return this.act(async () => {
      await deleteSubclip(subclipId, this.b);
      this.subclips = this.subclips.filter((s) => s.id !== subclipId);
    });
  }

  // Cards whose clips were never read have none on the native side yet: read them first,
  // which also names every member of a proposal.
  findMulticam(cardIds: string[]): Promise<boolean> {
    return this.act(async () => {
      for (const id of cardIds) {
        if (this.clipCache.has(id)) continue;
        const clips = await getClips(id, this.b).catch(() => undefined);
        if (clips) this.clipCache.set(id, clips);
      }
      this.proposals = await detectMulticamGroups(cardIds, this.b);
    });
  }

  // An accepted proposal becomes a group under its own name and clips.
  acceptProposal(index: number): Promise<boolean> {
    const p = this.proposals[index];
    if (!p) return Promise.resolve(false);
    return this.act(async () => {
      const group = await createGroup(p.name, p.clip_refs, this.b);
      this.groups = [...this.groups, group];
      this.proposals = this.proposals.filter((x) => x !== p);
    });
  }

  dismissProposal(index: number): void {
    this.proposals = this.proposals.filter((_, i) => i !== index);
    this.changed();
  }

  // The selected clips, or every clip of the card when none is selected.
  renameTargets(): string[] {
    const ids = this.selectedIds();
    return ids.length > 0 ? ids : this.clips.map((c) => c.id);
  }

  previewRename(pattern: string, startNum: number): Promise<boolean> {
    const cardId = this.cardId;
    if (!cardId) return Promise.resolve(false);
    const clipIds = this.renameTargets();
    return this.act(async () => {
      const results = await previewBatchRename(cardId, clipIds, pattern, startNum, this.b).catch((r) => this.gone(cardId, r));
      this.rename = { pattern, startNum, clipIds, results };
    });
  }

  // Applies exactly what was previewed.
  applyRename(): Promise<boolean> {
    const cardId = this.cardId;
    const preview = this.rename;
    if (!cardId || !preview) return Promise.resolve(false);
    return this.act(async () => {
      const results = await batchRenameClips(cardId, preview.clipIds, preview.pattern, preview.startNum, this.b)
        .catch((r) => this.gone(cardId, r));
      const names = new Map(results.map((r) => [r.clip_id, r.new_name]));
      const renamed = this.clips.map((c) => (names.has(c.id) ? { ...c, name: names.get(c.id) ?? c.name } : c));
      this.clipCache.set(cardId, renamed);
      if (this.cardId === cardId) this.clips = renamed;
      this.rename = undefined;
    });
  }

  // A card the native side no longer has was taken out since it was picked: said by its name.
  private gone(cardId: string, reason: unknown): never {
    if (errorText(reason) === `Not found: Card ${cardId} not found`)
      throw t("catalogue.cardNotMounted", { name: this.cardNames.get(cardId) ?? cardId });
    throw reason;
  }

  cancelRename(): void {
    this.rename = undefined;
    this.changed();
  }
}
