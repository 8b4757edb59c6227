// Integrations: the connectors this station can use (built in and from integration
// libraries), and a panel that validates a connector's configuration, checks its health and
// runs one action, each reply shown as text.
import { errorText } from "../../bridge/bridge";
import {
  executeIntegrationAction,
  listIntegrationCapabilities,
  runIntegrationHealthCheck,
  validateIntegrationConnector,
  type IntegrationCapability,
} from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { emptyDraft, pickCapability, replyText, runSummary, type IntegrationDraft } from "./model";

interface Outcome {
  ok: boolean;
  title: string;
  lines: string[];
  reply?: string;
}

type Slot = "validate" | "health" | "run";

function button(id: string, cls: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id, class: cls }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

export const integrationsScreen: Screen = {
  mount() {
    let caps: IntegrationCapability[] | undefined;
    let listError: string | undefined;
    let draft: IntegrationDraft = emptyDraft();
    const outcomes: Partial<Record<Slot, Outcome>> = {};
    let busy: Slot | undefined;

    const listBody = h("div", { class: "section-body", id: "integrations-capabilities" });
    const outcomeBody = h("div", { class: "section-body", id: "integrations-outcomes" });

    // The inputs are built once and only written when a capability is picked, so a redraw
    // never drops what is being typed.
    const keyInput = h("input", { type: "text", id: "integration-key", autocomplete: "off", spellcheck: "false" });
    const configInput = h("textarea", { id: "integration-config", rows: "5", spellcheck: "false" });
    const actionInput = h("input", { type: "text", id: "integration-action", autocomplete: "off", spellcheck: "false" });
    const payloadInput = h("textarea", { id: "integration-payload", rows: "6", spellcheck: "false" });
    const bind = (el: HTMLInputElement | HTMLTextAreaElement, set: (v: string) => void) =>
      el.addEventListener("input", () => set(el.value));
    bind(keyInput, (v) => (draft = { ...draft, key: v }));
    bind(configInput, (v) => (draft = { ...draft, config: v }));
    bind(actionInput, (v) => (draft = { ...draft, action: v }));
    bind(payloadInput, (v) => (draft = { ...draft, payload: v }));
    function fillInputs(): void {
      keyInput.value = draft.key;
      configInput.value = draft.config;
      actionInput.value = draft.action;
      payloadInput.value = draft.payload;
    }

    const validateButton = button("integration-validate", "", "integrations.validate", () => void act("validate"));
    const healthButton = button("integration-health", "", "integrations.health", () => void act("health"));
    const runButton = button("integration-run", "primary", "integrations.run", () => void act("run"));

    async function load(): Promise<void> {
      try {
        caps = await listIntegrationCapabilities();
        listError = undefined;
      } catch (reason) {
        listError = errorText(reason);
      }
      drawList();
    }

    async function act(slot: Slot): Promise<void> {
      if (busy) return;
      busy = slot;
      drawOutcomes();
      const key = draft.key;
      let o: Outcome;
      try {
        if (slot === "validate") {
          const r = await validateIntegrationConnector({ connectorKey: key, configJson: draft.config });
          o = { ok: r.valid, title: t(r.valid ? "integrations.valid" : "integrations.invalid"), lines: r.errors, reply: replyText(r) };
        } else if (slot === "health") {
          const r = await runIntegrationHealthCheck({ connectorKey: key, configJson: draft.config });
          o = { ok: r.status === "healthy", title: r.status, lines: r.message ? [r.message] : [], reply: replyText(r) };
        } else {
          const r = await executeIntegrationAction({ connectorKey: key, action: draft.action, payloadJson: draft.payload });
          o = { ok: r.success, title: t(r.success ? "integrations.ran" : "integrations.runFailed"), lines: runSummary(r), reply: replyText(r) };
        }
      } catch (reason) {
        o = { ok: false, title: t("integrations.error"), lines: [errorText(reason)] };
      }
      outcomes[slot] = o;
      busy = undefined;
      drawOutcomes();
    }

    function drawList(): void {
      const refresh = button("integrations-refresh", "refresh", "common.refresh", () => void load());
      if (!caps) {
        replaceChildren(listBody, h("div", { class: "buttons" }, refresh),
          listError ? h("p", { class: "error" }, listError) : h("p", { class: "loading" }, t("common.loading")));
        return;
      }
      const rows = caps.map((cap) => {
        const use = h("button", { type: "button", class: "integration-use" }, t("integrations.use"));
        use.addEventListener("click", () => {
          draft = pickCapability(draft, cap);
          fillInputs();
        });
        return h("tr", { "data-connector-key": cap.id },
          h("td", { class: "mono" }, cap.id), h("td", {}, cap.category), h("td", {}, cap.actions.join(", ")), h("td", {}, use));
      });
      replaceChildren(
        listBody,
        h("div", { class: "buttons" }, refresh),
        listError ? h("p", { class: "error" }, listError) : null,
        h("table", { id: "integrations-table", class: "table" },
          h("thead", {}, h("tr", {}, h("th", {}, t("integrations.key")), h("th", {}, t("integrations.category")),
            h("th", {}, t("integrations.actions")), h("th", {}))),
          h("tbody", {}, ...rows)),
      );
    }

    function drawOutcomes(): void {
      validateButton.disabled = busy !== undefined;
      healthButton.disabled = busy !== undefined;
      runButton.disabled = busy !== undefined;
      const slots: [Slot, MessageKey][] = [
        ["validate", "integrations.validate"],
        ["health", "integrations.health"],
        ["run", "integrations.run"],
      ];
      replaceChildren(
        outcomeBody,
        busy ? h("p", { class: "loading" }, t("integrations.working")) : null,
        ...slots.map(([slot, label]) => {
          const o = outcomes[slot];
          if (!o) return null;
          return h("div", { class: "integration-outcome", id: `integration-${slot}-result`, "data-outcome": o.ok ? "ok" : "error" },
            h("h3", {}, t(label), ": ", h("span", { class: o.ok ? "ok" : "error", "data-title": "" }, o.title)),
            o.lines.length ? h("ul", { class: "integration-lines" }, ...o.lines.map((l) => h("li", {}, l))) : null,
            o.reply ? h("pre", { class: "integration-reply" }, o.reply) : null);
        }),
      );
    }

    const panel = h("div", { class: "section-body", id: "integrations-panel" },
      field(t("integrations.key"), keyInput),
      field(t("integrations.config"), configInput),
      h("div", { class: "buttons" }, validateButton, healthButton),
      field(t("integrations.action"), actionInput),
      field(t("integrations.payload"), payloadInput),
      h("div", { class: "buttons" }, runButton));

    const element = h(
      "div",
      { class: "screen", id: "integrations-screen" },
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("integrations.capabilities"))), listBody),
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("integrations.connector"))), panel, outcomeBody),
    );
    fillInputs();
    drawList();
    drawOutcomes();
    void load();
    return { element };
  },
};
