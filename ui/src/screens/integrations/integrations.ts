// Integrations: the connectors this station can use (built in and from integration
// libraries), and a panel that validates a connector's configuration, checks its health and
// runs one action. The configuration and the payload are forms of the fields the connector
// declares; a connector that declares none is given a text box whose JSON is checked here.
import { errorText } from "../../bridge/bridge";
import {
  executeIntegrationAction,
  listDeployedRecords,
  listIntegrationCapabilities,
  runIntegrationHealthCheck,
  validateIntegrationConnector,
  type DeployedRecords,
  type IntegrationCapability,
  type IntegrationField,
} from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import { en } from "../../i18n/messages/en";
import type { Screen } from "../../router/router";
import { deployedChoices, type DeployedKind } from "../deliver/model";
import {
  capabilityOf,
  emptyDraft,
  objectFromFields,
  objectFromText,
  healthLines,
  healthTitle,
  pickCapability,
  replyText,
  runLines,
  type FieldValues,
  type IntegrationDraft,
  type Problem,
  type ReplyLine,
} from "./model";
import { connectorActionLabel, connectorCategoryLabel, connectorLabel } from "../../i18n/native";

interface Outcome {
  ok: boolean;
  title: string;
  lines: ReplyLine[];
  reply?: string;
}

type Slot = "validate" | "health" | "run";
type Part = "config" | "payload";

// Kept across tab switches: what was entered stays when the user comes back.
let draft: IntegrationDraft = emptyDraft();

function button(id: string, cls: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id, class: cls }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function said(lines: readonly string[]): ReplyLine[] {
  return lines.map((value) => ({ label: null, value }));
}

function known(key: string): key is MessageKey {
  return key in en;
}

// A field's label in the user's language; a library's own field by its name in words.
export function fieldLabel(name: string): string {
  const key = `integrations.field.${name}`;
  if (known(key)) return t(key);
  const words = name.replace(/[._]+/g, " ").trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function unitLabel(unit: string): string {
  const key = `integrations.unit.${unit}`;
  return known(key) ? t(key) : unit;
}

function choiceLabel(field: string, value: string): string {
  const key = `integrations.choice.${field}.${value}`;
  return known(key) ? t(key) : value;
}

function problemText(p: Problem, part: Part): string {
  switch (p.kind) {
    case "required":
      return t("integrations.problem.required", { field: fieldLabel(p.field) });
    case "number":
      return t("integrations.problem.number", { field: fieldLabel(p.field) });
    case "notJson":
      return t(part === "config" ? "integrations.problem.configNotJson" : "integrations.problem.payloadNotJson");
    case "notObject":
      return t(part === "config" ? "integrations.problem.configNotObject" : "integrations.problem.payloadNotObject");
  }
}

const RECORD_KINDS: Record<string, DeployedKind> = { connector: "connectors", profile: "profiles", mapping: "mappings" };

export const integrationsScreen: Screen = {
  mount() {
    let caps: IntegrationCapability[] | undefined;
    let listError: string | undefined;
    let records: DeployedRecords = { connectors: [], profiles: [], mappings: [], problems: [] };
    const outcomes: Partial<Record<Slot, Outcome>> = {};
    let problems: string[] = [];
    let busy: Slot | undefined;
    // The full replies the user left open, kept open across redraws.
    const replyOpen = new Set<Slot>();

    const listBody = h("div", { class: "section-body", id: "integrations-capabilities" });
    const outcomeBody = h("div", { class: "section-body", id: "integrations-outcomes" });
    const configBody = h("div", { class: "integration-form", id: "integration-config-form" });
    const payloadBody = h("div", { class: "integration-form", id: "integration-payload-form" });
    const problemBody = h("div", { id: "integration-form-problems" });

    const keySelect = h("select", { id: "integration-key", "aria-label": t("integrations.key") });
    const actionSelect = h("select", { id: "integration-action", "aria-label": t("integrations.action") });
    keySelect.addEventListener("change", () => {
      const cap = caps && capabilityOf(caps, keySelect.value);
      draft = cap ? pickCapability(draft, cap) : { ...draft, key: keySelect.value };
      drawPanel();
    });
    actionSelect.addEventListener("change", () => (draft = { ...draft, action: actionSelect.value }));

    const validateButton = button("integration-validate", "", "integrations.validate", () => void act("validate"));
    const healthButton = button("integration-health", "", "integrations.health", () => void act("health"));
    const runButton = button("integration-run", "primary", "integrations.run", () => void act("run"));

    function current(): IntegrationCapability | undefined {
      return caps ? capabilityOf(caps, draft.key) : undefined;
    }

    function valuesOf(part: Part): FieldValues {
      const store = part === "config" ? draft.config : draft.payload;
      return (store[draft.key] ??= {});
    }

    async function load(): Promise<void> {
      try {
        const [list, deployed] = await Promise.all([
          listIntegrationCapabilities(),
          listDeployedRecords().catch(() => undefined),
        ]);
        caps = list;
        if (deployed) records = deployed;
        listError = undefined;
      } catch (reason) {
        listError = errorText(reason);
      }
      drawList();
      drawPanel();
    }

    // The JSON object of one part as the form or the text box holds it, or what is wrong.
    function objectOf(part: Part, requireAll: boolean): Record<string, unknown> | undefined {
      const cap = current();
      const fields = part === "config" ? cap?.config_fields : cap?.payload_fields;
      const texts = part === "config" ? draft.configText : draft.payloadText;
      const read = fields ? objectFromFields(fields, valuesOf(part), requireAll) : objectFromText(texts[draft.key] ?? "");
      if ("problems" in read) {
        problems = problems.concat(read.problems.map((p) => problemText(p, part)));
        return undefined;
      }
      return read.value;
    }

    async function act(slot: Slot): Promise<void> {
      if (busy) return;
      const key = draft.key;
      problems = [];
      if (key === "") problems.push(t("integrations.pickConnector"));
      const config = slot === "run" ? undefined : objectOf("config", false);
      const payload = slot === "run" ? objectOf("payload", true) : undefined;
      drawProblems();
      if (problems.length > 0) return;
      busy = slot;
      drawOutcomes();
      let o: Outcome;
      try {
        if (slot === "validate") {
          const r = await validateIntegrationConnector({ connectorKey: key, configJson: JSON.stringify(config) });
          o = { ok: r.valid, title: t(r.valid ? "integrations.valid" : "integrations.invalid"), lines: said(r.errors), reply: replyText(r) };
        } else if (slot === "health") {
          const r = await runIntegrationHealthCheck({ connectorKey: key, configJson: JSON.stringify(config) });
          o = { ok: r.status === "healthy", title: healthTitle(r.status), lines: healthLines(r), reply: replyText(r) };
        } else {
          const r = await executeIntegrationAction({ connectorKey: key, action: draft.action, payloadJson: JSON.stringify(payload) });
          o = { ok: r.success, title: t(r.success ? "integrations.ran" : "integrations.runFailed"), lines: runLines(r), reply: replyText(r) };
        }
      } catch (reason) {
        o = { ok: false, title: t("integrations.error"), lines: said([errorText(reason)]) };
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
          drawPanel();
        });
        return h("tr", { "data-connector-key": cap.id },
          h("td", { class: "integration-name", title: cap.id }, connectorLabel(cap.id)),
          h("td", {}, connectorCategoryLabel(cap.category)), h("td", {}, cap.actions.map(connectorActionLabel).join(", ")),
          h("td", {}, use));
      });
      replaceChildren(
        listBody,
        h("div", { class: "buttons" }, refresh),
        listError ? h("p", { class: "error" }, listError) : null,
        h("table", { id: "integrations-table", class: "grid" },
          h("thead", {}, h("tr", {}, h("th", {}, t("integrations.key")), h("th", {}, t("integrations.category")),
            h("th", {}, t("integrations.actions")), h("th", {}))),
          h("tbody", {}, ...rows)),
      );
    }

    function option(value: string, text: string, selected: boolean): HTMLOptionElement {
      const o = h("option", { value }, text);
      o.selected = selected;
      return o;
    }

    // One declared field as an input of its kind, writing into `values` as it is edited.
    function fieldRow(part: Part, f: IntegrationField, values: FieldValues): HTMLElement {
      const id = `integration-${part}-${f.name.replace(/\./g, "-")}`;
      const text = typeof values[f.name] === "string" ? (values[f.name] as string) : "";
      const setText = (el: HTMLInputElement | HTMLTextAreaElement) =>
        el.addEventListener("input", () => (values[f.name] = el.value));
      let control: HTMLElement;
      if (f.kind === "boolean") {
        const box = h("input", { type: "checkbox", id });
        const v = values[f.name];
        box.checked = v === true;
        box.indeterminate = typeof v !== "boolean";
        const state = h("span", { class: "muted", id: `${id}-state` }, typeof v === "boolean" ? "" : t("integrations.default"));
        box.addEventListener("change", () => {
          values[f.name] = box.checked;
          state.textContent = "";
        });
        control = h("span", { class: "integration-flag" }, box, state);
      } else if (f.kind === "secret") {
        const holder = h("span", { class: "integration-secret" });
        const draw = (editing: boolean) => {
          const isSet = typeof values[f.name] === "string" && values[f.name] !== "";
          const status = h("span", { id: `${id}-status`, class: isSet ? "ok" : "muted", "data-set": isSet ? "yes" : "no" },
            t(isSet ? "integrations.secret.set" : "integrations.secret.notSet"));
          if (editing) {
            // A new value is typed blind and taken when the field is left; it is never shown back.
            const input = h("input", { type: "password", id, autocomplete: "new-password" });
            input.addEventListener("change", () => {
              values[f.name] = input.value;
              draw(false);
            });
            replaceChildren(holder, status, input);
            input.focus();
            return;
          }
          const replace = h("button", { type: "button", id: `${id}-replace` }, t("integrations.secret.replace"));
          replace.addEventListener("click", () => draw(true));
          const clear = h("button", { type: "button", id: `${id}-clear` }, t("integrations.secret.clear"));
          clear.addEventListener("click", () => {
            delete values[f.name];
            draw(false);
          });
          replaceChildren(holder, status, replace, isSet ? clear : null);
        };
        draw(false);
        control = holder;
      } else if (f.kind === "list") {
        const area = h("textarea", { id, rows: "3", spellcheck: "false", placeholder: t("integrations.oneALine") });
        area.value = text;
        setText(area);
        control = area;
      } else if (f.kind === "choice" || RECORD_KINDS[f.kind]) {
        const select = h("select", { id });
        const kind = RECORD_KINDS[f.kind];
        const choices = kind
          ? deployedChoices(records, kind, {
              connectorKey: draft.key,
              connectorId: typeof values.connector_id === "string" ? values.connector_id : "",
            })
          : f.choices.map((c) => ({ value: c, label: choiceLabel(f.name, c) }));
        replaceChildren(select,
          option("", t(kind ? "integrations.none" : "integrations.default"), text === ""),
          ...choices.map((c) => option(c.value, c.label, c.value === text)));
        select.addEventListener("change", () => {
          values[f.name] = select.value;
          // The profiles and mappings offered follow the chosen connector.
          if (f.kind === "connector") drawForm(part);
        });
        control = select;
      } else {
        const input = h("input", {
          type: "text",
          id,
          autocomplete: "off",
          spellcheck: "false",
          inputmode: f.kind === "number" ? "decimal" : undefined,
        });
        input.value = text;
        setText(input);
        control = f.unit ? h("span", { class: "integration-number" }, input, " ", h("span", { class: "unit" }, unitLabel(f.unit))) : input;
      }
      return h("label", { class: "field", "data-field": f.name },
        h("span", {}, fieldLabel(f.name), f.required ? h("span", { class: "required", title: t("integrations.required") }, " *") : null),
        control);
    }

    function drawForm(part: Part): void {
      const body = part === "config" ? configBody : payloadBody;
      const cap = current();
      if (!cap) return replaceChildren(body, h("p", { class: "empty" }, t("integrations.pickConnector")));
      const fields = part === "config" ? cap.config_fields : cap.payload_fields;
      if (!fields) {
        const texts = part === "config" ? draft.configText : draft.payloadText;
        const area = h("textarea", { id: `integration-${part}`, rows: "6", spellcheck: "false", placeholder: '{ "host": "example" }' });
        area.value = texts[draft.key] ?? "";
        area.addEventListener("input", () => (texts[draft.key] = area.value));
        return replaceChildren(body,
          h("p", { class: "muted" }, t(part === "config" ? "integrations.noConfigFields" : "integrations.noPayloadFields")),
          h("label", { class: "field" }, h("span", {}, t(part === "config" ? "integrations.config" : "integrations.payload")), area));
      }
      if (fields.length === 0) return replaceChildren(body, h("p", { class: "empty" }, t("integrations.noFields")));
      const values = valuesOf(part);
      replaceChildren(body, ...fields.map((f) => fieldRow(part, f, values)));
    }

    function drawPanel(): void {
      const list = caps ?? [];
      const ids = [...new Set(list.map((c) => c.id))];
      replaceChildren(keySelect, option("", t("integrations.choose"), draft.key === ""),
        ...ids.map((id) => option(id, connectorLabel(id), id === draft.key)));
      const cap = current();
      replaceChildren(actionSelect, ...(cap?.actions ?? []).map((a) => option(a, connectorActionLabel(a), a === draft.action)));
      actionSelect.disabled = !cap || cap.actions.length === 0;
      problems = [];
      drawProblems();
      drawForm("config");
      drawForm("payload");
    }

    function drawProblems(): void {
      replaceChildren(problemBody,
        problems.length ? h("ul", { class: "error", id: "integration-problems" }, ...problems.map((p) => h("li", {}, p))) : null);
    }

    function lineItem(l: ReplyLine): HTMLElement {
      if (l.label === null) return h("li", {}, l.value);
      return h("li", { class: "labelled" }, h("span", { class: "integration-label" }, l.label, ": "),
        h("span", { class: "integration-value" }, l.value));
    }

    // The reply as it came, closed unless the user opened it.
    function replyToggle(slot: Slot, reply: string): HTMLElement {
      const toggle = h("details", { class: "integration-reply-toggle", "data-slot": slot },
        h("summary", {}, t("integrations.reply.full")), h("pre", { class: "integration-reply" }, reply));
      toggle.open = replyOpen.has(slot);
      return toggle;
    }

    function drawOutcomes(): void {
      // What the user opened or closed is read off the page before it is built anew (the
      // toggle event comes later, and could come after this redraw).
      for (const shown of outcomeBody.querySelectorAll<HTMLDetailsElement>("details[data-slot]")) {
        const slot = shown.dataset.slot as Slot;
        if (shown.open) replyOpen.add(slot);
        else replyOpen.delete(slot);
      }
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
            o.lines.length ? h("ul", { class: "integration-lines" }, ...o.lines.map(lineItem)) : null,
            o.reply ? replyToggle(slot, o.reply) : null);
        }),
      );
    }

    const panel = h("div", { class: "section-body", id: "integrations-panel" },
      h("label", { class: "field" }, h("span", {}, t("integrations.key")), keySelect),
      h("h3", {}, t("integrations.settings")),
      configBody,
      h("div", { class: "buttons" }, validateButton, healthButton),
      h("h3", {}, t("integrations.sent")),
      h("label", { class: "field" }, h("span", {}, t("integrations.action")), actionSelect),
      payloadBody,
      problemBody,
      h("div", { class: "buttons" }, runButton));

    const element = h(
      "div",
      { class: "screen", id: "integrations-screen" },
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("integrations.capabilities"))), listBody),
      h("section", { class: "panel" }, h("header", {}, h("h2", {}, t("integrations.connector"))), panel, outcomeBody),
    );
    drawList();
    drawPanel();
    drawOutcomes();
    void load();
    return { element };
  },
};
