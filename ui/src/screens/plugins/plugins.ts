// Card-format plug-ins: the loaded ones (name, version, author, formats) with Reload, the
// marketplace's updates, each with its Install, and the install of a pasted registry entry. A library changing in
// the plug-ins folder is announced with an invitation to reload. Plug-in texts are shown as
// text, never as markup.
import { errorText } from "../../bridge/bridge";
import {
  checkPluginUpdates,
  getPluginRegistry,
  getPlugins,
  installPlugin,
  reloadPlugins,
  type PluginInfo,
  type PluginUpdateInfo,
} from "../../bridge/commands";
import { on } from "../../bridge/events";
import { Drafts, h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { offeredEntry, readPastedEntry } from "./entry";

function button(id: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function table(id: string, heads: MessageKey[], rows: HTMLElement[], emptyId: string, emptyKey: MessageKey): HTMLElement {
  if (rows.length === 0) return h("p", { class: "empty", id: emptyId }, t(emptyKey));
  return h(
    "table",
    { class: "grid", id },
    h("thead", {}, h("tr", {}, ...heads.map((k) => h("th", {}, t(k))))),
    h("tbody", {}, ...rows),
  );
}

export const pluginsScreen: Screen = {
  mount() {
    let plugins: PluginInfo[] | undefined;
    let updates: PluginUpdateInfo[] | undefined;
    let error: string | undefined;
    let reloaded: string[] | undefined;
    let checking = false;
    let installing = false;
    let installResult: { ok: boolean; text: string } | undefined;
    // The update being installed from the list, and what the last such install answered.
    let installingUpdate: PluginUpdateInfo | undefined;
    let updateResult: { ok: boolean; text: string } | undefined;
    // Paths announced by the folder watcher since the last reload.
    const changed: { kind: "changed" | "removed"; path: string }[] = [];

    const errorLine = h("p", { class: "error", id: "plugins-error" });
    const notice = h("div", { class: "notice", id: "plugins-notice" });
    const listBody = h("div", { class: "section-body", id: "plugins-list" });
    const updatesBody = h("div", { class: "section-body", id: "plugins-updates" });
    const installResultLine = h("p", { id: "plugins-install-result" });
    // Built once and kept as a draft: a redraw never takes away what is being pasted.
    const drafts = new Drafts();
    const entryInput = drafts.keep(h("textarea", { id: "plugins-entry", rows: "6", spellcheck: "false",
      placeholder: t("plugins.install.placeholder") }));
    const installButton = button("plugins-install", "plugins.install.button", () => void install());

    async function loadPlugins(): Promise<void> {
      try {
        plugins = await getPlugins();
      } catch (reason) {
        console.error("Failed to list plug-ins:", reason);
        error = errorText(reason);
      }
      draw();
    }

    async function reload(): Promise<void> {
      try {
        reloaded = await reloadPlugins();
        changed.length = 0;
        error = undefined;
      } catch (reason) {
        error = errorText(reason);
      }
      await loadPlugins();
    }

    async function check(): Promise<void> {
      checking = true;
      draw();
      try {
        updates = await checkPluginUpdates();
        error = undefined;
      } catch (reason) {
        error = errorText(reason);
      }
      checking = false;
      draw();
    }

    async function install(): Promise<void> {
      const pasted = readPastedEntry(entryInput.value);
      if (!pasted.ok) {
        installResult = { ok: false, text: pasted.reason === "missing"
          ? t("plugins.install.missing", { member: t(`plugins.entry.${pasted.member}`) })
          : t(`plugins.install.${pasted.reason}`) };
        draw();
        return;
      }
      installing = true;
      installResult = undefined;
      draw();
      try {
        const installed = await installPlugin(pasted.entry);
        const lines = [t("plugins.install.done", { path: installed.path })];
        if (installed.other_files.length > 0)
          lines.push(t("plugins.install.other_files", { files: installed.other_files.join(", ") }));
        installResult = { ok: true, text: lines.join(" ") };
        entryInput.value = "";
        drafts.clear(entryInput.id);
      } catch (reason) {
        installResult = { ok: false, text: errorText(reason) };
      }
      installing = false;
      await loadPlugins();
    }

    // The update report carries no signature: the install takes the marketplace's own entry.
    async function installUpdate(u: PluginUpdateInfo): Promise<void> {
      installingUpdate = u;
      updateResult = undefined;
      draw();
      const done = { name: u.name, version: u.available_version };
      try {
        const entry = offeredEntry(await getPluginRegistry(), u);
        if (!entry) {
          updateResult = { ok: false, text: t("plugins.updates.gone", done) };
        } else {
          const installed = await installPlugin(entry);
          const lines = [t("plugins.updates.installed", { ...done, path: installed.path })];
          if (installed.other_files.length > 0)
            lines.push(t("plugins.install.other_files", { files: installed.other_files.join(", ") }));
          updateResult = { ok: true, text: lines.join(" ") };
        }
      } catch (reason) {
        updateResult = { ok: false, text: errorText(reason) };
      }
      installingUpdate = undefined;
      await loadPlugins();
      if (updateResult.ok) await check();
    }

    function drawList(): void {
      if (!plugins) {
        replaceChildren(listBody, h("p", { class: "loading" }, t("common.loading")));
        return;
      }
      const rows = plugins.map((p) =>
        h(
          "tr",
          { "data-plugin-name": p.name },
          h("td", { class: "plugin-name" }, p.name),
          h("td", { class: "plugin-version" }, p.version),
          h("td", { class: "plugin-author" }, p.author),
          h("td", { class: "plugin-formats" }, p.formats.join(", ")),
        ),
      );
      replaceChildren(
        listBody,
        table("plugins-table", ["plugins.column.name", "plugins.column.version", "plugins.column.author",
          "plugins.column.formats"], rows, "plugins-empty", "plugins.none"),
        reloaded ? h("p", { class: "ok", id: "plugins-reloaded" },
          t("plugins.reloaded", { count: String(reloaded.length) })) : null,
      );
    }

    function drawUpdates(): void {
      const rows = (updates ?? []).map((u) => {
        const install = h("button", { type: "button", class: "plugins-update-install" },
          t(installingUpdate === u ? "plugins.updates.installing" : "plugins.updates.install"));
        install.addEventListener("click", () => void installUpdate(u));
        install.disabled = installingUpdate !== undefined;
        return h(
          "tr",
          { "data-plugin-name": u.name, "data-version": u.available_version },
          h("td", {}, u.name),
          h("td", {}, u.installed_version),
          h("td", {}, u.available_version),
          h("td", {}, u.channel),
          h("td", { class: "actions" }, install),
        );
      });
      replaceChildren(
        updatesBody,
        button("plugins-check", "plugins.updates.check", () => void check()),
        checking ? h("p", { class: "loading", id: "plugins-checking" }, t("plugins.updates.checking")) : null,
        updates && !checking
          ? table("plugins-updates-table", ["plugins.column.name", "plugins.column.installed",
            "plugins.column.available", "plugins.column.channel", "plugins.column.action"], rows, "plugins-updates-empty",
          "plugins.updates.none")
          : null,
        updateResult ? h("p", { class: updateResult.ok ? "ok" : "error", id: "plugins-update-result" }, updateResult.text)
          : null,
      );
    }

    function drawNotice(): void {
      notice.hidden = changed.length === 0;
      replaceChildren(
        notice,
        ...changed.map((c) => h("p", { class: `plugin-${c.kind}` },
          t(c.kind === "changed" ? "plugins.notice.changed" : "plugins.notice.removed", { path: c.path }))),
        changed.length ? button("plugins-notice-reload", "plugins.reload", () => void reload()) : null,
      );
    }

    function draw(): void {
      errorLine.textContent = error ?? "";
      errorLine.hidden = !error;
      drawNotice();
      drawList();
      drawUpdates();
      installButton.disabled = installing;
      installResultLine.textContent = installResult?.text ?? "";
      installResultLine.className = installResult ? (installResult.ok ? "ok" : "error") : "";
      installResultLine.hidden = !installResult;
    }

    const panel = (titleKey: MessageKey, ...body: HTMLElement[]) =>
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t(titleKey))), ...body);
    const element = h(
      "div",
      { class: "screen plugins-screen", id: "plugins-screen" },
      errorLine,
      notice,
      panel("plugins.loaded", h("div", { class: "actions" }, button("plugins-reload", "plugins.reload", () => void reload())),
        listBody),
      panel("plugins.updates", updatesBody),
      panel("plugins.install", h("p", { class: "hint" }, t("plugins.install.hint")), entryInput,
        h("div", { class: "actions" }, installButton), installResultLine),
    );
    const announce = (kind: "changed" | "removed") => (path: string) => {
      if (!changed.some((c) => c.kind === kind && c.path === path)) changed.push({ kind, path });
      drawNotice();
    };
    const offChanged = on("plugin-changed", announce("changed"));
    const offRemoved = on("plugin-removed", announce("removed"));
    draw();
    void loadPlugins();
    return {
      element,
      dispose: () => {
        offChanged();
        offRemoved();
      },
    };
  },
};
