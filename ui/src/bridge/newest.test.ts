import { describe, expect, it } from "vitest";
import { newestOnly, STALE } from "./newest";

// A read whose answer the test releases when it likes.
function gated<T>() {
  const pending: Array<{ resolve: (v: T) => void; reject: (e: unknown) => void }> = [];
  const read = () => new Promise<T>((resolve, reject) => pending.push({ resolve, reject }));
  return { read, pending };
}

describe("newestOnly", () => {
  it("keeps only the answer of the read begun last, whatever order they come back in", async () => {
    const g = gated<string>();
    const read = newestOnly(g.read);
    const older = read();
    const newer = read();
    g.pending[1].resolve("completed");
    g.pending[0].resolve("running");
    expect(await newer).toBe("completed");
    expect(await older).toBe(STALE);
  });

  it("drops an older read's failure and passes on the newest one's", async () => {
    const g = gated<string>();
    const read = newestOnly(g.read);
    const older = read();
    const newer = read();
    g.pending[0].reject("gone");
    g.pending[1].reject("refused");
    expect(await older).toBe(STALE);
    await expect(newer).rejects.toBe("refused");
  });

  it("a single read answers as it is", async () => {
    const read = newestOnly(async (n: number) => n * 2);
    expect(await read(21)).toBe(42);
  });
});
