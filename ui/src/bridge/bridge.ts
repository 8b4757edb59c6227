// Typed wrapper over the native bridge that the shell injects as window.__HOLVEX__.
// Native failures arrive as plain message strings; every rejection here is a string too.
import { t } from "../i18n/i18n";

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

declare global {
  interface Window {
    __HOLVEX__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = "The native bridge is not available in this page";

// The text shown for a failure value: a string that is not blank unchanged; an Error's
// message; an object's one member when that member is a non-empty string (a card status
// in error, {"Error":"…"}); an object's text member `message`; otherwise the caller's
// fallback, in the interface language.
export function errorText(reason: unknown, fallback: string = t("common.unknownError")): string {
  if (typeof reason === "string") return reason.trim() === "" ? fallback : reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null && !Array.isArray(reason)) {
    const values = Object.values(reason);
    if (values.length === 1 && typeof values[0] === "string" && values[0] !== "") return values[0];
    const message: unknown = (reason as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return fallback;
}

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten;
}

export function createBridge(native: NativeBridge | undefined): Bridge {
  return {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      if (!native) throw BRIDGE_MISSING;
      try {
        return (await native.invoke(cmd, args)) as T;
      } catch (reason) {
        throw errorText(reason);
      }
    },
    listen<T>(event: string, handler: EventHandler<T>): Unlisten {
      if (!native) return () => {};
      let active = true;
      const off = native.listen(event, (payload) => {
        if (active) handler(payload as T);
      });
      return () => {
        if (!active) return;
        active = false;
        off();
      };
    },
  };
}

let current: Bridge | undefined;

// The bridge of this page (created on first use).
export function bridge(): Bridge {
  if (!current) current = createBridge(typeof window === "undefined" ? undefined : window.__HOLVEX__);
  return current;
}

export const invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => bridge().invoke<T>(cmd, args);
export const listen = <T = unknown>(event: string, handler: EventHandler<T>) => bridge().listen<T>(event, handler);
