import { describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { fakeNative } from "../../bridge/fake";
import type { ClipInfo, ClipMetadata } from "../../bridge/commands";
import { Catalogue, splitTags } from "./catalogue";

const clip = (id: string, name: string): ClipInfo => ({
  id,
  name,
  file_path: `/cards/A001/XDROOT/Clip/${name}01.MXF`,
  duration_frames: 250,
  timecode_in: { hours: 1, minutes: 0, seconds: 0, frames: 0, fps: 25 },
  codec: null,
  resolution: null,
  fps: 25,
  file_size_bytes: 5,
  audio_channels: null,
  thumbnail_path: null,
  color_info: null,
  created_at: null,
  extended_metadata: null,
});

const marks = (clip_id: string, patch: Partial<ClipMetadata> = {}): ClipMetadata => ({
  card_id: "A",
  clip_id,
  rating: 0,
  color_label: null,
  tags: [],
  notes: "",
  circle_take: false,
  updated_at: "2024-05-01T10:00:00Z",
  ...patch,
});

const CLIPS = [clip("c1", "C0001"), clip("c2", "C0002"), clip("c3", "C0003")];

async function opened(answers: Record<string, { ok?: unknown; err?: unknown }> = {}) {
  const f = fakeNative({
    get_all_metadata: { ok: [marks("c2", { rating: 2 })] },
    get_all_tags: { ok: [] },
    get_groups: { ok: [] },
    get_clips: { ok: CLIPS },
    ...answers,
  });
  const cat = new Catalogue(createBridge(f.native));
  await cat.start();
  await cat.pickCard("A");
  return { f, cat };
}

const argsOf = (f: ReturnType<typeof fakeNative>, cmd: string) => f.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("clip catalogue", () => {
  it.each([
    ["night, B-Roll ,, ", ["night", "B-Roll"]],
    ["", []],
    [" , ", []],
  ])("splits %j into tags", (text, tags) => expect(splitTags(text)).toEqual(tags));

  it("shows the stored marks and keeps what a change answers", async () => {
    const { f, cat } = await opened({ set_clip_rating: { ok: marks("c1", { rating: 4 }) } });
    expect(cat.marksOf("c2")?.rating).toBe(2);
    expect(await cat.setRating("c1", 4)).toBe(true);
    expect(argsOf(f, "set_clip_rating")).toEqual([{ cardId: "A", clipId: "c1", rating: 4 }]);
    expect(cat.marksOf("c1")?.rating).toBe(4);
  });

  it("sends bulk changes for the checked clips in grid order, and shows a refusal", async () => {
    const { f, cat } = await opened({
      bulk_add_tags: { ok: [marks("c1", { tags: ["night"] }), marks("c3", { tags: ["night"] })] },
      get_all_tags: { ok: ["night"] },
      bulk_set_rating: { err: "Database error: disk full" },
    });
    cat.toggleSelected("c3", true);
    cat.toggleSelected("c1", true);
    expect(await cat.bulkAddTags("Night")).toBe(true);
    expect(argsOf(f, "bulk_add_tags")).toEqual([
      { clipRefs: [{ card_id: "A", clip_id: "c1" }, { card_id: "A", clip_id: "c3" }], tags: ["Night"] },
    ]);
    expect(cat.marksOf("c3")?.tags).toEqual(["night"]);
    expect(cat.allTags).toEqual(["night"]);

    expect(await cat.bulkRating(5)).toBe(false);
    expect(cat.error).toBe("Database error: disk full");
    expect(cat.marksOf("c1")?.rating).toBe(0);
  });

  it("lists the focused clip's relinks and subclips of its own card; nothing on a failed read", async () => {
    const relink = { id: "r", source_filename: "C000101.MXF", output_filename: "C0001_proxy.mp4" };
    const { f, cat } = await opened({ get_relink_info: { ok: [relink] }, get_subclips: { err: "Database error: x" } });
    await cat.focus("c1");
    expect(argsOf(f, "get_subclips")).toEqual([{ sourceClipId: "c1", sourceCardId: "A" }]);
    expect(cat.relinks).toEqual([relink]);
    expect(cat.subclips).toEqual([]);
    expect(cat.error).toBeUndefined();
  });

  it("turns an accepted proposal into a group and drops a dismissed one", async () => {
    const proposal = (name: string) => ({
      name,
      clip_refs: [{ card_id: "A", clip_id: "c1" }, { card_id: "B", clip_id: "c1" }],
      overlap_seconds: 5,
    });
    const group = { id: "g", name: "Group 1", clip_refs: proposal("Group 1").clip_refs, created_at: "t" };
    const { f, cat } = await opened({
      detect_multicam_groups: { ok: [proposal("Group 1"), proposal("Group 2")] },
      create_group: { ok: group },
    });
    await cat.findMulticam(["A", "B"]);
    expect(argsOf(f, "get_clips")).toEqual([{ cardId: "A" }, { cardId: "B" }]);  // B is read before the search
    expect(argsOf(f, "detect_multicam_groups")).toEqual([{ cardIds: ["A", "B"] }]);
    expect(cat.clipName({ card_id: "B", clip_id: "c1" })).toBe("C0001");
    expect(await cat.acceptProposal(0)).toBe(true);
    expect(argsOf(f, "create_group")).toEqual([{ name: "Group 1", clipRefs: proposal("Group 1").clip_refs }]);
    expect(cat.groups).toEqual([group]);
    expect(cat.proposals.map((p) => p.name)).toEqual(["Group 2"]);
    cat.dismissProposal(0);
    expect(cat.proposals).toEqual([]);
  });

  it("previews a rename, then applies exactly the preview", async () => {
    const results = [
      { clip_id: "c1", old_name: "C0001", new_name: "Shot_007" },
      { clip_id: "c2", old_name: "C0002", new_name: "Shot_008" },
      { clip_id: "c3", old_name: "C0003", new_name: "Shot_009" },
    ];
    const { f, cat } = await opened({ preview_batch_rename: { ok: results }, batch_rename_clips: { ok: results } });
    await cat.previewRename("Shot_{n:03}", 7);
    expect(cat.rename?.results).toEqual(results);
    cat.toggleSelected("c2", true);  // changed after the preview: the preview still holds
    await cat.applyRename();
    const sent = { cardId: "A", clipIds: ["c1", "c2", "c3"], pattern: "Shot_{n:03}", startNum: 7 };
    expect(argsOf(f, "preview_batch_rename")).toEqual([sent]);
    expect(argsOf(f, "batch_rename_clips")).toEqual([sent]);
    expect(cat.clips.map((c) => c.name)).toEqual(["Shot_007", "Shot_008", "Shot_009"]);
    expect(cat.rename).toBeUndefined();
    // The renamed list is kept: picking the card again does not read the card again.
    await cat.pickCard("A");
    expect(cat.clips.map((c) => c.name)).toEqual(["Shot_007", "Shot_008", "Shot_009"]);
    expect(argsOf(f, "get_clips")).toHaveLength(1);
  });

  it("says a card taken out since it was picked is no longer mounted, by its name", async () => {
    const gone = { err: "Not found: Card A not found" };
    const { cat } = await opened({ preview_batch_rename: gone });
    await cat.pickCard("A", "A001");
    expect(await cat.previewRename("Shot_{n:03}", 1)).toBe(false);
    expect(cat.error).toBe("Card A001 is no longer mounted: insert it again to rename its clips.");
    const other = await opened({ preview_batch_rename: { err: "Batch rename error: bad pattern" } });
    expect(await other.cat.previewRename("{", 1)).toBe(false);
    expect(other.cat.error).toBe("Batch rename error: bad pattern");
  });

  it("renames, fills and empties a group, adding only what the group lacks", async () => {
    const g = { id: "g", name: "Take 1", clip_refs: [{ card_id: "A", clip_id: "c1" }], created_at: "t" };
    const { f, cat } = await opened({ get_groups: { ok: [g] }, rename_group: { ok: null }, add_to_group: { ok: null },
      remove_from_group: { ok: null } });
    expect(await cat.renameGroup("g", "Scene 4")).toBe(true);
    expect(argsOf(f, "rename_group")).toEqual([{ groupId: "g", newName: "Scene 4" }]);

    cat.toggleSelected("c1", true);
    cat.toggleSelected("c3", true);
    expect(await cat.addToGroup("g")).toBe(true);
    expect(argsOf(f, "add_to_group")).toEqual([{ groupId: "g", clipRef: { card_id: "A", clip_id: "c3" } }]);

    cat.selectAll(false);
    await cat.focus("c2"); // nothing checked: the side panel's clip
    await cat.addToGroup("g");
    expect(await cat.removeFromGroup("g", { card_id: "A", clip_id: "c1" })).toBe(true);
    expect(argsOf(f, "remove_from_group")).toEqual([{ groupId: "g", clipRef: { card_id: "A", clip_id: "c1" } }]);
    expect(cat.groups).toEqual([{ ...g, name: "Scene 4", clip_refs: [{ card_id: "A", clip_id: "c3" }, { card_id: "A", clip_id: "c2" }] }]);
  });

  it("keeps the page's group as the native side has it when an add fails part way", async () => {
    const g = { id: "g", name: "G", clip_refs: [], created_at: "t" };
    const { f, cat } = await opened({ get_groups: { ok: [g] }, add_to_group: { ok: null } });
    let n = 0;
    const invoke = f.native.invoke;
    f.native.invoke = (cmd, args) => (cmd === "add_to_group" && ++n === 2 ? Promise.reject("Not found: Group g not found") : invoke(cmd, args));
    cat.selectAll(true);
    expect(await cat.addToGroup("g")).toBe(false);
    expect(cat.error).toBe("Not found: Group g not found");
    expect(cat.groups[0].clip_refs).toEqual([{ card_id: "A", clip_id: "c1" }]);
  });

  it("renames one clip and keeps the name when the card is picked again", async () => {
    const { f, cat } = await opened({ rename_clip: { ok: "C0002" } });
    expect(await cat.renameClip("c2", "Hero wide")).toBe(true);
    expect(argsOf(f, "rename_clip")).toEqual([{ cardId: "A", clipId: "c2", newName: "Hero wide" }]);
    await cat.pickCard("A");
    expect(cat.clips.map((c) => c.name)).toEqual(["C0001", "Hero wide", "C0003"]);
    expect(cat.clipName({ card_id: "A", clip_id: "c2" })).toBe("Hero wide");
  });

  it("lists a subclip saved in the player for the focused clip, renames and deletes it", async () => {
    const sub = (id: string, clipId: string) => ({ id, source_clip_id: clipId, source_card_id: "A", name: id, mark_in: 10,
      mark_out: 20, created_at: "2026-12-19T09:00:00Z" });
    const { f, cat } = await opened({ get_subclips: { ok: [] }, rename_subclip: { ok: null }, delete_subclip: { err: "Not found: Subclip s1 not found" } });
    await cat.focus("c1");
    cat.subclipSaved(sub("s0", "c2")); // another clip's
    cat.subclipSaved(sub("s1", "c1"));
    cat.subclipSaved(sub("s1", "c1"));
    expect(cat.subclips.map((s) => s.id)).toEqual(["s1"]);
    expect(await cat.renameSubclip("s1", "Laugh")).toBe(true);
    expect(argsOf(f, "rename_subclip")).toEqual([{ subclipId: "s1", newName: "Laugh" }]);
    expect(cat.subclips[0].name).toBe("Laugh");
    expect(await cat.deleteSubclip("s1")).toBe(false); // a refusal keeps it listed
    expect(cat.subclips.map((s) => s.id)).toEqual(["s1"]);
    expect(cat.error).toBe("Not found: Subclip s1 not found");
  });
});
