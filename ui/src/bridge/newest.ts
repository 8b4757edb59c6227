// Reads that may answer out of order (commands run side by side in the native pool): only the
// answer of the read begun last counts, so an older list never replaces a newer one.
export const STALE: unique symbol = Symbol("stale");

export function newestOnly<A extends unknown[], T>(read: (...args: A) => Promise<T>):
  (...args: A) => Promise<T | typeof STALE> {
  let started = 0;
  return async (...args: A) => {
    const mine = ++started;
    try {
      const value = await read(...args);
      return mine === started ? value : STALE;
    } catch (reason) {
      if (mine !== started) return STALE;
      throw reason;
    }
  };
}
