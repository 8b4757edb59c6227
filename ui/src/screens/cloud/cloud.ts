// Cloud: the storage providers (the secret typed into a password field and never listed or
// shown back when editing) with whether each one's storage answers, the uploads with their
// progress, pause, resume, cancel and the bandwidth limit, and a browser of a provider's
// bucket with download; the offline notice and queue, and the bucket watches (added and
// edited) with the monitor's switch.
import { errorText } from "../../bridge/bridge";
import { newestOnly, STALE } from "../../bridge/newest";
import {
  addBucketWatch,
  addCloudProvider,
  deleteBucketWatch,
  getAllWorkflows,
  getBucketWatches,
  startBucketMonitor,
  stopBucketMonitor,
  updateBucketWatch,
  type BucketWatch,
  type OfflineQueueItem,
  type Workflow,
  cancelCloudUpload,
  clearCompletedUploads,
  deleteCloudProvider,
  downloadFromBucket,
  getAllCloudUploads,
  getCloudProviders,
  getUploadThrottle,
  listBucketContents,
  pauseCloudUpload,
  resumeCloudUpload,
  setUploadThrottle,
  startCloudUpload,
  testCloudConnection,
  updateCloudProvider,
  type BucketObject,
  type CloudProvider,
  type CloudUpload,
} from "../../bridge/commands";
import { on } from "../../bridge/events";
import { openDialog } from "../../bridge/shell";
import { h, replaceChildren, timeCell } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import { en } from "../../i18n/messages/en";
import type { Screen } from "../../router/router";
import { formatBytes } from "../../views/format";
import {
  bucketMonitorOn,
  clearFinished,
  isOnline,
  offlineItems,
  providerConnectivity,
  queueCount,
  reloadOfflineQueue,
  retryItem,
  setBucketMonitorOn,
  subscribeConnectivity,
  unreachableProviders,
} from "../../state/connectivity";
import {
  applyProgress,
  credentialsJson,
  editedCredentialsJson,
  emptyProviderForm,
  isDeferred,
  PROVIDER_TYPES,
  providerFormFrom,
  uploadActions,
  type ProviderForm,
} from "./form";

// The upload status words in the user's language (the rows keep the stored word as data).
const UPLOAD_STATUS: Record<string, MessageKey> = {
  pending: "cloud.upload.status.pending",
  uploading: "cloud.upload.status.uploading",
  paused: "cloud.upload.status.paused",
  verifying: "cloud.upload.status.verifying",
  completed: "cloud.upload.status.completed",
  failed: "cloud.upload.status.failed",
  cancelled: "cloud.upload.status.cancelled",
};

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

function button(id: string | undefined, cls: string, key: MessageKey, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", id, class: cls }, t(key));
  b.addEventListener("click", onClick);
  return b;
}

function textInput(id: string, value: string, onInput: (v: string) => void, type = "text"): HTMLInputElement {
  const input = h("input", { type, id, autocomplete: type === "password" ? "new-password" : "off" });
  input.value = value;
  input.addEventListener("input", () => onInput(input.value));
  return input;
}

// A provider's kind as the user knows it; a kind this screen does not know as stored.
function providerTypeText(type: string): string {
  const key = `cloud.providerType.${type}`;
  return key in en ? t(key as MessageKey) : type;
}

function providerSelect(id: string, providers: CloudProvider[], selected: string, onChange: (id: string) => void) {
  const select = h("select", { id });
  for (const p of providers) {
    const option = h("option", { value: p.id }, `${p.name} (${p.bucket})`);
    option.selected = p.id === selected;
    select.append(option);
  }
  select.addEventListener("change", () => onChange(select.value));
  return select;
}

export const cloudScreen: Screen = {
  mount() {
    let providers: CloudProvider[] = [];
    let uploads: CloudUpload[] = [];
    let objects: BucketObject[] | undefined;
    let error: string | undefined;
    const tests: Record<string, { ok: boolean; text: string }> = {};
    let form: ProviderForm = emptyProviderForm();
    let formError: string | undefined;
    let editing: CloudProvider | undefined;  // the provider the form edits; none: a new one
    let uploadProvider = "";
    let uploadPath = "";
    let uploadKey = "";
    let uploadError: string | undefined;
    let uploadNote: string | undefined;
    let throttleOn = false;
    let throttleMbps = "0";
    let browseProvider = "";
    let browsePrefix = "";
    let browseNote: { ok: boolean; text: string } | undefined;
    let watches: BucketWatch[] = [];
    let workflows: Workflow[] = [];
    const watchForm = { provider: "", bucket: "", prefix: "", workflow: "", interval: "30" };
    let watchError: string | undefined;
    // The watch being edited in its row, with the values typed so far.
    let watchEdit: { id: string; prefix: string; workflow: string; interval: string } | undefined;

    const providersBody = h("div", { class: "section-body", id: "cloud-providers-body" });
    const formBody = h("div", { class: "section-body", id: "cloud-provider-form" });
    const formTitle = h("h2", {}, t("cloud.form.title"));
    const uploadsBody = h("div", { class: "section-body", id: "cloud-uploads-body" });
    const browserBody = h("div", { class: "section-body", id: "cloud-browser-body" });
    const noticeBox = h("div", { id: "cloud-offline-box" });
    const statusBar = h("div", { class: "status-bar", id: "cloud-status-bar" });
    const queueBody = h("div", { class: "section-body", id: "cloud-queue-body" });
    const watchesBody = h("div", { class: "section-body", id: "cloud-watches-body" });

    const fail = (reason: unknown) => {
      error = errorText(reason);
      draw();
    };

    // Reads answer out of order (commands run side by side): only the read begun last is
    // applied, so a list read before a provider was added never resets the pickers to it.
    const readAll = newestOnly(async () => {
      const [readProviders, readUploads] = await Promise.all([getCloudProviders(), getAllCloudUploads()]);
      const throttle = await getUploadThrottle();
      const [readWatches, readWorkflows] = await Promise.all([getBucketWatches(), getAllWorkflows()]);
      return { readProviders, readUploads, throttle, readWatches, readWorkflows };
    });

    async function reload(): Promise<void> {
      try {
        const got = await readAll();
        if (got === STALE) return;  // a newer read draws
        providers = got.readProviders;
        uploads = got.readUploads;
        throttleOn = got.throttle.enabled;
        throttleMbps = String(got.throttle.max_mbps);
        if (!providers.some((p) => p.id === uploadProvider)) uploadProvider = providers[0]?.id ?? "";
        if (!providers.some((p) => p.id === browseProvider)) browseProvider = providers[0]?.id ?? "";
        watches = got.readWatches;
        workflows = got.readWorkflows;
        if (!providers.some((p) => p.id === watchForm.provider)) watchForm.provider = providers[0]?.id ?? "";
        error = undefined;
      } catch (reason) {
        error = errorText(reason);
      }
      draw();
    }

    async function runTest(p: CloudProvider): Promise<void> {
      tests[p.id] = { ok: true, text: t("cloud.testing") };
      drawProviders();
      try {
        const ok = await testCloudConnection(p.id);
        tests[p.id] = { ok, text: t(ok ? "cloud.test.ok" : "cloud.test.failed") };
      } catch (reason) {
        tests[p.id] = { ok: false, text: errorText(reason) };
      }
      drawProviders();
    }

    function drawProviders(): void {
      if (providers.length === 0) {
        replaceChildren(providersBody, h("p", { class: "empty" }, t("cloud.providers.none")));
        return;
      }
      const head = h("tr", {}, ...(["cloud.column.name", "cloud.column.type", "cloud.column.bucket", "cloud.column.connection",
        "cloud.column.actions"] as const).map((k) => h("th", {}, t(k))));
      const rows = providers.map((p) => {
        const result = tests[p.id];
        const state = providerConnectivity(p.id);
        const connection = state === undefined
          ? h("td", { class: "provider-connection", "data-reachable": "unknown" }, t("cloud.connection.unchecked"))
          : state.reachable
            ? h("td", { class: "provider-connection ok", "data-reachable": "true" }, t("cloud.connection.ok"))
            : h("td", { class: "provider-connection error", "data-reachable": "false" },
              t("cloud.connection.down", { error: state.last_error ?? "" }));
        return h(
          "tr",
          { "data-provider-id": p.id },
          h("td", { class: "provider-name" }, p.name),
          h("td", { class: "provider-type", title: p.provider_type }, providerTypeText(p.provider_type)),
          h("td", {}, p.prefix ? `${p.bucket}/${p.prefix}` : p.bucket),
          connection,
          h(
            "td",
            { class: "actions" },
            button(undefined, "provider-test", "cloud.test", () => void runTest(p)),
            button(undefined, "provider-edit", "cloud.edit", () => {
              editing = p;
              form = providerFormFrom(p);
              formError = undefined;
              drawForm();
              document.getElementById("provider-name")?.focus();
            }),
            button(undefined, "provider-delete", "cloud.delete", () =>
              void deleteCloudProvider(p.id).then(reload, fail)),
            result ? h("span", { class: `provider-result ${result.ok ? "ok" : "error"}`,
              "data-outcome": result.ok ? "ok" : "error" }, result.text) : null,
          ),
        );
      });
      replaceChildren(providersBody,
        h("table", { class: "grid", id: "cloud-providers-table" }, h("thead", {}, head), h("tbody", {}, ...rows)));
    }

    function stopEditing(): void {
      editing = undefined;
      form = emptyProviderForm();
      formError = undefined;
      drawForm();
    }

    async function saveEdited(p: CloudProvider): Promise<void> {
      if (!form.name.trim() || !form.bucket.trim()) {
        formError = t("cloud.form.missingEdit");
        drawForm();
        return;
      }
      try {
        await updateCloudProvider(p.id, { name: form.name.trim(), credentialsJson: editedCredentialsJson(p, form),
          bucket: form.bucket.trim(), prefix: form.prefix.trim() });
        editing = undefined;
        form = emptyProviderForm();
        formError = undefined;
        await reload();
      } catch (reason) {
        formError = t("cloud.form.saveFailed", { error: errorText(reason) });
      }
      drawForm();
    }

    async function saveProvider(): Promise<void> {
      if (editing) return saveEdited(editing);
      const credentials = credentialsJson(form);
      if (!credentials) {
        formError = t("cloud.form.missing");
        drawForm();
        return;
      }
      try {
        await addCloudProvider(form.name.trim(), form.type, credentials, form.bucket.trim(),
          form.prefix.trim() === "" ? null : form.prefix.trim());
        form = emptyProviderForm();
        formError = undefined;
        await reload();
      } catch (reason) {
        formError = t("cloud.form.failed", { error: errorText(reason) });
      }
      drawForm();
    }

    function drawForm(): void {
      const type = h("select", { id: "provider-type" });
      for (const value of PROVIDER_TYPES) {
        const option = h("option", { value }, providerTypeText(value));
        option.selected = value === form.type;
        type.append(option);
      }
      type.addEventListener("change", () => (form.type = type.value));
      // A provider's type never changes once added.
      type.disabled = editing !== undefined;
      formTitle.textContent = editing ? t("cloud.form.editTitle", { name: editing.name }) : t("cloud.form.title");
      const secret = textInput("provider-secret-key", form.secretKey, (v) => (form.secretKey = v), "password");
      if (editing?.secret_set) secret.placeholder = t("cloud.form.secretKeep");
      const pathStyle = h("input", { type: "checkbox", id: "provider-path-style" });
      pathStyle.checked = form.pathStyle;
      pathStyle.addEventListener("change", () => (form.pathStyle = pathStyle.checked));
      replaceChildren(
        formBody,
        field(t("cloud.form.name"), textInput("provider-name", form.name, (v) => (form.name = v))),
        field(t("cloud.form.type"), type),
        field(t("cloud.form.bucket"), textInput("provider-bucket", form.bucket, (v) => (form.bucket = v))),
        field(t("cloud.form.prefix"), textInput("provider-prefix", form.prefix, (v) => (form.prefix = v))),
        field(t("cloud.form.accessKey"), textInput("provider-access-key", form.accessKey, (v) => (form.accessKey = v))),
        field(t("cloud.form.secretKey"), secret),
        field(t("cloud.form.region"), textInput("provider-region", form.region, (v) => (form.region = v))),
        field(t("cloud.form.endpoint"), textInput("provider-endpoint", form.endpoint, (v) => (form.endpoint = v))),
        field(t("cloud.form.pathStyle"), pathStyle),
        h("div", { class: "buttons" },
          button("provider-save", "primary", editing ? "cloud.form.save" : "cloud.form.add", () => void saveProvider()),
          editing ? button("provider-edit-cancel", "", "cloud.form.cancelEdit", stopEditing) : null),
        formError ? h("p", { class: "error", id: "provider-form-error" }, formError) : null,
      );
    }

    async function start(): Promise<void> {
      try {
        await startCloudUpload(uploadProvider, uploadPath, uploadKey.trim() === "" ? null : uploadKey.trim());
        uploadError = undefined;
        uploadPath = "";
        uploadKey = "";
        // A deferred upload has just joined the offline queue.
        void reloadOfflineQueue();
        await reload();
      } catch (reason) {
        uploadError = t("cloud.upload.failed", { error: errorText(reason) });
        drawUploads();
      }
    }

    function uploadRow(u: CloudUpload): HTMLElement {
      const actions = uploadActions(u.status);
      // A refusal (a deferred upload whose storage still does not answer) shows by the list.
      const act = (run: () => Promise<unknown>) => () =>
        void run().then(() => {
          uploadNote = undefined;
          void reloadOfflineQueue();
          return reload();
        }, (reason) => {
          uploadNote = errorText(reason);
          drawUploadList();
        });
      const pct = u.file_size > 0 ? Math.min(100, (u.bytes_uploaded / u.file_size) * 100) : u.status === "completed" ? 100 : 0;
      const bar = h("progress", { max: "100", value: String(pct) });
      const provider = providers.find((p) => p.id === u.provider_id);
      const word = UPLOAD_STATUS[u.status] ? t(UPLOAD_STATUS[u.status]) : u.status;
      const status = u.status === "completed" && u.checksum_verified
        ? `${word} (${t("cloud.upload.verified")})`
        : isDeferred(u) ? t("cloud.upload.deferred", { name: provider?.name ?? u.provider_id }) : word;
      return h(
        "tr",
        { "data-upload-id": u.id, "data-status": u.status, "data-provider-id": u.provider_id,
          "data-deferred": String(isDeferred(u)) },
        h("td", { class: "upload-file" }, u.local_path),
        h("td", { class: "upload-key" }, `s3://${u.bucket}/${u.s3_key}`),
        h("td", { class: "upload-status" }, status,
          u.error_message && !isDeferred(u) ? h("div", { class: "error" }, u.error_message) : null),
        h("td", {}, bar, ` ${formatBytes(u.bytes_uploaded)} / ${formatBytes(u.file_size)}`),
        h(
          "td",
          { class: "actions" },
          actions.pause ? button(undefined, "upload-pause", "cloud.upload.pause", act(() => pauseCloudUpload(u.id))) : null,
          actions.resume ? button(undefined, "upload-resume", "cloud.upload.resume", act(() => resumeCloudUpload(u.id))) : null,
          actions.cancel ? button(undefined, "upload-cancel", "cloud.upload.cancel", act(() => cancelCloudUpload(u.id))) : null,
        ),
      );
    }

    function drawUploads(): void {
      if (providers.length === 0) {
        replaceChildren(uploadsBody, h("p", { class: "empty" }, t("cloud.needProvider")));
        return;
      }
      const path = textInput("upload-path", uploadPath, (v) => (uploadPath = v));
      const choose = button("upload-choose", "", "cloud.upload.choose", () =>
        void openDialog({ directory: false, multiple: false, title: t("cloud.upload.choose") }).then((picked) => {
          if (typeof picked === "string") {
            uploadPath = picked;
            drawUploads();
          }
        }, fail));
      const throttleBox = h("input", { type: "checkbox", id: "throttle-enabled" });
      throttleBox.checked = throttleOn;
      throttleBox.addEventListener("change", () => (throttleOn = throttleBox.checked));
      const mbps = textInput("throttle-mbps", throttleMbps, (v) => (throttleMbps = v), "number");
      const applyThrottle = button("throttle-apply", "", "cloud.throttle.apply", () =>
        void setUploadThrottle(throttleOn, Number(throttleMbps) || 0).then(reload, fail));
      replaceChildren(
        uploadsBody,
        field(t("cloud.upload.provider"), providerSelect("upload-provider", providers, uploadProvider, (v) => (uploadProvider = v))),
        field(t("cloud.upload.file"), h("span", { class: "row" }, path, choose)),
        field(t("cloud.upload.key"), textInput("upload-key", uploadKey, (v) => (uploadKey = v))),
        h("div", { class: "buttons" }, button("upload-start", "primary", "cloud.upload.start", () => void start()),
          button("upload-clear", "", "cloud.upload.clear", () => void clearFinishedUploads())),
        uploadError ? h("p", { class: "error", id: "upload-error" }, uploadError) : null,
        h("div", { class: "throttle" }, throttleBox, ` ${t("cloud.throttle")} `, mbps, ` ${t("cloud.throttle.unit")} `, applyThrottle),
        uploadsList,
      );
      drawUploadList();
    }

    // The list alone: redrawn on progress and while uploads run, it leaves the form's fields
    // (and what is typed in them) alone.
    const uploadsList = h("div", { id: "cloud-uploads-list" });
    function drawUploadList(): void {
      const head = h("tr", {}, ...(["cloud.column.file", "cloud.column.key", "cloud.column.status", "cloud.column.progress",
        "cloud.column.actions"] as const).map((k) => h("th", {}, t(k))));
      replaceChildren(
        uploadsList,
        uploadNote ? h("p", { class: "error", id: "upload-note" }, uploadNote) : null,
        uploads.length === 0
          ? h("p", { class: "empty" }, t("cloud.uploads.none"))
          : h("table", { class: "grid", id: "cloud-uploads-table" }, h("thead", {}, head), h("tbody", {}, ...uploads.map(uploadRow))),
      );
    }

    // A run that fails or is cancelled sends no progress: while any upload is under way the
    // list is read again every two seconds, so its end shows without a refresh.
    const running = (u: CloudUpload) => ["pending", "uploading", "verifying"].includes(u.status);
    const poll = window.setInterval(() => {
      if (!uploads.some(running)) return;
      void getAllCloudUploads().then((list) => {
        uploads = list;
        drawUploadList();
      }, (reason) => console.error("uploads", reason));
    }, 2000);

    // Parts a failed or cancelled upload left in the bucket go with it; one that cannot be
    // removed keeps its row, and the warning says why.
    async function clearFinishedUploads(): Promise<void> {
      try {
        const result = await clearCompletedUploads();
        uploadNote = result.warnings.length > 0 ? result.warnings.join("\n") : undefined;
        await reload();
      } catch (reason) {
        uploadNote = errorText(reason);
        drawUploadList();
      }
    }

    async function browse(): Promise<void> {
      try {
        objects = await listBucketContents(browseProvider, browsePrefix === "" ? null : browsePrefix);
        browseNote = undefined;
      } catch (reason) {
        objects = undefined;
        browseNote = { ok: false, text: errorText(reason) };
      }
      drawBrowser();
    }

    async function download(o: BucketObject): Promise<void> {
      const folder = await openDialog({ directory: true, multiple: false, title: t("cloud.browser.download") });
      if (typeof folder !== "string") return;
      const name = o.key.split("/").pop() || "download";
      const dest = `${folder.replace(/\/+$/, "")}/${name}`;
      try {
        const bytes = await downloadFromBucket(browseProvider, o.key, dest);
        browseNote = { ok: true, text: t("cloud.browser.downloaded", { bytes: formatBytes(bytes), path: dest }) };
      } catch (reason) {
        browseNote = { ok: false, text: errorText(reason) };
      }
      drawBrowser();
    }

    function drawBrowser(): void {
      if (providers.length === 0) {
        replaceChildren(browserBody, h("p", { class: "empty" }, t("cloud.needProvider")));
        return;
      }
      const head = h("tr", {}, ...(["cloud.column.key", "cloud.column.size", "cloud.column.modified", "cloud.column.actions"] as const)
        .map((k) => h("th", {}, t(k))));
      const objectRow = (o: BucketObject) =>
        h("tr", { "data-key": o.key },
          h("td", { class: "object-key" }, o.key),
          h("td", {}, formatBytes(o.size)),
          timeCell(o.last_modified),
          h("td", {}, button(undefined, "object-download", "cloud.browser.download", () => void download(o))));
      let list: HTMLElement | null = null;
      if (objects !== undefined)
        list = objects.length === 0
          ? h("p", { class: "empty" }, t("cloud.browser.none"))
          : h("table", { class: "grid", id: "cloud-objects-table" }, h("thead", {}, head),
            h("tbody", {}, ...objects.map(objectRow)));
      replaceChildren(
        browserBody,
        field(t("cloud.upload.provider"), providerSelect("browse-provider", providers, browseProvider, (v) => (browseProvider = v))),
        field(t("cloud.browser.prefix"), textInput("browse-prefix", browsePrefix, (v) => (browsePrefix = v))),
        h("div", { class: "buttons" }, button("browse-list", "primary", "cloud.browser.list", () => void browse())),
        browseNote ? h("p", { class: browseNote.ok ? "ok" : "error", id: "browse-note" }, browseNote.text) : null,
        list,
      );
    }

    function drawConnectivity(): void {
      const down = unreachableProviders().map((s) => providers.find((p) => p.id === s.id)?.name ?? s.id);
      replaceChildren(noticeBox, isOnline() ? null : h("p", { class: "notice warning", id: "cloud-offline-notice" },
        down.length > 0 ? t("cloud.offline.providers", { names: down.join(", ") }) : t("cloud.offline")));
      const count = queueCount();
      statusBar.dataset.count = String(count);
      replaceChildren(statusBar, t("cloud.status.queue", { count }));
    }

    function queueRow(item: OfflineQueueItem): HTMLElement {
      let file = "";
      try {
        const payload = JSON.parse(item.payload_json) as { local_path?: unknown };
        if (typeof payload.local_path === "string") file = payload.local_path;
      } catch {
        file = "";
      }
      return h(
        "tr",
        { "data-item-id": item.id, "data-status": item.status },
        h("td", {}, item.job_type),
        h("td", { class: "queue-file" }, file),
        h("td", {}, String(item.priority)),
        timeCell(item.created_at),
        h("td", { class: "queue-status" }, item.status),
        h("td", { class: "actions" }, item.status === "failed"
          ? button(undefined, "queue-retry", "cloud.queue.retry", () => void retryItem(item.id).catch(fail))
          : null),
      );
    }

    function drawQueue(): void {
      const items = offlineItems();
      const head = h("tr", {}, ...(["cloud.column.job", "cloud.column.file", "cloud.column.priority", "cloud.column.created",
        "cloud.column.status", "cloud.column.actions"] as const).map((k) => h("th", {}, t(k))));
      replaceChildren(
        queueBody,
        h("div", { class: "buttons" }, button("queue-clear", "", "cloud.queue.clear", () => void clearFinished().catch(fail))),
        items.length === 0
          ? h("p", { class: "empty" }, t("cloud.queue.none"))
          : h("table", { class: "grid", id: "cloud-queue-table" }, h("thead", {}, head), h("tbody", {}, ...items.map(queueRow))),
      );
    }

    async function addWatch(): Promise<void> {
      if (watchForm.bucket.trim() === "") {
        watchError = t("cloud.watches.missing");
        drawWatches();
        return;
      }
      const interval = Number.parseInt(watchForm.interval, 10);
      try {
        await addBucketWatch(watchForm.provider, watchForm.bucket.trim(), watchForm.prefix === "" ? null : watchForm.prefix,
          watchForm.workflow === "" ? null : watchForm.workflow, Number.isFinite(interval) ? interval : null);
        watchForm.bucket = "";
        watchForm.prefix = "";
        watchError = undefined;
        await reload();
      } catch (reason) {
        watchError = errorText(reason);
        drawWatches();
      }
    }

    async function switchMonitor(on: boolean): Promise<void> {
      try {
        await (on ? startBucketMonitor() : stopBucketMonitor());
        setBucketMonitorOn(on);
      } catch (reason) {
        fail(reason);
      }
    }

    async function saveWatch(): Promise<void> {
      if (!watchEdit) return;
      const interval = Number.parseInt(watchEdit.interval, 10);
      try {
        // An empty workflow clears it; an empty prefix watches the whole bucket.
        await updateBucketWatch(watchEdit.id, { prefix: watchEdit.prefix, autoWorkflowId: watchEdit.workflow,
          pollIntervalSecs: Number.isFinite(interval) ? interval : undefined });
        watchEdit = undefined;
        watchError = undefined;
        await reload();
      } catch (reason) {
        watchError = errorText(reason);
        drawWatches();
      }
    }

    function workflowPicker(id: string, selected: string, onChange: (v: string) => void): HTMLSelectElement {
      const select = h("select", { id });
      for (const [value, label] of [["", t("cloud.watches.noWorkflow")], ...workflows.map((f) => [f.id, f.name])]) {
        const option = h("option", { value }, label);
        option.selected = value === selected;
        select.append(option);
      }
      select.addEventListener("change", () => onChange(select.value));
      return select;
    }

    function editedWatchRow(wt: BucketWatch, edit: NonNullable<typeof watchEdit>): HTMLElement {
      const provider = providers.find((p) => p.id === wt.provider_id);
      return h(
        "tr",
        { "data-watch-id": wt.id, class: "editing" },
        h("td", {}, provider?.name ?? wt.provider_id),
        h("td", { class: "watch-location" }, `${wt.bucket}/`,
          textInput("watch-edit-prefix", edit.prefix, (v) => (edit.prefix = v))),
        h("td", {}, workflowPicker("watch-edit-workflow", edit.workflow, (v) => (edit.workflow = v))),
        h("td", {}, textInput("watch-edit-interval", edit.interval, (v) => (edit.interval = v), "number")),
        h("td", { class: "watch-last-seen" }, wt.last_seen_key ?? ""),
        wt.last_poll_at ? timeCell(wt.last_poll_at) : h("td", {}, ""),
        h("td", {}),
        h("td", { class: "actions" },
          button("watch-edit-save", "primary", "cloud.watches.save", () => void saveWatch()),
          button("watch-edit-cancel", "", "cloud.watches.cancelEdit", () => {
            watchEdit = undefined;
            drawWatches();
          })),
      );
    }

    function watchRow(wt: BucketWatch): HTMLElement {
      if (watchEdit?.id === wt.id) return editedWatchRow(wt, watchEdit);
      const enabled = h("input", { type: "checkbox", class: "watch-enabled", "aria-label": t("cloud.watches.enabled") });
      enabled.checked = wt.enabled;
      enabled.addEventListener("change", () => void updateBucketWatch(wt.id, { enabled: enabled.checked }).then(reload, fail));
      const provider = providers.find((p) => p.id === wt.provider_id);
      const workflow = workflows.find((f) => f.id === wt.auto_workflow_id);
      return h(
        "tr",
        { "data-watch-id": wt.id },
        h("td", {}, provider?.name ?? wt.provider_id),
        h("td", { class: "watch-location" }, `${wt.bucket}/${wt.prefix}`),
        h("td", { class: "watch-workflow" }, workflow?.name ?? (wt.auto_workflow_id ?? t("cloud.watches.noWorkflow"))),
        h("td", {}, String(wt.poll_interval_secs)),
        h("td", { class: "watch-last-seen" }, wt.last_seen_key ?? ""),
        wt.last_poll_at ? timeCell(wt.last_poll_at) : h("td", {}, ""),
        h("td", {}, enabled),
        h("td", { class: "actions" },
          button(undefined, "watch-edit", "cloud.watches.edit", () => {
            watchEdit = { id: wt.id, prefix: wt.prefix, workflow: wt.auto_workflow_id ?? "",
              interval: String(wt.poll_interval_secs) };
            drawWatches();
          }),
          button(undefined, "watch-delete", "cloud.watches.delete", () => void deleteBucketWatch(wt.id).then(reload, fail))),
      );
    }

    function drawWatches(): void {
      if (providers.length === 0) {
        replaceChildren(watchesBody, h("p", { class: "empty" }, t("cloud.needProvider")));
        return;
      }
      const on = bucketMonitorOn();
      const workflowSelect = workflowPicker("watch-workflow", watchForm.workflow, (v) => (watchForm.workflow = v));
      const head = h("tr", {}, ...(["cloud.upload.provider", "cloud.watches.bucket", "cloud.watches.workflow",
        "cloud.watches.interval", "cloud.watches.lastSeen", "cloud.watches.lastPoll", "cloud.watches.enabled",
        "cloud.column.actions"] as const).map((k) => h("th", {}, t(k))));
      replaceChildren(
        watchesBody,
        h("div", { class: "row monitor" },
          h("span", { id: "watch-monitor-state", "data-on": String(on) },
            `${t("cloud.watches.monitor")}: ${t(on ? "cloud.watches.monitor.on" : "cloud.watches.monitor.off")} `),
          on ? button("watch-monitor-stop", "", "cloud.watches.stop", () => void switchMonitor(false))
            : button("watch-monitor-start", "primary", "cloud.watches.start", () => void switchMonitor(true))),
        field(t("cloud.upload.provider"), providerSelect("watch-provider", providers, watchForm.provider, (v) => (watchForm.provider = v))),
        field(t("cloud.watches.bucket"), textInput("watch-bucket", watchForm.bucket, (v) => (watchForm.bucket = v))),
        field(t("cloud.watches.prefix"), textInput("watch-prefix", watchForm.prefix, (v) => (watchForm.prefix = v))),
        field(t("cloud.watches.workflow"), workflowSelect),
        field(t("cloud.watches.interval"), textInput("watch-interval", watchForm.interval, (v) => (watchForm.interval = v), "number")),
        h("div", { class: "buttons" }, button("watch-add", "primary", "cloud.watches.add", () => void addWatch())),
        watchError ? h("p", { class: "error", id: "watch-error" }, watchError) : null,
        watches.length === 0
          ? h("p", { class: "empty" }, t("cloud.watches.none"))
          : h("table", { class: "grid", id: "cloud-watches-table" }, h("thead", {}, head), h("tbody", {}, ...watches.map(watchRow))),
      );
    }

    const errorBox = h("div", { id: "cloud-error" });
    function draw(): void {
      replaceChildren(errorBox, error ? h("p", { class: "error" }, t("common.error", { error })) : null);
      drawConnectivity();
      drawProviders();
      drawUploads();
      drawQueue();
      drawWatches();
      drawBrowser();
    }

    const off = on("upload-progress", (p) => {
      uploads = applyProgress(uploads, p);
      drawUploadList();
      if (p.status === "completed") void reload();
    });
    const offConnectivity = subscribeConnectivity(() => {
      drawConnectivity();
      drawProviders();
      drawQueue();
      drawWatches();
    });
    drawForm();
    void reload();
    void reloadOfflineQueue();

    const refresh = button(undefined, "refresh", "common.refresh", () => void reload());
    const element = h(
      "div",
      { class: "screen cloud" },
      noticeBox,
      errorBox,
      h("section", { class: "panel", id: "cloud-providers" }, h("header", {}, h("h2", {}, t("cloud.providers")), refresh), providersBody),
      h("section", { class: "panel", id: "cloud-provider-editor" }, h("header", {}, formTitle), formBody),
      h("section", { class: "panel", id: "cloud-uploads" }, h("header", {}, h("h2", {}, t("cloud.uploads"))), uploadsBody),
      h("section", { class: "panel", id: "cloud-queue" }, h("header", {}, h("h2", {}, t("cloud.queue"))), queueBody),
      h("section", { class: "panel", id: "cloud-watches" }, h("header", {}, h("h2", {}, t("cloud.watches"))), watchesBody),
      h("section", { class: "panel", id: "cloud-browser" }, h("header", {}, h("h2", {}, t("cloud.browser"))), browserBody),
      statusBar,
    );
    return {
      element,
      dispose: () => {
        off();
        offConnectivity();
        window.clearInterval(poll);
      },
    };
  },
};
