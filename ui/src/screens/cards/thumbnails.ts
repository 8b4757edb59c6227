// Clip pictures in the clip table: made for every clip that has none, shown once ready.
import type { Bridge } from "../../bridge/bridge";
import { generateThumbnail, type ClipInfo } from "../../bridge/commands";

export function clipsWithoutThumbnail(clips: readonly ClipInfo[]): ClipInfo[] {
  return clips.filter((c) => !c.thumbnail_path);
}

// The clips with `clipId`'s picture set; the same list when no clip has that id.
export function withThumbnail(clips: readonly ClipInfo[], clipId: string, path: string): ClipInfo[] {
  if (!clips.some((c) => c.id === clipId)) return [...clips];
  return clips.map((c) => (c.id === clipId ? { ...c, thumbnail_path: path } : c));
}

// Asks for every missing picture at once; a clip whose picture cannot be made keeps none.
export function requestThumbnails(cardId: string, clips: readonly ClipInfo[], b?: Bridge): Promise<void> {
  return Promise.all(
    clipsWithoutThumbnail(clips).map((c) => generateThumbnail(cardId, c.id, b).catch(() => null)),
  ).then(() => undefined);
}
