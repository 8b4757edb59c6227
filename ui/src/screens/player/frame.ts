// The frame on screen, fetched from the player's frame scheme.
import { frameSrc } from "../../bridge/shell";

export interface Frame {
  width: number;
  height: number;
  transfer: string;
  pixels: Uint8Array<ArrayBuffer>;  // width × height RGBA pixels, top row first
}

export type ToneMap = "none" | "pq" | "hlg";

// PQ and HLG pictures are tone-mapped for the screen; everything else is shown as it is.
export function toneMapFor(transfer: string): ToneMap {
  if (transfer === "Pq") return "pq";
  if (transfer === "Hlg") return "hlg";
  return "none";
}

// A 200 answer with a size above zero and all its pixels is a frame; anything else (204
// while there is none) leaves the last picture in place.
export function parseFrame(status: number, header: (name: string) => string | null, body: ArrayBuffer): Frame | null {
  if (status !== 200) return null;
  const width = Number.parseInt(header("X-Frame-Width") ?? "", 10);
  const height = Number.parseInt(header("X-Frame-Height") ?? "", 10);
  if (!(width > 0) || !(height > 0)) return null;
  if (body.byteLength < width * height * 4) return null;
  return { width, height, transfer: header("X-Frame-Transfer") ?? "", pixels: new Uint8Array(body, 0, width * height * 4) };
}

type Fetcher = (url: string) => Promise<Pick<Response, "status" | "headers" | "arrayBuffer">>;

// Failed fetches count as no new frame.
export async function fetchFrame(fetcher: Fetcher = (url) => fetch(url, { cache: "no-store" })): Promise<Frame | null> {
  try {
    const r = await fetcher(frameSrc());
    return parseFrame(r.status, (n) => r.headers.get(n), await r.arrayBuffer());
  } catch {
    return null;
  }
}
