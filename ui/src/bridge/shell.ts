// The shell's own operations ("plugin:" names), the thumbnails and the player's frame schemes.
import { bridge, type Bridge } from "./bridge";
import { activeOffloads } from "./commands";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// null when the user cancelled; a list when `multiple` was asked for.
export function openDialog(options: OpenDialogOptions = {}, b: Bridge = bridge()): Promise<string | string[] | null> {
  return b.invoke<string | string[] | null>("plugin:dialog|open", { options });
}

// The user's Downloads folder, or the home folder when there is none.
export function downloadDir(b: Bridge = bridge()): Promise<string> {
  return b.invoke<string>("plugin:path|download_dir");
}

export const RESTART_REFUSED = "An offload is running. Restart when it has finished.";
export const UPDATE_REFUSED = "An offload is running. Install the update when it has finished.";

// Restarting or installing an update would stop a running offload: both are refused then.
export async function restartApp(b: Bridge = bridge()): Promise<void> {
  if ((await activeOffloads(b)) > 0) throw RESTART_REFUSED;
  await b.invoke("plugin:process|restart");
}

export function checkForUpdate(b: Bridge = bridge()): Promise<unknown> {
  return b.invoke("plugin:updater|check");
}

export async function downloadAndInstallUpdate(b: Bridge = bridge()): Promise<unknown> {
  if ((await activeOffloads(b)) > 0) throw UPDATE_REFUSED;
  return b.invoke("plugin:updater|download_and_install");
}

// URL of a file in the thumbnails folder, for <img src>.
export function thumbnailSrc(absolutePath: string): string {
  const path = absolutePath.split("/").map(encodeURIComponent).join("/");
  return `holvex-asset://localhost${path.startsWith("/") ? "" : "/"}${path}`;
}

// URL of the player's frame on screen.
export function frameSrc(): string {
  return "holvex-frame://localhost/current";
}

// The application's version as the shell reports it.
export function appVersion(b: Bridge = bridge()): Promise<string> {
  return b.invoke<string>("plugin:app|version");
}
