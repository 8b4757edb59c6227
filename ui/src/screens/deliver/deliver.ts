// Deliver: hands finished material to tape, a transfer service or a broadcast or asset
// system as a queued job (source files, the kind of hand-off, the connector and its optional
// deployed records, a label), and lists those jobs with what each reported.
import { errorText, listen } from "../../bridge/bridge";
import { newestOnly, STALE } from "../../bridge/newest";
import {
  getAllJobs,
  listDeployedRecords,
  listIntegrationCapabilities,
  submitJob,
  type Job,
  type JobProgress,
} from "../../bridge/commands";
import { Drafts, h, replaceChildren, timeCell } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { jobStatusText } from "../../views/format";
import {
  BXF_MESSAGE_TYPES,
  DEFAULT_CONNECTOR,
  DELIVER_ACTIONS,
  deliverKeys,
  deployedChoices,
  emptyForm,
  isBxf,
  isDeliverAction,
  keepOffered,
  outcomeOf,
  payloadFromForm,
  type BxfMessageType,
  type DeliverAction,
  type DeliverForm,
  type DeployedKind,
  type DeployedName,
  type Missing,
} from "./model";
import { connectorLabel } from "../../i18n/native";

const ACTION_LABELS: Record<DeliverAction, MessageKey> = {
  lto_archive: "deliver.action.lto_archive",
  aspera_transfer: "deliver.action.aspera_transfer",
  masv_transfer: "deliver.action.masv_transfer",
  mam_publish: "deliver.action.mam_publish",
  broadcast_dispatch: "deliver.action.broadcast_dispatch",
};

const MISSING_KEYS: Record<Missing, MessageKey> = {
  sources: "deliver.needSources",
  connector: "deliver.needConnector",
  bxfAssetId: "deliver.bxf.needAssetId",
  bxfTitle: "deliver.bxf.needTitle",
};

const BXF_TYPE_KEYS: Record<BxfMessageType, MessageKey> = {
  content: "deliver.bxf.type.content",
  as_run: "deliver.bxf.type.as_run",
};

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

export const deliverScreen: Screen = {
  mount() {
    const form: DeliverForm = emptyForm();
    const drafts = new Drafts();
    let keys: string[] = [];
    let deployed: Record<DeployedKind, DeployedName[]> = { connectors: [], profiles: [], mappings: [] };
    let deployedProblems: string[] = [];
    let deployedError: string | undefined;
    let jobs: Job[] = [];
    let note: { ok: boolean; text: string } | undefined;
    let loadError: string | undefined;
    let sending = false;

    const formBody = h("div", { class: "section-body", id: "deliver-form" });
    const jobsBody = h("div", { class: "section-body", id: "deliver-jobs" });

    async function loadKeys(): Promise<void> {
      try {
        keys = deliverKeys(await listIntegrationCapabilities());
      } catch (reason) {
        loadError = errorText(reason);
      }
      drawForm();
    }

    async function loadDeployed(): Promise<void> {
      try {
        const r = await listDeployedRecords();
        deployed = { connectors: r.connectors, profiles: r.profiles, mappings: r.mappings };
        deployedProblems = r.problems;
        deployedError = undefined;
      } catch (reason) {
        deployedError = errorText(reason);
      }
      drawForm();
    }

    // A picker of the deployed records of one kind; the empty choice names none.
    function deployedPicker(id: string, kind: DeployedKind, get: () => string, set: (v: string) => void): HTMLSelectElement {
      const select = h("select", { id },
        h("option", { value: "" }, t("deliver.deployedNone")),
        ...deployedChoices(deployed, kind, form).map((c) => h("option", { value: c.value, title: c.value }, c.label)));
      select.value = get();
      select.addEventListener("change", () => {
        set(select.value);
        drawForm();
      });
      return select;
    }

    const readJobs = newestOnly(getAllJobs);
    async function loadJobs(): Promise<void> {
      try {
        const all = await readJobs();
        if (all === STALE) return;
        jobs = all.filter((j) => isDeliverAction(j.job_type));
        loadError = undefined;
      } catch (reason) {
        loadError = errorText(reason);
      }
      drawJobs();
    }

    async function send(): Promise<void> {
      const built = payloadFromForm(form);
      if ("missing" in built) {
        note = { ok: false, text: t(MISSING_KEYS[built.missing]) };
        drawForm();
        return;
      }
      if (sending) return;
      sending = true;
      drawForm();
      try {
        const job = await submitJob(form.action, built.payload, 0);
        note = { ok: true, text: t("deliver.submitted", { id: job.id }) };
      } catch (reason) {
        note = { ok: false, text: errorText(reason) };
      }
      sending = false;
      drawForm();
      await loadJobs();
    }

    function textInput(id: string, get: () => string, set: (v: string) => void, placeholder?: string): HTMLInputElement {
      const input = drafts.keep(h("input", { type: "text", id, placeholder, autocomplete: "off" }));
      if (input.value === "" && get() !== "") input.value = get();
      set(input.value);
      input.addEventListener("input", () => set(input.value));
      return input;
    }

    function drawForm(): void {
      keepOffered(form, deployed);
      const sources = drafts.keep(h("textarea", { id: "deliver-sources", rows: "4", placeholder: t("deliver.sourcesPlaceholder") }));
      form.sources = sources.value;
      sources.addEventListener("input", () => (form.sources = sources.value));

      const action = h("select", { id: "deliver-action" }, ...DELIVER_ACTIONS.map((a) => h("option", { value: a }, t(ACTION_LABELS[a]))));
      action.value = form.action;
      const key = h(
        "select",
        { id: "deliver-connector-key" },
        ...(keys.includes(form.connectorKey) ? keys : [form.connectorKey, ...keys]).map((k) => h("option", { value: k }, connectorLabel(k))),
      );
      key.value = form.connectorKey;
      action.addEventListener("change", () => {
        form.action = action.value as DeliverAction;
        form.connectorKey = DEFAULT_CONNECTOR[form.action];
        drawForm();
      });
      key.addEventListener("change", () => {
        form.connectorKey = key.value;
        drawForm();
      });

      const sendButton = h("button", { type: "button", id: "deliver-send", class: "primary" }, t("deliver.send"));
      sendButton.disabled = sending;
      sendButton.addEventListener("click", () => void send());
      replaceChildren(
        formBody,
        loadError ? h("p", { class: "error", id: "deliver-load-error" }, t("common.error", { error: loadError })) : null,
        field(t("deliver.sources"), sources),
        field(t("deliver.action"), action),
        field(t("deliver.connectorKey"), key),
        field(t("deliver.deployedConnector"), deployedPicker("deliver-connector-id", "connectors", () => form.connectorId, (v) => (form.connectorId = v))),
        field(t("deliver.profile"), deployedPicker("deliver-profile-id", "profiles", () => form.profileId, (v) => (form.profileId = v))),
        field(t("deliver.mapping"), deployedPicker("deliver-mapping-id", "mappings", () => form.mappingId, (v) => (form.mappingId = v))),
        deployedError
          ? h("p", { class: "error", id: "deliver-deployed-error" }, t("deliver.deployedError", { error: deployedError }))
          : null,
        ...deployedProblems.map((p) => h("p", { class: "error deliver-deployed-problem" }, p)),
        field(t("deliver.label"), textInput("deliver-label", () => form.label, (v) => (form.label = v), t("deliver.labelPlaceholder"))),
        isBxf(form) ? bxfFields() : null,
        h("div", { class: "actions" }, sendButton),
        note ? h("p", { id: "deliver-note", class: note.ok ? "ok" : "error", "data-outcome": note.ok ? "ok" : "error" }, note.text) : null,
      );
    }

    // What the BXF document says: its body form, the material's house id and its title.
    function bxfFields(): HTMLElement {
      const type = h("select", { id: "deliver-bxf-message-type" },
        ...BXF_MESSAGE_TYPES.map((m) => h("option", { value: m }, t(BXF_TYPE_KEYS[m]))));
      type.value = form.bxfMessageType;
      type.addEventListener("change", () => (form.bxfMessageType = type.value as BxfMessageType));
      return h("fieldset", { id: "deliver-bxf" },
        h("legend", {}, t("deliver.bxf.title")),
        field(t("deliver.bxf.messageType"), type),
        field(t("deliver.bxf.assetId"), textInput("deliver-bxf-asset-id", () => form.bxfAssetId, (v) => (form.bxfAssetId = v),
          t("deliver.bxf.assetIdPlaceholder"))),
        field(t("deliver.bxf.titleField"), textInput("deliver-bxf-title", () => form.bxfTitle, (v) => (form.bxfTitle = v))));
    }

    function jobRow(job: Job): HTMLElement {
      const outcome = outcomeOf(job.result_json);
      const details: (HTMLElement | null)[] = [];
      if (outcome?.outputPath) details.push(h("div", { class: "delivery-output" }, t("deliver.outputPath", { path: outcome.outputPath })));
      if (outcome?.externalJobId)
        details.push(h("div", { class: "delivery-external-id" }, t("deliver.externalJobId", { id: outcome.externalJobId })));
      if (outcome && outcome.diagnostics.length > 0)
        details.push(h("pre", { class: "delivery-diagnostics" }, outcome.diagnostics.join("\n")));
      if (job.error_message) details.push(h("div", { class: "delivery-error error" }, job.error_message));
      return h(
        "tr",
        { "data-job-id": job.id, "data-status": job.status },
        h("td", {}, isDeliverAction(job.job_type) ? t(ACTION_LABELS[job.job_type]) : job.job_type),
        h("td", { class: "job-status" }, jobStatusText(job.status)),
        h("td", { class: "delivery-result" }, ...details),
        timeCell(job.created_at),
      );
    }

    function drawJobs(): void {
      if (jobs.length === 0) {
        replaceChildren(jobsBody, h("p", { class: "empty" }, t("deliver.noJobs")));
        return;
      }
      const head = h("tr", {}, ...(["deliver.column.action", "deliver.column.status", "deliver.column.result", "deliver.column.created"] as const).map((k) => h("th", {}, t(k))));
      replaceChildren(jobsBody, h("table", { class: "grid", id: "deliver-jobs-table" }, h("thead", {}, head), h("tbody", {}, ...jobs.map(jobRow))));
    }

    const refresh = h("button", { type: "button", class: "refresh", id: "deliver-refresh" }, t("common.refresh"));
    refresh.addEventListener("click", () => void loadJobs());
    const offs = [
      listen<JobProgress>("job-progress", (p) => {
        if (jobs.some((j) => j.id === p.job_id)) void loadJobs();
      }),
      ...["job-completed", "job-failed", "job-cancelled"].map((name) => listen(name, () => void loadJobs())),
    ];
    drawForm();
    drawJobs();
    void loadKeys();
    void loadDeployed();
    void loadJobs();

    const element = h(
      "div",
      { class: "screen deliver wide" },
      h("section", { class: "panel", id: "deliver" }, h("header", {}, h("h2", {}, t("deliver.title"))), formBody),
      h("section", { class: "panel", id: "deliver-queue" }, h("header", {}, h("h2", {}, t("deliver.jobsTitle")), h("div", {}, refresh)), jobsBody),
    );
    return { element, dispose: () => offs.forEach((off) => off()) };
  },
};
