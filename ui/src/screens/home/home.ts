// First screen: what the native side reports about this process and the drives it sees.
import {
  disabledMessage,
  getBusyState,
  getDrives,
  getRuntimeCapabilities,
  removableMediaEnabled,
  type CardDrive,
  type RuntimeCapabilities,
} from "../../bridge/commands";
import { on } from "../../bridge/events";
import { h } from "../../components/dom";
import { asyncSection } from "../../components/section";
import { isMessageKey, t } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { driveRowText } from "./drives";

function yesNo(value: boolean): string {
  return value ? t("common.yes") : t("common.no");
}

// The record keeps its own words for the launch facts; the screen says what they mean here.
function launchModeText(mode: string): string {
  const key = `home.capabilities.mode.${mode}`;
  return isMessageKey(key) ? t(key) : mode;
}

function capabilitiesView(caps: RuntimeCapabilities): Node {
  const row = (key: string, label: string, value: string) =>
    h("div", { class: "row", "data-field": key }, h("dt", {}, label), h("dd", {}, value));
  return h(
    "dl",
    { class: "facts", "data-json": JSON.stringify(caps) },
    row("removable_media_enabled", t("home.capabilities.removable"), yesNo(removableMediaEnabled(caps))),
    row("admin_required_at_launch", t("home.capabilities.admin"), yesNo(caps.admin_required_at_launch)),
    row("launch_mode", t("home.capabilities.mode"), launchModeText(caps.launch_mode)),
  );
}

function drivesView(drives: CardDrive[]): Node {
  if (drives.length === 0) return h("p", { class: "empty" }, t("home.drives.none"));
  return h(
    "ul",
    { class: "drives" },
    ...drives.map((d) =>
      h(
        "li",
        d.not_answering_ms === undefined
          ? { "data-mount-point": d.mount_point }
          : { class: "warning not-answering", "data-mount-point": d.mount_point },
        driveRowText(d) || JSON.stringify(d),
      ),
    ),
  );
}

export const homeScreen: Screen = {
  mount() {
    let caps: Promise<RuntimeCapabilities> | undefined;
    const capabilities = () => (caps ??= getRuntimeCapabilities());

    const capsSection = asyncSection("runtime-capabilities", t("home.capabilities"), async () =>
      capabilitiesView(await capabilities()),
    );
    const busySection = asyncSection("busy-state", t("home.busy"), async () => {
      const busy = await getBusyState();
      const text = busy.active_offloads > 0 ? t("home.busy.active", { count: busy.active_offloads }) : t("home.busy.idle");
      return h("p", { "data-active-offloads": String(busy.active_offloads) }, text);
    });
    const drivesSection = asyncSection(
      "drives",
      t("home.drives"),
      async () => {
        const c = await capabilities();
        if (!removableMediaEnabled(c)) return h("p", { class: "notice" }, disabledMessage(c.launch_mode));
        return drivesView(await getDrives());
      },
      (error) => t("home.drives.error", { error }),
    );

    void capsSection.reload();
    void busySection.reload();
    void drivesSection.reload();

    // A drive that comes, goes, stops or starts answering is shown as it is now.
    const offs = [
      on("drive-mounted", () => void drivesSection.reload()),
      on("drive-unmounted", () => void drivesSection.reload()),
      on("card-identified", () => void drivesSection.reload()),
    ];

    const element = h("div", { class: "screen home" }, capsSection.element, busySection.element, drivesSection.element);
    return { element, dispose: () => offs.forEach((off) => off()) };
  },
};
