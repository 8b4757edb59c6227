// Records and typed calls of the native commands the screens use.
import { bridge, type Bridge } from "./bridge";

export type LaunchMode =
  | "normal"
  | "windows_elevated"
  | "windows_limited_uac_declined"
  | "windows_limited_elevation_failed";

export interface RuntimeCapabilities {
  removable_media_enabled?: boolean;
  admin_required_at_launch: boolean;
  launch_mode: LaunchMode;
}

export interface BusyState {
  active_offloads: number;
}

export interface DriveInfo {
  mount_point?: string;
  name?: string;
  [field: string]: unknown;
}

export const getRuntimeCapabilities = (b: Bridge = bridge()) => b.invoke<RuntimeCapabilities>("get_runtime_capabilities");
export const getBusyState = (b: Bridge = bridge()) => b.invoke<BusyState>("get_busy_state");
export const getDrives = (b: Bridge = bridge()) => b.invoke<DriveInfo[]>("get_drives");

// A record without the field counts as enabled.
export function removableMediaEnabled(caps: RuntimeCapabilities): boolean {
  return caps.removable_media_enabled !== false;
}

// Why card work is disabled, by launch mode.
export function disabledMessage(mode: LaunchMode | string): string {
  switch (mode) {
    case "windows_limited_uac_declined":
      return "Card ingest is disabled because the Windows administrator prompt was declined at launch.";
    case "windows_limited_elevation_failed":
      return "Card ingest is disabled because Holvex could not relaunch with Windows administrator rights.";
    default:
      return "Card ingest is disabled because Windows administrator rights are required at launch.";
  }
}

// A failed busy-state call counts as no offload running.
export async function activeOffloads(b: Bridge = bridge()): Promise<number> {
  try {
    return (await getBusyState(b)).active_offloads ?? 0;
  } catch {
    return 0;
  }
}
