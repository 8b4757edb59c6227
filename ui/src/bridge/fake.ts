// For tests: a stand-in for window.__HOLVEX__ that answers from a table, records calls and
// emits events to its listeners. A command not in the table gets `unlisted`.
import type { NativeBridge } from "./bridge";

type Answer = { ok?: unknown; err?: unknown };

export function fakeNative(answers: Record<string, Answer>, unlisted?: Answer) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const native: NativeBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const a = answers[cmd] ?? unlisted ?? { err: `Command ${cmd} not found` };
      return "err" in a ? Promise.reject(a.err) : Promise.resolve(a.ok);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { native, calls, emit, listeners };
}
