// Quality control: a mounted card's clips checked with a profile, one clip or all at once,
// each clip's verdict with its checks, and the profiles with a form to add one.
import type { ClipInfo, QcCheckResult, QcProfile, QcResult, QcSeverity } from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import { qcCheckName, qcProfileDescription, qcProfileName } from "../../i18n/native";
import type { Screen } from "../../router/router";
import * as store from "../../state/cards";
import { emptyDraft, QcController, type CheckDraft, type ProfileDraft } from "./controller";
import { findingOf, segmentText, streamsText } from "./findings";
import { qcMessageText } from "./messages";
import { paramText, QC_PARAMS, type ParamField } from "./params";
import { decimalText } from "../../views/format";

const VERDICT_KEYS: Record<QcSeverity, MessageKey> = {
  pass: "qc.verdict.pass",
  warn: "qc.verdict.warn",
  fail: "qc.verdict.fail",
};

function badge(status: QcSeverity | undefined): HTMLElement {
  if (!status) return h("span", { class: "qc-badge", "data-status": "none" }, t("qc.notRun"));
  return h("span", { class: `qc-badge qc-${status}`, "data-status": status }, t(VERDICT_KEYS[status]));
}


function paramLabel(key: string): string {
  return t(`qc.param.${key}` as MessageKey);
}

function unitText(param: ParamField): string {
  return param.unit ? t(`qc.unit.${param.unit}` as MessageKey) : "";
}

// A profile's parameters in words ("Largest drift: 40 ms"); members no check reads are shown
// as they are stored.
function paramsWords(checkId: string, params: unknown): string {
  const fields = checkId in QC_PARAMS ? QC_PARAMS[checkId as keyof typeof QC_PARAMS] : [];
  const parts: string[] = [];
  for (const param of fields) {
    const text = paramText(param, params);
    if (text === "") continue;
    parts.push(param.type === "flag" ? paramLabel(param.key)
      : `${paramLabel(param.key)}: ${param.type === "text" ? text : decimalText(text)}${param.unit ? ` ${unitText(param)}` : ""}`);
  }
  if (typeof params === "object" && params !== null && !Array.isArray(params)) {
    for (const [key, value] of Object.entries(params))
      if (!fields.some((s) => s.key === key)) parts.push(`${key}: ${JSON.stringify(value)}`);
  } else if (params !== null && params !== undefined) {
    parts.push(JSON.stringify(params));
  }
  return parts.length === 0 ? t("qc.params.defaults") : parts.join("; ");
}

// One check's parameter fields: a number field with its unit, a text field or a switch each.
function paramFields(check: CheckDraft): HTMLElement {
  const fields = QC_PARAMS[check.check_id].map((param) => {
    const id = `qc-new-${check.check_id}-${param.key}`;
    if (param.type === "flag") {
      const box = h("input", { type: "checkbox", id, class: "qc-new-param", "data-param": param.key });
      box.checked = check.params[param.key] === "true";
      box.addEventListener("change", () => (check.params[param.key] = box.checked ? "true" : ""));
      return h("label", { class: "qc-param", for: id }, box, " ", paramLabel(param.key));
    }
    const numeric = param.type !== "text";
    const input = h("input", {
      type: "text",
      id,
      class: "qc-new-param",
      "data-param": param.key,
      inputmode: numeric ? (param.type === "integer" ? "numeric" : "decimal") : undefined,
      placeholder: param.fallback !== undefined ? decimalText(param.fallback) : t("qc.params.notCompared"),
      size: numeric ? "8" : "14",
      autocomplete: "off",
    });
    input.value = check.params[param.key] ?? "";
    input.addEventListener("input", () => (check.params[param.key] = input.value));
    return h("label", { class: "qc-param", for: id }, paramLabel(param.key), " ", input,
      param.unit ? h("span", { class: "qc-unit" }, " ", unitText(param)) : null);
  });
  return fields.length === 0 ? h("span", { class: "muted" }, t("qc.params.none")) : h("div", { class: "qc-params" }, ...fields);
}

// What the check found, in the user's terms; nothing when its details are not such a finding.
function findingNode(c: QcCheckResult): HTMLElement | null {
  const f = findingOf(c);
  if (f.kind === "streams") return h("p", { class: "qc-finding", "data-kind": "streams" }, streamsText(f.video, f.audio));
  if (f.kind !== "segments") return null;
  return h("ul", { class: "qc-finding", "data-kind": "segments" },
    ...f.segments.map((s) => h("li", { class: "qc-segment" }, segmentText(s))),
    f.more > 0 ? h("li", { class: "qc-segment-more" }, t("qc.finding.more", { count: f.more })) : null);
}

// The finding, and the check's raw details behind a toggle that outlives redraws.
function detailsCell(c: QcCheckResult, key: string, rawOpen: Set<string>, redraw: () => void): HTMLElement {
  if (!c.details) return h("td", { class: "qc-check-details" });
  const open = rawOpen.has(key);
  const toggle = h("button", { type: "button", class: "qc-raw-toggle link", "aria-expanded": String(open) },
    t(open ? "qc.raw.hide" : "qc.raw.show"));
  toggle.addEventListener("click", () => {
    if (rawOpen.has(key)) rawOpen.delete(key);
    else rawOpen.add(key);
    redraw();
  });
  return h("td", { class: "qc-check-details" }, findingNode(c), toggle,
    open ? h("pre", { class: "qc-raw" }, c.details) : null);
}

function checkRows(result: QcResult, rawOpen: Set<string>, redraw: () => void): HTMLElement[] {
  return result.results.map((c) =>
    h(
      "tr",
      { class: "qc-check", "data-check-id": c.check_id, "data-severity": c.severity },
      h("td", {}),
      h("td", { class: "qc-check-name" }, qcCheckName(c.check_id, c.check_name)),
      h("td", { class: "qc-check-verdict" }, badge(c.severity)),
      h("td", { class: "qc-check-message", title: c.message }, qcMessageText(c.message)),
      detailsCell(c, `${result.card_id}:${result.clip_id}:${c.check_id}`, rawOpen, redraw),
    ),
  );
}

function profileChecks(profile: QcProfile | undefined): Node {
  if (!profile) return h("p", { class: "empty" }, t("qc.noProfile"));
  const head = h(
    "tr",
    {},
    ...(["qc.column.check", "qc.column.enabled", "qc.column.params"] as const).map((k) => h("th", {}, t(k))),
  );
  const rows = profile.checks.map((c) =>
    h(
      "tr",
      { "data-check-id": c.check_id },
      h("td", { title: c.check_id }, qcCheckName(c.check_id)),
      h("td", {}, c.enabled ? t("qc.enabled") : t("qc.disabled")),
      h("td", { class: "qc-profile-params" }, paramsWords(c.check_id, c.params)),
    ),
  );
  return h(
    "div",
    {},
    h("p", { class: "qc-profile-description" }, qcProfileDescription(profile)),
    h("table", { class: "grid", id: "qc-profile-checks" }, h("thead", {}, head), h("tbody", {}, ...rows)),
  );
}

export const qcScreen: Screen = {
  mount() {
    const cardSelect = h("select", { id: "qc-card", "aria-label": t("qc.card") });
    const profileSelect = h("select", { id: "qc-profile", "aria-label": t("qc.profile") });
    const runAll = h("button", { type: "button", id: "qc-run" }, t("qc.run"));
    const clear = h("button", { type: "button", id: "qc-clear" }, t("qc.clear"));
    const status = h("div", { class: "section-body", id: "qc-status" });
    const body = h("div", { class: "section-body", id: "qc-body" });
    const checksBody = h("div", { class: "section-body", id: "qc-profile-body" });
    const addNote = h("p", { id: "qc-add-note" });
    let draft: ProfileDraft = emptyDraft();
    // The checks whose raw details the user opened, by card, clip and check.
    const rawOpen = new Set<string>();

    const c = new QcController(undefined, () => draw());

    function clipRows(clip: ClipInfo): HTMLElement[] {
      const result = c.result(clip.id);
      const run = h("button", { type: "button", class: "qc-run-clip" }, t("qc.runClip"));
      run.disabled = c.isBusy();
      run.addEventListener("click", () => void c.runClip(clip.id));
      const busyHere = c.busy.kind === "all" || (c.busy.kind === "clip" && c.busy.clipId === clip.id);
      const row = h(
        "tr",
        { class: "qc-clip", "data-clip-id": clip.id },
        h("td", { class: "qc-clip-name" }, clip.name),
        h("td", { class: "qc-overall", colspan: "3" }, badge(result?.overall_status),
          busyHere ? h("span", { class: "qc-busy-mark" }, t("qc.running")) : null),
        h("td", { class: "actions" }, run),
      );
      return [row, ...(result ? checkRows(result, rawOpen, drawClips) : [])];
    }

    function drawControls(): void {
      const cards = store.cards();
      replaceChildren(cardSelect, ...cards.map((card) => {
        const o = h("option", { value: card.id }, card.drive.name);
        o.selected = card.id === c.cardId;
        return o;
      }));
      replaceChildren(profileSelect, ...c.profiles.map((p) => {
        const o = h("option", { value: p.id }, qcProfileName(p));
        o.selected = p.id === c.profileId;
        return o;
      }));
      const busy = c.isBusy();
      cardSelect.disabled = busy;
      profileSelect.disabled = busy;
      runAll.disabled = busy || !c.clips || c.clips.length === 0 || !c.profile();
      clear.disabled = busy;
      const parts: Node[] = [];
      if (busy) parts.push(h("p", { class: "loading", id: "qc-busy" }, t("qc.running")));
      if (c.error) parts.push(h("p", { class: "error", id: "qc-error" }, c.error));
      replaceChildren(status, ...parts);
    }

    function drawClips(): void {
      if (store.cards().length === 0) return replaceChildren(body, h("p", { class: "empty" }, t("qc.noCard")));
      if (c.clipsError) return replaceChildren(body, h("p", { class: "error", id: "qc-clips-error" }, c.clipsError));
      if (!c.clips) return replaceChildren(body, h("p", { class: "loading" }, t("common.loading")));
      if (c.clips.length === 0) return replaceChildren(body, h("p", { class: "empty" }, t("qc.noClips")));
      const head = h(
        "tr",
        {},
        ...(["qc.column.clip", "qc.column.check", "qc.column.verdict", "qc.column.message", "qc.column.details"] as const)
          .map((k) => h("th", {}, t(k))),
        h("th", {}),
      );
      replaceChildren(
        body,
        h("table", { class: "grid", id: "qc-table", "data-busy": String(c.isBusy()) }, h("thead", {}, head),
          h("tbody", {}, ...c.clips.flatMap(clipRows))),
      );
    }

    function draw(): void {
      drawControls();
      drawClips();
      replaceChildren(checksBody, profileChecks(c.profile()));
    }

    function addForm(): HTMLElement {
      const field = (id: string, key: MessageKey, value: string, set: (v: string) => void) => {
        const input = h("input", { type: "text", id, "aria-label": t(key) });
        input.value = value;
        input.addEventListener("input", () => set(input.value));
        return h("label", { class: "qc-field" }, t(key), " ", input);
      };
      const rows = draft.checks.map((check) => {
        const on = h("input", { type: "checkbox", class: "qc-new-enabled", "data-check-id": check.check_id });
        on.checked = check.enabled;
        on.addEventListener("change", () => (check.enabled = on.checked));
        return h("tr", { "data-check-id": check.check_id },
          h("td", {}, t(`qc.check.${check.check_id}` as MessageKey)),
          h("td", {}, h("label", { class: "switch" }, on, " ", t("qc.enabled"))),
          h("td", {}, paramFields(check)));
      });
      const submit = h("button", { type: "button", id: "qc-add-submit" }, t("qc.add.submit"));
      submit.addEventListener("click", async () => {
        const problem = await c.addProfile(draft);
        if (problem === undefined) {
          addNote.className = "notice";
          addNote.textContent = t("qc.add.done", { name: draft.name || draft.id });
          draft = emptyDraft();
          form.replaceWith((form = addForm()));
        } else {
          addNote.className = "error";
          addNote.textContent = typeof problem === "string" ? problem
            : t(problem.problem === "integer" ? "qc.add.notInteger" : "qc.add.notNumber", {
              check: t(`qc.check.${problem.checkId}` as MessageKey),
              param: paramLabel(problem.param),
            });
        }
      });
      return h(
        "div",
        { id: "qc-add" },
        h("h3", {}, t("qc.add")),
        field("qc-new-id", "qc.add.id", draft.id, (v) => (draft.id = v)),
        field("qc-new-name", "qc.add.name", draft.name, (v) => (draft.name = v)),
        field("qc-new-description", "qc.add.description", draft.description, (v) => (draft.description = v)),
        h("table", { class: "grid" }, h("tbody", {}, ...rows)),
        submit,
      );
    }
    let form = addForm();

    cardSelect.addEventListener("change", () => void c.selectCard(cardSelect.value || undefined));
    profileSelect.addEventListener("change", () => c.selectProfile(profileSelect.value));
    runAll.addEventListener("click", () => void c.runAll());
    clear.addEventListener("click", () => void c.clear());

    // The first mounted card is on show until the user picks another or it goes.
    const followCards = () => {
      const cards = store.cards();
      if (c.cardId === undefined || !cards.some((card) => card.id === c.cardId)) void c.selectCard(cards[0]?.id);
      else draw();
    };
    const off = store.subscribe(followCards);
    followCards();
    void c.load();

    const element = h(
      "div",
      { class: "screen qc wide" },
      h(
        "section",
        { class: "panel", id: "qc" },
        h("header", {}, h("h2", {}, t("qc.title")),
          h("div", { class: "qc-controls" }, h("label", {}, t("qc.card"), " ", cardSelect), " ",
            h("label", {}, t("qc.profile"), " ", profileSelect), " ", runAll, " ", clear)),
        status,
        body,
      ),
      h(
        "section",
        { class: "panel", id: "qc-profiles" },
        h("header", {}, h("h2", {}, t("qc.profiles"))),
        checksBody,
        form,
        addNote,
      ),
    );
    return { element, dispose: off };
  },
};
