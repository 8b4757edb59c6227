// Reports: the ingest sessions offloads record (filtered and searched), one session's
// detail with its reports (view, export, delete, generate), the report branding and the
// stored report templates.
import { errorText } from "../../bridge/bridge";
import {
  createReportTemplate,
  deleteReport,
  deleteReportTemplate,
  exportReport,
  generateReport,
  getIngestSession,
  getReportBranding,
  getReportHtml,
  listIngestSessions,
  listReports,
  listReportTemplates,
  searchSessions,
  setReportBranding,
  updateReportTemplate,
  type IngestSession,
  type Report,
  type ReportBranding,
  type ReportTemplate,
  type SessionDetail,
} from "../../bridge/commands";
import { downloadDir, openDialog } from "../../bridge/shell";
import { durationCell, h, replaceChildren, timeCell } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import * as cardStore from "../../state/cards";
import {
  anyControlSet,
  baseName,
  exportPath,
  fileLength,
  filterFromControls,
  SESSION_STATUSES,
  sessionCounts,
  sizeText,
  type FilterControls,
} from "./model";
import { parseDateText, storedFormatText } from "../../views/format";
import { hashListPanel } from "./hashlists";

// A file that is no clip (a sidecar, a note) has no length: its cell stays empty.
function lengthCell(len: { frames: number; fps: number | null } | null): HTMLTableCellElement {
  return len ? durationCell(len.frames, len.fps) : h("td", { class: "duration" });
}

function section(id: string, title: string, ...children: Node[]): HTMLElement {
  return h("section", { class: "panel", id }, h("h2", {}, title), ...children);
}

const SESSION_WORDS: Record<string, MessageKey> = {
  in_progress: "reports.session.in_progress",
  completed: "reports.session.completed",
  failed: "reports.session.failed",
  cancelled: "reports.session.cancelled",
};
const CLIP_WORDS: Record<string, MessageKey> = {
  verified: "reports.clip.verified",
  copied: "reports.clip.copied",
  failed: "reports.clip.failed",
};

// A stored status in the user's words; one this front end does not know is shown as stored.
function statusWord(words: Record<string, MessageKey>, status: string): string {
  return Object.prototype.hasOwnProperty.call(words, status) ? t(words[status]) : status;
}

export const reportsScreen: Screen = {
  mount() {
    let sessions: IngestSession[] = [];
    let detail: SessionDetail | undefined;
    let templates: ReportTemplate[] = [];
    let generating = false;
    let viewing: { id: string; html?: string } | undefined;
    let note: { kind: "notice" | "error"; text: string } | undefined;
    const controls: FilterControls = { search: "", status: "", from: "", to: "" };

    // Sessions and their filter.
    const search = h("input", { type: "search", id: "reports-search", placeholder: t("reports.search") });
    const status = h("select", { id: "reports-status", "aria-label": t("reports.status") },
      h("option", { value: "" }, t("reports.status.all")),
      ...SESSION_STATUSES.map((s) => h("option", { value: s }, statusWord(SESSION_WORDS, s))));
    // Days typed in the user's own date form: the browser's date field follows the system's.
    const dayInput = (id: string, label: MessageKey) => h("input", { type: "text", id, class: "day-input", inputmode: "numeric",
      autocomplete: "off", "aria-label": t(label), placeholder: t("reports.dayPattern") });
    const from = dayInput("reports-from", "reports.from");
    const to = dayInput("reports-to", "reports.to");
    const day = (input: HTMLInputElement): string => {
      const parsed = parseDateText(input.value);
      input.classList.toggle("invalid", parsed === null);
      input.title = parsed === null ? t("reports.dayInvalid") : "";
      return parsed ?? "";
    };
    const clearFilter = h("button", { type: "button", id: "reports-clear" }, t("reports.clearFilter"));
    const sessionsBody = h("div", { class: "section-body", id: "sessions-body" });
    const detailBody = h("div", { class: "section-body", id: "session-detail" });

    async function loadSessions(): Promise<void> {
      try {
        // A search alone looks through every past session; with a status or days the filter narrows it.
        const searchOnly = controls.search.trim() !== "" && !anyControlSet({ ...controls, search: "" });
        sessions = searchOnly ? await searchSessions(controls.search.trim())
          : await listIngestSessions(anyControlSet(controls) ? filterFromControls(controls) : null);
      } catch (e) {
        console.error("list_ingest_sessions", errorText(e)); // the list stays as it was
      }
      drawSessions();
    }
    function onFilter(): void {
      controls.search = search.value;
      controls.status = status.value;
      controls.from = day(from);
      controls.to = day(to);
      void loadSessions();
    }
    search.addEventListener("input", onFilter);
    for (const el of [status, from, to]) el.addEventListener("change", onFilter);
    for (const el of [from, to]) el.addEventListener("input", () => { if (parseDateText(el.value) !== null) onFilter(); });
    clearFilter.addEventListener("click", () => {
      search.value = status.value = from.value = to.value = "";
      onFilter();
    });

    function drawSessions(): void {
      clearFilter.hidden = !anyControlSet(controls);
      if (sessions.length === 0) return replaceChildren(sessionsBody, h("p", { class: "empty" }, t("reports.noSessions")));
      const head = h("tr", {}, ...(["reports.column.card", "reports.column.format", "reports.column.date",
        "reports.column.clips", "reports.column.status"] as const).map((k) => h("th", {}, t(k))));
      const rows = sessions.map((s) => {
        const row = h("tr", { "data-session-id": s.id, class: s.id === detail?.session.id ? "selected" : undefined },
          h("td", {}, s.card_name), h("td", {}, storedFormatText(s.card_format)), timeCell(s.started_at),
          h("td", {}, String(s.total_clips)), h("td", {}, h("span", { class: `badge status-${s.status}` }, statusWord(SESSION_WORDS, s.status))));
        row.addEventListener("click", () => void openSession(s.id));
        return row;
      });
      replaceChildren(sessionsBody, h("table", { class: "grid", id: "sessions-table" }, h("thead", {}, head),
        h("tbody", {}, ...rows)));
    }

    async function openSession(id: string): Promise<void> {
      try {
        detail = await getIngestSession(id);
        if (viewing && !detail.reports.some((r) => r.id === viewing?.id)) viewing = undefined;
      } catch (e) {
        console.error("get_ingest_session", errorText(e));
      }
      drawSessions();
      drawDetail();
    }

    // One session: its facts, clips, reports and the generate form.
    const format = h("select", { id: "report-format", "aria-label": t("reports.format") },
      h("option", { value: "html" }, "HTML"), h("option", { value: "pdf" }, "PDF"));
    const templateChoice = h("select", { id: "report-template", "aria-label": t("reports.template") });
    const generate = h("button", { type: "button", id: "report-generate" }, t("reports.generate"));
    generate.addEventListener("click", () => void onGenerate());

    async function onGenerate(): Promise<void> {
      if (!detail) return;
      generating = true;
      note = undefined;
      drawDetail();
      try {
        const made = await generateReport(detail.session.id, format.value, templateChoice.value || null);
        await listReports();
        viewing = { id: made.id };
        await openSession(detail.session.id);
        await view(made.id);
      } catch (e) {
        note = { kind: "error", text: errorText(e) };
      } finally {
        generating = false;
        drawDetail();
      }
    }

    async function view(id: string): Promise<void> {
      viewing = { id };
      drawDetail();
      try {
        const html = await getReportHtml(id);
        if (viewing?.id === id) viewing = { id, html };
      } catch (e) {
        viewing = undefined;
        note = { kind: "error", text: errorText(e) };
      }
      drawDetail();
    }

    async function onExport(r: Report): Promise<void> {
      try {
        const dest = exportPath(await downloadDir(), r);
        await exportReport(r.id, dest);
        note = { kind: "notice", text: t("reports.exported", { path: dest }) };
      } catch (e) {
        note = { kind: "error", text: errorText(e) || t("reports.exportFailed") };
      }
      drawDetail();
    }

    async function onDelete(r: Report): Promise<void> {
      try {
        await deleteReport(r.id);
        if (viewing?.id === r.id) viewing = undefined;
        await listReports();
      } catch (e) {
        note = { kind: "error", text: errorText(e) };
      }
      if (detail) await openSession(detail.session.id);
    }

    function reportRows(reports: Report[]): Node {
      if (reports.length === 0) return h("p", { class: "empty", id: "reports-none" }, t("reports.none"));
      const rows = reports.map((r) => {
        const viewBtn = h("button", { type: "button", class: "report-view" }, t("reports.view"));
        viewBtn.addEventListener("click", () => void view(r.id));
        const exportBtn = h("button", { type: "button", class: "report-export" }, t("reports.export"));
        exportBtn.addEventListener("click", () => void onExport(r));
        const deleteBtn = h("button", { type: "button", class: "report-delete danger" }, t("reports.delete"));
        deleteBtn.addEventListener("click", () => void onDelete(r));
        return h("tr", { class: "report-row", "data-report-id": r.id, "data-format": r.format },
          h("td", { class: "report-format" }, r.format.toUpperCase()), timeCell(r.generated_at),
          h("td", {}, sizeText(r.file_size_bytes)), h("td", { class: "actions" }, viewBtn, exportBtn, deleteBtn));
      });
      return h("table", { class: "grid", id: "reports-list" }, h("tbody", {}, ...rows));
    }

    function viewer(): Node | null {
      if (!viewing) return null;
      if (viewing.html === undefined) return h("p", { class: "loading", id: "report-loading" }, t("reports.loading"));
      // Report text comes from user templates: shown in a frame that runs no script.
      const frame = h("iframe", { id: "report-view", sandbox: "allow-same-origin", title: t("reports.view") });
      frame.srcdoc = viewing.html;
      return frame;
    }

    function drawDetail(): void {
      if (!detail) return replaceChildren(detailBody, h("p", { class: "empty" }, t("reports.pickSession")));
      const s = detail.session;
      const counts = sessionCounts(detail.clips);
      const facts: [string, string | null][] = [
        [t("reports.column.format"), storedFormatText(s.card_format)], [t("reports.camera"), s.camera_model],
        [t("reports.operator"), s.operator_name || null], [t("reports.column.clips"), String(counts.clips)],
        [t("reports.files"), String(counts.files)], [t("reports.source"), s.source_path],
      ];
      replaceChildren(templateChoice, h("option", { value: "" }, t("reports.template.builtin")),
        ...templates.map((tp) => h("option", { value: tp.id }, tp.name)));
      generate.disabled = generating;
      generate.textContent = generating ? t("reports.generating") : t("reports.generate");
      const catalogue = cardStore.cards().flatMap((card) => card.clips);
      const clips = detail.clips.length === 0 ? null : h("div", {},
        h("h3", {}, t("reports.clips", { count: detail.clips.length })),
        h("table", { class: "grid", id: "session-clips" },
          h("thead", {}, h("tr", {}, ...(["clips.column.name", "clips.column.codec", "clips.column.duration",
            "cloud.column.size", "reports.column.status"] as const).map((k) => h("th", {}, t(k))))),
          h("tbody", {}, ...detail.clips.map((c) =>
          h("tr", { class: c.error_message ? "error-row" : undefined }, h("td", {}, c.clip_name),
            h("td", {}, c.codec ?? "—"),
            lengthCell(fileLength(c, catalogue)),
            h("td", { class: "size" }, sizeText(c.file_size_bytes)),
            h("td", {}, statusWord(CLIP_WORDS, c.status), c.error_message ? h("span", { class: "error clip-error" }, " — ", c.error_message) : null))))));
      replaceChildren(detailBody,
        h("h3", { id: "session-title" }, s.card_name, " ", h("span", { class: `badge status-${s.status}` }, statusWord(SESSION_WORDS, s.status))),
        h("dl", { class: "facts" }, ...facts.filter(([, v]) => v).flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v!)])),
        h("p", { id: "session-counts", class: "muted", "data-clips": String(counts.clips), "data-files": String(counts.files) },
          t("reports.counts", { clips: counts.clips, files: counts.files, size: sizeText(counts.bytes) })),
        clips,
        h("div", { class: "row", id: "report-generate-form" }, format, templateChoice, generate),
        note ? h("p", { class: note.kind, id: "report-note" }, note.text) : null,
        h("h3", {}, t("reports.reports")),
        reportRows(detail.reports),
        viewer());
    }

    // Branding.
    const company = h("input", { type: "text", id: "branding-name", placeholder: t("branding.placeholder"),
      "aria-label": t("branding.name") });
    const logoState = h("span", { id: "branding-logo" });
    const chooseLogo = h("button", { type: "button", id: "branding-choose" });
    const saveBranding = h("button", { type: "button", id: "branding-save" }, t("branding.save"));
    const brandingNote = h("p", { id: "branding-note" });
    let branding: ReportBranding = { company_name: null, logo_data_url: null };
    let chosenLogo: string | null = null;
    function drawBranding(): void {
      logoState.textContent = chosenLogo ? baseName(chosenLogo) : branding.logo_data_url ? t("branding.logoSet") : "";
      chooseLogo.textContent = chosenLogo || branding.logo_data_url ? t("branding.changeLogo") : t("branding.chooseLogo");
    }
    chooseLogo.addEventListener("click", async () => {
      const picked = await openDialog({ title: t("branding.dialogTitle"),
        filters: [{ name: t("branding.images"), extensions: ["png", "jpg", "jpeg", "svg", "webp"] }] });
      if (typeof picked === "string") chosenLogo = picked;
      drawBranding();
    });
    saveBranding.addEventListener("click", async () => {
      saveBranding.disabled = true;
      saveBranding.textContent = t("branding.saving");
      try {
        branding = await setReportBranding(company.value.trim() || null, chosenLogo);
        chosenLogo = null;
        brandingNote.className = "notice";
        brandingNote.textContent = t("branding.saved");
      } catch (e) {
        brandingNote.className = "error";
        brandingNote.textContent = errorText(e) || t("branding.failed");
      } finally {
        saveBranding.disabled = false;
        saveBranding.textContent = t("branding.save");
        drawBranding();
      }
    });

    // Stored templates.
    const templatesBody = h("div", { class: "section-body", id: "templates-body" });
    const tplName = h("input", { type: "text", id: "template-name", "aria-label": t("templates.name") });
    const tplDescription = h("input", { type: "text", id: "template-description",
      "aria-label": t("templates.description") });
    const tplHtml = h("textarea", { id: "template-html", rows: "8", "aria-label": t("templates.html") });
    const tplSave = h("button", { type: "button", id: "template-save" });
    const tplCancel = h("button", { type: "button", id: "template-cancel" }, t("templates.cancel"));
    const tplNote = h("p", { id: "template-note" });
    let editing: ReportTemplate | undefined;
    function resetForm(t0?: ReportTemplate): void {
      editing = t0;
      tplName.value = t0?.name ?? "";
      tplDescription.value = t0?.description ?? "";
      tplHtml.value = t0?.template_html ?? "{% extends \"base.html\" %}\n{% block content %}\n<h1>Ingest Report</h1>\n{% endblock %}";
      tplSave.textContent = t0 ? t("templates.save") : t("templates.create");
      tplCancel.hidden = !t0;
    }
    async function loadTemplates(): Promise<void> {
      try {
        templates = await listReportTemplates();
      } catch (e) {
        tplNote.className = "error";
        tplNote.textContent = errorText(e);
      }
      drawTemplates();
      drawDetail();
    }
    function drawTemplates(): void {
      if (templates.length === 0) return replaceChildren(templatesBody, h("p", { class: "empty" }, t("templates.none")));
      replaceChildren(templatesBody, h("table", { class: "grid", id: "templates-table" }, h("tbody", {},
        ...templates.map((tp) => {
          const edit = h("button", { type: "button", class: "template-edit" }, t("templates.edit"));
          edit.addEventListener("click", () => resetForm(tp));
          const del = h("button", { type: "button", class: "template-delete danger" }, t("templates.delete"));
          del.addEventListener("click", async () => {
            try {
              await deleteReportTemplate(tp.id);
            } catch (e) {
              tplNote.className = "error";
              tplNote.textContent = errorText(e);
            }
            if (editing?.id === tp.id) resetForm();
            await loadTemplates();
          });
          return h("tr", { "data-template-id": tp.id }, h("td", { class: "template-name" }, tp.name),
            h("td", {}, tp.description), timeCell(tp.updated_at), h("td", { class: "actions" }, edit, del));
        }))));
    }
    tplSave.addEventListener("click", async () => {
      const fields = { name: tplName.value, description: tplDescription.value, template_html: tplHtml.value };
      try {
        if (editing) await updateReportTemplate(editing.id, fields);
        else await createReportTemplate(fields);
        tplNote.className = "notice";
        tplNote.textContent = t("templates.saved", { name: fields.name });
        resetForm();
      } catch (e) {
        tplNote.className = "error";
        tplNote.textContent = errorText(e);
      }
      await loadTemplates();
    });
    tplCancel.addEventListener("click", () => resetForm());
    resetForm();

    const element = h("div", { class: "screen", id: "reports" },
      section("reports-sessions", t("reports.title"),
        h("div", { class: "row", id: "reports-filter" }, search, status, from, to, clearFilter), sessionsBody),
      section("reports-detail", t("reports.detail"), detailBody),
      section("branding", t("branding.title"), h("p", { class: "hint" }, t("branding.hint")),
        h("label", { class: "field" }, h("span", {}, t("branding.name")), company), h("div", { class: "row" }, chooseLogo, logoState),
        saveBranding, brandingNote),
      section("templates", t("templates.title"), templatesBody,
        h("div", { id: "template-form" }, h("label", { class: "field" }, h("span", {}, t("templates.name")), tplName),
          h("label", { class: "field" }, h("span", {}, t("templates.description")), tplDescription), tplHtml,
          h("div", { class: "row" }, tplSave, tplCancel), tplNote)));

    const hashLists = hashListPanel();
    element.append(hashLists.element);
    drawSessions();
    drawDetail();
    drawBranding();
    void loadSessions();
    void loadTemplates();
    void getReportBranding().then((b) => {
      branding = b;
      company.value = b.company_name ?? "";
      drawBranding();
    }).catch((e) => console.error("get_report_branding", errorText(e)));
    return { element, dispose: hashLists.dispose };
  },
};
