// Typed wrapper over the native bridge that the shell injects as window.__HOLVEX__.
// Native failures arrive as plain message strings; every rejection here is a string too.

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

export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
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
