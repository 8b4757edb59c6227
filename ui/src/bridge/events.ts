// The native events, typed by the generated event map: a name the native side does not
// declare, or a payload read as what it is not, fails the type check.
import { bridge, type Unlisten } from "./bridge";
import type { EventMap } from "./generated/events";

export type { EventMap };

export const on = <K extends keyof EventMap>(name: K, handler: (payload: EventMap[K]) => void): Unlisten =>
  bridge().listen<EventMap[K]>(name, handler);
