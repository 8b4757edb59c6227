// Workflows: the list with new, from-template and import; the editor of one workflow (status,
// description, steps with a settings form of their kind, automatic trigger, schedule in words,
// duplicate, export); Run, and its runs followed live from the engine's events with pause,
// resume and cancel and each step's outcome.
import { errorText } from "../../bridge/bridge";
import { on } from "../../bridge/events";
import { newestOnly, STALE } from "../../bridge/newest";
import {
  addWorkflowStep,
  cancelWorkflowExecution,
  createWorkflow,
  createWorkflowFromTemplate,
  deleteWorkflow,
  duplicateWorkflow,
  exportWorkflow,
  getAllWorkflows,
  getClips,
  getCloudProviders,
  getNotificationChannels,
  getOutputProfiles,
  getQcProfiles,
  getStepExecutions,
  getWorkflowExecutions,
  getWorkflowSteps,
  getWorkflowTemplates,
  importWorkflow,
  listIntegrationCapabilities,
  pauseWorkflowExecution,
  removeWorkflowStep,
  reorderWorkflowSteps,
  resumeWorkflowExecution,
  setWorkflowAutoTrigger,
  setWorkflowSchedule,
  startWorkflow,
  updateWorkflow,
  updateWorkflowStep,
  type ClipInfo,
  type StepExecution,
  type Workflow,
  type WorkflowExecution,
  type WorkflowStep,
  type WorkflowExport,
} from "../../bridge/commands";
import { Drafts, h, replaceChildren, timeCell } from "../../components/dom";
import { t } from "../../i18n/i18n";
import { en, type MessageKey } from "../../i18n/messages/en";
import type { Screen } from "../../router/router";
import * as cardStore from "../../state/cards";
import { cronWords } from "./cron-words";
import { defaultSettings, settingsObject, settingsText, type Settings } from "./forms";
import { isLive, isStepType, moved, onFailureText, policyOf, settingsProblem, stepResult, STEP_TYPES, WORKFLOW_STATUSES } from "./model";
import { stepForm, type PickerData } from "./step-form";
import { workflowTemplateDescription, workflowTemplateName } from "../../i18n/native";

const RUN_EVENTS = [
  "workflow-execution-started",
  "workflow-execution-paused",
  "workflow-execution-resumed",
  "workflow-execution-complete",
  "workflow-step-started",
  "workflow-step-completed",
  "workflow-cron-triggered",
] as const;

function isKey(key: string): key is MessageKey {
  return key in en;
}

// The native side's refusals of a schedule, and what the screen says about each.
const CRON_MALFORMED = "Invalid cron expression: Invalid expression";
const CRON_NEVER_FIRES = "Invalid cron expression: The schedule never fires";

// The catalogue's word for a stored value, or the value itself when there is none.
function word(prefix: string, value: string): string {
  const key = `${prefix}.${value}`;
  return isKey(key) ? t(key) : value;
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

function button(id: string | undefined, cls: string, text: string, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id, class: cls }, text);
  b.addEventListener("click", onClick);
  return b;
}

function input(id: string, value = "", placeholder = ""): HTMLInputElement {
  const i = h("input", { type: "text", id, placeholder, autocomplete: "off" });
  i.value = value;
  return i;
}

// Why a step was passed over, as the native side says it, in the user's words.
const SKIP_REASONS: Record<string, MessageKey> = {
  "No notification channel is chosen for this step": "workflows.reason.noChannel",
};

// A step's result as the user reads it; the stored text stays in the tooltip.
function stepResultCell(resultJson: string | null | undefined, channelName: (id: string) => string): HTMLElement {
  const r = stepResult(resultJson);
  const text =
    r.kind === "skipped"
      ? t("workflows.result.skipped", { reason: r.reason in SKIP_REASONS ? t(SKIP_REASONS[r.reason]) : r.reason })
      : r.kind === "sent"
        ? t("workflows.result.sent", { channel: channelName(r.channelId) })
      : r.kind === "recorded_only"
        ? t("workflows.result.recordedOnly")
        : r.kind === "queued"
          ? t("workflows.result.queued", { count: r.count })
          : r.kind === "deferred"
            ? t("workflows.result.deferred", { count: r.count, deferred: r.deferred })
            : r.kind === "warn"
              ? t("workflows.result.warn", { summary: r.summary })
              : r.kind === "passed"
                ? t("workflows.result.passed", { summary: r.summary })
                : resultJson ?? "";
  return h("td", { class: `step-run-result muted result-${r.kind}`, title: resultJson ?? undefined }, text);
}

export const workflowsScreen: Screen = {
  mount() {
    let workflows: Workflow[] = [];
    let templates: WorkflowExport[] = [];
    let selectedId: string | undefined;
    let steps: WorkflowStep[] = [];
    let runs: WorkflowExecution[] = [];
    let runSteps: StepExecution[] = [];
    let shownRunId: string | undefined;
    let message: { ok: boolean; text: string } | undefined;
    let exported: string | undefined;
    // A refused schedule stays in its field for correction.
    let scheduleDraft: string | undefined;
    // What is typed into the entry fields survives the redraws that reloads and events cause.
    const drafts = new Drafts();
    // What the step forms' pickers offer, read when a workflow is opened or refreshed.
    let pickers: Omit<PickerData, "cards" | "clipsOf"> = { channels: [], providers: [], qcProfiles: [], outputProfiles: [], connectors: [] };
    let pickersFor: string | undefined;
    // Steps shown as their settings text instead of their form.
    const jsonView = new Set<string>();
    const clipCard = new Map<string, string>();
    // The clips of the cards the step forms' clip pickers show, read once per card.
    const cardClips = new Map<string, ClipInfo[] | "reading">();
    function clipsOf(cardId: string): ClipInfo[] | undefined {
      const known = cardClips.get(cardId);
      if (known === "reading") return undefined;
      if (known) return known;
      cardClips.set(cardId, "reading");
      getClips(cardId)
        .then((list) => cardClips.set(cardId, list))
        .catch(() => cardClips.set(cardId, []))
        .finally(() => draw());
      return undefined;
    }
    // Settings sent and not yet read back, and the settings each form builds on (the newest
    // sent, else the newest read), by step. A change is made on these, never on what a form
    // drawn earlier captured, so two quick changes both count.
    const pending = new Map<string, Settings>();
    const latest = new Map<string, Settings>();
    // Why the last schedule was refused, in the user's language.
    let scheduleHelp: string | undefined;

    const listBody = h("div", { class: "section-body", id: "workflows-list" });
    const editorBody = h("div", { class: "section-body", id: "workflow-editor" });
    const runsBody = h("div", { class: "section-body", id: "workflow-runs" });

    const selected = () => workflows.find((w) => w.id === selectedId);

    function say(ok: boolean, text: string): void {
      message = { ok, text };
    }

    // Runs a change, reports its failure, then reads everything again.
    async function act(run: () => Promise<unknown>, done?: string): Promise<void> {
      try {
        await run();
        message = done ? { ok: true, text: done } : undefined;
      } catch (reason) {
        say(false, errorText(reason));
      }
      await reload();
    }

    // Everything the screen shows, read for the workflow `open`. Reads answer out of order
    // (commands run side by side): only the read begun last is applied, so an older list read
    // before a workflow was created never takes the new workflow's selection away.
    const readAll = newestOnly(async (open: string | undefined, shown: string | undefined, pickersOf: string | undefined) => {
      const all = await getAllWorkflows();
      const tpls = templates.length === 0 ? await getWorkflowTemplates() : templates;
      const id = open && all.some((w) => w.id === open) ? open : undefined;
      if (!id) return { all, tpls, id, steps: [], runs: [], shown: undefined, runSteps: [], pickers: undefined };
      const readSteps = await getWorkflowSteps(id);
      const readRuns = await getWorkflowExecutions(id);
      const shownNow = shown && readRuns.some((r) => r.id === shown) ? shown : readRuns[0]?.id;
      const readRunSteps = shownNow ? await getStepExecutions(shownNow) : [];
      const readPickers = pickersOf !== id ? await loadPickers() : undefined;
      return { all, tpls, id, steps: readSteps, runs: readRuns, shown: shownNow, runSteps: readRunSteps, pickers: readPickers };
    });

    async function reload(): Promise<void> {
      try {
        const got = await readAll(selectedId, shownRunId, pickersFor);
        if (got === STALE) return;  // a newer read draws
        workflows = got.all;
        templates = got.tpls;
        selectedId = got.id;
        steps = got.steps;
        // Sent settings stay on show until they are read back (a refused save keeps them
        // beside its refusal).
        for (const step of steps) {
          const sent = pending.get(step.id);
          if (sent && settingsText(sent) === step.config_json) pending.delete(step.id);
          const read = settingsObject(step.config_json);
          const newest = pending.get(step.id) ?? read;
          if (newest) latest.set(step.id, newest);
          else latest.delete(step.id);
        }
        runs = got.runs;
        shownRunId = got.shown;
        runSteps = got.runSteps;
        if (got.pickers) {
          pickers = got.pickers;
          pickersFor = got.id;
        }
      } catch (reason) {
        say(false, errorText(reason));
      }
      draw();
    }

    // Each list on its own: one that cannot be read leaves its pickers empty, not the form.
    async function loadPickers(): Promise<Omit<PickerData, "cards" | "clipsOf">> {
      const safely = <T>(p: Promise<T[]>) => p.catch(() => [] as T[]);
      const [channels, providers, qcProfiles, outputProfiles, connectors] = await Promise.all([
        safely(getNotificationChannels()),
        safely(getCloudProviders()),
        safely(getQcProfiles()),
        safely(getOutputProfiles(null)),
        safely(listIntegrationCapabilities()),
      ]);
      return { channels, providers, qcProfiles, outputProfiles, connectors };
    }

    function select(id: string | undefined): void {
      selectedId = id;
      shownRunId = undefined;
      pickersFor = undefined;
      scheduleDraft = undefined;
      scheduleHelp = undefined;
      exported = undefined;
      message = undefined;
      void reload();
    }

    function drawList(): void {
      const name = drafts.keep(input("workflow-new-name", "", t("workflows.namePlaceholder")));
      const create = button("workflow-create", "primary", t("workflows.new"), () => {
        const wanted = name.value.trim();
        if (wanted === "") return;
        void act(async () => {
          const created = await createWorkflow(wanted, null);
          drafts.clear(name.id);
          select(created.id);
        });
      });
      const pick = h("select", { id: "workflow-template" });
      for (const tpl of templates)
        pick.append(h("option", { value: tpl.name },
          t("workflows.templateOption", { name: workflowTemplateName(tpl.name), count: String(tpl.steps.length) })));
      const tplInfo = h("p", { class: "muted", id: "workflow-template-description" });
      const showInfo = () => {
        const tpl = templates.find((x) => x.name === pick.value);
        tplInfo.textContent = tpl ? workflowTemplateDescription(tpl.name, tpl.description) : "";
      };
      pick.addEventListener("change", showInfo);
      showInfo();
      const fromTemplate = button("workflow-from-template", "", t("workflows.fromTemplate"), () =>
        void act(async () => select((await createWorkflowFromTemplate(pick.value)).id)));
      const importText = drafts.keep(h("textarea", { id: "workflow-import-text", rows: "3", placeholder: t("workflows.importPlaceholder") }));
      const doImport = button("workflow-import", "", t("workflows.import"), () =>
        void act(async () => {
          const imported = await importWorkflow(importText.value);
          drafts.clear(importText.id);
          select(imported.id);
        }));

      const rows = workflows.map((w) => {
        const tr = h("tr", { "data-workflow-id": w.id, class: w.id === selectedId ? "selected" : "" },
          h("td", { class: "workflow-name" }, w.name),
          h("td", { class: "workflow-status" }, word("workflows.status", w.status)),
          h("td", {}, w.auto_trigger ? t("workflows.onCard") : ""),
          h("td", { class: "muted workflow-schedule", title: w.cron_schedule ? cronWords(w.cron_schedule) : undefined },
            w.cron_schedule ?? ""));
        tr.addEventListener("click", () => select(w.id));
        return tr;
      });
      replaceChildren(listBody,
        workflows.length === 0
          ? h("p", { class: "empty" }, t("workflows.none"))
          : h("table", { class: "grid", id: "workflows-table" },
            h("thead", {}, h("tr", {}, ...(["workflows.column.name", "workflows.column.status", "workflows.column.trigger",
              "workflows.column.schedule"] as const).map((k) => h("th", {}, t(k))))),
            h("tbody", {}, ...rows)),
        h("div", { class: "buttons" }, field(t("workflows.name"), name), create),
        h("div", { class: "buttons" }, field(t("workflows.template"), pick), fromTemplate),
        tplInfo,
        h("div", { class: "buttons" }, field(t("workflows.importLabel"), importText), doImport));
    }

    function stepSettings(step: WorkflowStep): HTMLElement {
      const settings = settingsObject(step.config_json);
      const asJson = jsonView.has(step.id) || settings === null;
      const toggle = button(undefined, "step-view-toggle", asJson ? t("workflows.form.asForm") : t("workflows.form.asJson"), () => {
        if (jsonView.has(step.id)) jsonView.delete(step.id);
        else jsonView.add(step.id);
        draw();
      });
      toggle.disabled = settings === null;
      if (!asJson && settings !== null) {
        const form = stepForm({
          step,
          current: () => latest.get(step.id) ?? settings,
          data: { ...pickers, cards: cardStore.cards(), clipsOf },
          drafts,
          clipCard,
          redraw: draw,
          save: (next) => {
            pending.set(step.id, next);
            latest.set(step.id, next);
            void act(() => updateWorkflowStep(step.id, { configJson: settingsText(next) }));
          },
        });
        return h("div", { class: "step-settings-view" }, form, toggle);
      }
      const text = h("textarea", { class: "step-settings", id: `step-${step.id}-json`, rows: "3" });
      text.value = step.config_json;
      drafts.keep(text);
      text.addEventListener("change", () => {
        if (settingsProblem(text.value)) {
          say(false, t("workflows.settingsInvalid", { name: step.name }));
          draw();
          return;
        }
        drafts.clear(text.id);
        pending.delete(step.id);
        void act(() => updateWorkflowStep(step.id, { configJson: text.value.trim() === "" ? "{}" : text.value }));
      });
      return h("div", { class: "step-settings-view" },
        settings === null ? h("p", { class: "error" }, t("workflows.form.notObject")) : null, text, toggle);
    }

    function stepRow(step: WorkflowStep, index: number): HTMLElement {
      const name = input(`step-name-${index}`, step.name);
      name.classList.add("step-name");
      name.addEventListener("change", () => void act(() => updateWorkflowStep(step.id, { name: name.value })));
      const policy = policyOf(step.on_failure);
      const kind = h("select", { class: "step-policy" });
      for (const k of ["stop", "skip", "goto"] as const) {
        const o = h("option", { value: k }, word("workflows.policy", k));
        o.selected = k === policy.kind;
        kind.append(o);
      }
      const target = h("select", { class: "step-target" });
      for (const other of steps) {
        const o = h("option", { value: other.id }, other.name);
        o.selected = other.id === policy.target;
        target.append(o);
      }
      target.hidden = policy.kind !== "goto";
      const savePolicy = () =>
        void act(() => updateWorkflowStep(step.id, {
          onFailure: onFailureText({ kind: kind.value as "stop" | "skip" | "goto", target: target.value }),
        }));
      kind.addEventListener("change", savePolicy);
      target.addEventListener("change", savePolicy);
      const enabled = h("input", { type: "checkbox", class: "step-enabled", "aria-label": t("workflows.column.enabled") });
      enabled.checked = step.enabled;
      enabled.addEventListener("change", () => void act(() => updateWorkflowStep(step.id, { enabled: enabled.checked })));
      const order = steps.map((s) => s.id);
      const up = button(undefined, "step-up", "↑", () => void act(() => reorderWorkflowSteps(step.workflow_id, moved(order, index, -1))));
      const down = button(undefined, "step-down", "↓", () => void act(() => reorderWorkflowSteps(step.workflow_id, moved(order, index, 1))));
      up.disabled = index === 0;
      down.disabled = index === steps.length - 1;
      const remove = button(undefined, "step-remove", t("workflows.remove"), () => void act(() => removeWorkflowStep(step.id)));
      // Three columns: what the step is, its settings, and how it runs with its controls.
      return h("tr", { "data-step-id": step.id },
        h("td", { class: "step-head" },
          h("span", { class: "step-type", title: step.step_type }, word("workflows.kind", step.step_type)), name),
        h("td", { class: "step-settings-cell" }, stepSettings(step)),
        h("td", { class: "step-controls" },
          h("label", { class: "step-control" }, h("span", {}, t("workflows.column.onFailure")), kind, target),
          h("label", { class: "step-control step-enabled-label" }, enabled, " ", t("workflows.column.enabled")),
          h("div", { class: "actions" }, up, down, remove)));
    }

    function drawEditor(): void {
      const w = selected();
      if (!w) {
        replaceChildren(editorBody, h("p", { class: "empty" }, t("workflows.pick")));
        return;
      }
      const name = input("workflow-name", w.name);
      name.addEventListener("change", () => void act(() => updateWorkflow(w.id, { name: name.value })));
      const status = h("select", { id: "workflow-status" });
      for (const s of WORKFLOW_STATUSES) {
        const o = h("option", { value: s }, word("workflows.status", s));
        o.selected = s === w.status;
        status.append(o);
      }
      status.addEventListener("change", () => void act(() => updateWorkflow(w.id, { status: status.value })));
      const description = drafts.keep(Object.assign(h("textarea", { id: `workflow-description-${w.id}`, rows: "2",
        placeholder: t("workflows.descriptionPlaceholder") }), { value: w.description ?? "" }));
      description.classList.add("workflow-description");
      description.addEventListener("change", () =>
        void act(async () => {
          await updateWorkflow(w.id, { description: description.value });
          drafts.clear(description.id);
        }, t("workflows.descriptionSaved")));
      const duplicate = button("workflow-duplicate", "", t("workflows.duplicate"), () =>
        void act(async () => {
          const copy = await duplicateWorkflow(w.id);
          select(copy.id);
        }, t("workflows.duplicated", { name: w.name })));
      const auto = h("input", { type: "checkbox", id: "workflow-auto-trigger" });
      auto.checked = w.auto_trigger;
      auto.addEventListener("change", () => void act(() => setWorkflowAutoTrigger(w.id, auto.checked)));
      const cron = input("workflow-schedule", scheduleDraft ?? w.cron_schedule ?? "", "0 0 6 * * *");
      // What is typed is kept from the first key, so a redraw before the save loses nothing.
      const words = h("p", { class: "muted", id: "workflow-schedule-words" });
      const explain = () => {
        const said = cron.value.trim() === "" ? undefined : cronWords(cron.value);
        words.textContent = said ?? (cron.value.trim() === "" ? t("workflows.cron.none") : t("workflows.cron.form"));
        words.dataset.form = said ? "ok" : "unread";
      };
      cron.addEventListener("input", () => {
        scheduleDraft = cron.value;
        explain();
      });
      explain();
      const saveCron = button("workflow-schedule-save", "", t("workflows.scheduleSave"), () => {
        scheduleDraft = cron.value;
        scheduleHelp = undefined;
        void act(async () => {
          try {
            await setWorkflowSchedule(w.id, cron.value);
          } catch (reason) {
            const why = errorText(reason);
            scheduleHelp = why.includes(CRON_NEVER_FIRES) ? t("workflows.cron.neverFires")
              : why.includes(CRON_MALFORMED) ? t("workflows.cron.form") : undefined;
            throw reason;
          }
          scheduleDraft = undefined;
        }, t("workflows.scheduleSaved"));
      });
      const clearCron = button("workflow-schedule-clear", "", t("workflows.scheduleClear"), () => {
        scheduleDraft = undefined;
        scheduleHelp = undefined;
        void act(() => setWorkflowSchedule(w.id, null));
      });

      const kind = h("select", { id: "step-new-type" });
      for (const k of STEP_TYPES) kind.append(h("option", { value: k }, word("workflows.kind", k)));
      drafts.keep(kind);
      const stepName = drafts.keep(input("step-new-name", "", t("workflows.stepNamePlaceholder")));
      const add = button("step-add", "", t("workflows.addStep"), () =>
        void act(async () => {
          await addWorkflowStep(w.id, kind.value, stepName.value.trim() || word("workflows.kind", kind.value),
            isStepType(kind.value) ? settingsText(defaultSettings(kind.value)) : null);
          drafts.clear(stepName.id);
        }));

      const run = button("workflow-run", "primary", t("workflows.run"), () =>
        void act(async () => {
          shownRunId = (await startWorkflow(w.id)).id;
        }));
      const doExport = button("workflow-export", "", t("workflows.export"), () =>
        void act(async () => {
          exported = await exportWorkflow(w.id);
          await navigator.clipboard?.writeText(exported).catch(() => undefined);
        }));
      const remove = button("workflow-delete", "", t("workflows.delete"), () =>
        void act(async () => {
          await deleteWorkflow(w.id);
          selectedId = undefined;
        }));

      const stepTable = steps.length === 0
        ? h("p", { class: "empty" }, t("workflows.noSteps"))
        : h("table", { class: "grid", id: "steps-table" },
          h("thead", {}, h("tr", {}, ...(["workflows.column.kind", "workflows.column.settings", "workflows.column.actions"] as const)
            .map((k) => h("th", {}, t(k))))),
          h("tbody", {}, ...steps.map(stepRow)));

      replaceChildren(editorBody,
        h("div", { class: "buttons" }, field(t("workflows.name"), name), field(t("workflows.column.status"), status),
          run, duplicate, doExport, remove),
        field(t("workflows.description"), description),
        message ? h("p", { class: message.ok ? "ok" : "error", id: "workflow-message" }, message.text) : null,
        exported !== undefined
          ? field(t("workflows.exported"), Object.assign(h("textarea", { id: "workflow-export-text", rows: "6", readonly: "" }),
            { value: exported }))
          : null,
        h("h3", {}, t("workflows.steps")),
        stepTable,
        h("div", { class: "buttons" }, field(t("workflows.column.kind"), kind), field(t("workflows.column.name"), stepName), add),
        h("h3", {}, t("workflows.triggers")),
        h("div", { class: "buttons" }, field(t("workflows.autoTrigger"), auto)),
        h("div", { class: "buttons" }, field(t("workflows.schedule"), cron), saveCron, clearCron),
        words,
        scheduleHelp ? h("p", { class: "error", id: "workflow-schedule-help" }, scheduleHelp) : null);
    }

    function drawRuns(): void {
      if (!selected()) {
        replaceChildren(runsBody);
        return;
      }
      if (runs.length === 0) {
        replaceChildren(runsBody, h("p", { class: "empty" }, t("workflows.noRuns")));
        return;
      }
      const rows = runs.map((r) => {
        const controls: HTMLElement[] = [];
        if (r.status === "running")
          controls.push(button(undefined, "run-pause", t("workflows.pause"), () => void act(() => pauseWorkflowExecution(r.id))));
        if (r.status === "paused")
          controls.push(button(undefined, "run-resume", t("workflows.resume"), () => void act(() => resumeWorkflowExecution(r.id))));
        if (isLive(r.status))
          controls.push(button(undefined, "run-cancel", t("workflows.cancel"), () => void act(() => cancelWorkflowExecution(r.id))));
        const tr = h("tr", { "data-run-id": r.id, "data-status": r.status, class: r.id === shownRunId ? "selected" : "" },
          h("td", { class: "run-status" }, word("workflows.run", r.status)),
          h("td", {}, word("workflows.trigger", r.trigger_type)),
          timeCell(r.started_at, { class: "muted" }),
          timeCell(r.completed_at, { class: "muted" }),
          h("td", { class: "error" }, r.error_message ?? ""),
          h("td", { class: "actions" }, ...controls));
        tr.addEventListener("click", () => {
          shownRunId = r.id;
          void reload();
        });
        return tr;
      });
      const stepName = (id: string) => steps.find((s) => s.id === id)?.name ?? id;
      const channelName = (id: string) => pickers.channels.find((c) => c.id === id)?.name ?? t("workflows.result.channelGone");
      const detail = runSteps.map((s) =>
        h("tr", { "data-step-execution-id": s.id, "data-status": s.status },
          h("td", {}, stepName(s.step_id)),
          h("td", { class: "step-run-status" }, word("workflows.run", s.status)),
          h("td", { class: "step-run-error error" }, s.error_message ?? ""),
          stepResultCell(s.result_json, channelName)));
      replaceChildren(runsBody,
        h("table", { class: "grid", id: "runs-table" },
          h("thead", {}, h("tr", {}, ...(["workflows.column.status", "workflows.column.trigger", "workflows.column.started",
            "workflows.column.ended", "workflows.column.error", "workflows.column.actions"] as const).map((k) => h("th", {}, t(k))))),
          h("tbody", {}, ...rows)),
        h("h3", {}, t("workflows.runSteps")),
        h("table", { class: "grid", id: "run-steps-table" }, h("tbody", {}, ...detail)));
    }

    function draw(): void {
      drawList();
      drawEditor();
      drawRuns();
    }

    const offs = RUN_EVENTS.map((name) => on(name, () => void reload()));
    const refresh = button(undefined, "refresh", t("common.refresh"), () => {
      pickersFor = undefined;
      cardClips.clear();
      void reload();
    });
    const offCards = cardStore.subscribe(() => draw());
    draw();
    void reload();

    const element = h("div", { class: "screen workflows" },
      h("section", { class: "panel", id: "workflows" }, h("header", {}, h("h2", {}, t("workflows.title")), refresh), listBody),
      h("section", { class: "panel", id: "workflow-edit" }, h("header", {}, h("h2", {}, t("workflows.editor"))), editorBody),
      h("section", { class: "panel", id: "workflow-history" }, h("header", {}, h("h2", {}, t("workflows.runs"))), runsBody));
    return {
      element,
      dispose: () => {
        offs.forEach((off) => off());
        offCards();
      },
    };
  },
};
