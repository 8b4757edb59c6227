// Offload: card, project and layout, destinations, hashes and verify; the destination check;
// Start only once the check says ok; then the live progress of the job.
import { errorText } from "../../bridge/bridge";
import { cancelJob, preflightOffload, submitBackup, type Card, type PreflightResult } from "../../bridge/commands";
import { openDialog } from "../../bridge/shell";
import { h, replaceChildren } from "../../components/dom";
import { t } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { getOffloadLayout, getOffloadProject, setOffloadLayout, setOffloadProject } from "../../settings/storage";
import * as cardStore from "../../state/cards";
import * as noticeStore from "../../state/notices";
import * as runStore from "../../state/offload";
import { cardFormatText, cardStatusView, preflightView, progressView } from "../../views/format";
import { offloadWarnings } from "../../views/outcome";
import { noticesView } from "../notices";

const STATE_KEYS = {
  ok: "preflight.state.ok",
  warning: "preflight.state.warning",
  error: "preflight.state.error",
} as const;

export const HASH_ALGORITHMS = ["xxh128", "md5", "sha256"] as const;

// Kept across tab switches, like the run.
const form = {
  cardId: "",
  destinations: [] as string[],
  hashes: ["xxh128"] as string[],
  verify: true,
  dailies: false,
};

function localDate(d = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function offloadable(card: Card): boolean {
  const kind = cardStatusView(card.status).kind;
  return kind !== "Error" && kind !== "Ejecting";
}

export const offloadScreen: Screen = {
  mount() {
    let preflight: PreflightResult | undefined;
    let preflightError: string | undefined;
    let preflightRunning = false;
    let startError: string | undefined;
    let starting = false;

    const cardSelect = h("select", { id: "offload-card", "aria-label": t("offload.card") });
    const project = h("input", { type: "text", id: "offload-project" });
    project.value = getOffloadProject();
    project.addEventListener("input", () => setOffloadProject(project.value));
    const layout = h("input", { type: "text", id: "offload-layout" });
    layout.value = getOffloadLayout();
    layout.addEventListener("input", () => setOffloadLayout(layout.value));

    const destList = h("ul", { id: "dest-list", class: "destinations" });
    const destInput = h("input", { type: "text", id: "dest-input", "aria-label": t("offload.destinationPath") });
    const destAdd = h("button", { type: "button", id: "dest-add" }, t("offload.addPath"));
    const destBrowse = h("button", { type: "button", id: "dest-browse" }, t("offload.browse"));

    const hashBoxes = HASH_ALGORITHMS.map((name) => {
      const box = h("input", { type: "checkbox", name: "hash", value: name });
      box.checked = form.hashes.includes(name);
      box.addEventListener("change", () => {
        form.hashes = HASH_ALGORITHMS.filter((_, i) => hashBoxes[i].box.checked);
        draw();
      });
      return { box, label: h("label", {}, box, " ", name) };
    });
    const verify = h("input", { type: "checkbox", id: "offload-verify" });
    verify.checked = form.verify;
    verify.addEventListener("change", () => (form.verify = verify.checked));
    const dailies = h("input", { type: "checkbox", id: "offload-dailies" });
    dailies.checked = form.dailies;
    dailies.addEventListener("change", () => (form.dailies = dailies.checked));

    const preflightBtn = h("button", { type: "button", id: "preflight-run" }, t("offload.preflight"));
    const startBtn = h("button", { type: "button", id: "offload-start", class: "primary" }, t("offload.start"));
    const preflightBody = h("div", { id: "preflight-result" });
    const progressBody = h("div", { id: "offload-progress" });

    const noCard = h("p", { class: "empty", id: "offload-no-card" }, t("offload.noCard"));
    const selectedCard = () => cardStore.cardById(form.cardId);

    function invalidate(): void {
      preflight = undefined;
      preflightError = undefined;
      startError = undefined;
    }

    function addDestination(path: string): void {
      if (path === "" || form.destinations.includes(path)) return;
      form.destinations = [...form.destinations, path];
      invalidate();
      draw();
    }

    destAdd.addEventListener("click", () => {
      addDestination(destInput.value.trim());
      destInput.value = "";
    });
    destBrowse.addEventListener("click", async () => {
      try {
        const picked = await openDialog({ directory: true, multiple: false, title: t("offload.dialogTitle") });
        for (const p of Array.isArray(picked) ? picked : picked ? [picked] : []) addDestination(p);
      } catch (reason) {
        startError = errorText(reason);
        draw();
      }
    });
    cardSelect.addEventListener("change", () => {
      form.cardId = cardSelect.value;
      invalidate();
      draw();
    });

    preflightBtn.addEventListener("click", async () => {
      const card = selectedCard();
      if (!card) return;
      const dests = [...form.destinations];
      invalidate();
      preflightRunning = true;
      draw();
      try {
        const result = await preflightOffload(card.drive.mount_point, dests);
        // Only keep an answer for the list that is still shown.
        if (dests.join("\n") === form.destinations.join("\n") && card.id === form.cardId) preflight = result;
      } catch (reason) {
        preflightError = errorText(reason);
      }
      preflightRunning = false;
      draw();
    });

    startBtn.addEventListener("click", async () => {
      // A double click submits once: the second click finds the first still starting.
      if (starting) return;
      const card = selectedCard();
      if (!card || !preflight || !preflightView(preflight, form.destinations).canStart || form.hashes.length === 0) return;
      starting = true;
      startError = undefined;
      draw();
      try {
        const job = await submitBackup({
          source_root: card.drive.mount_point,
          dest_dirs: [...form.destinations],
          layout: layout.value,
          layout_context: {
            project: project.value,
            date: localDate(),
            card: card.drive.name,
            reel: "",
            camera: card.camera_model ?? "",
            format: cardFormatText(card.format),
          },
          card_id: card.id,
          card_fingerprint: card.fingerprint,
          hash_algorithms: [...form.hashes],
          verify: form.verify,
        });
        runStore.beginRun(card.id, job.id, form.dailies ? card : undefined);
        invalidate();
      } catch (reason) {
        startError = t("offload.startFailed", { error: errorText(reason) });
      }
      starting = false;
      draw();
    });

    function drawCards(): void {
      const list = cardStore.cards().filter(offloadable);
      if (!list.some((c) => c.id === form.cardId)) {
        form.cardId = list[0]?.id ?? "";
        invalidate();
      }
      replaceChildren(
        cardSelect,
        ...list.map((c) => {
          const o = h("option", { value: c.id }, `${c.drive.name} (${c.drive.mount_point})`);
          o.selected = c.id === form.cardId;
          return o;
        }),
      );
      cardSelect.disabled = list.length === 0;
      noCard.hidden = list.length > 0;
    }

    function drawDestinations(): void {
      if (form.destinations.length === 0) {
        replaceChildren(destList, h("li", { class: "empty" }, t("offload.noDestinations")));
        return;
      }
      replaceChildren(
        destList,
        ...form.destinations.map((d) => {
          const remove = h("button", { type: "button", class: "dest-remove" }, t("offload.remove"));
          remove.addEventListener("click", () => {
            form.destinations = form.destinations.filter((x) => x !== d);
            invalidate();
            draw();
          });
          return h("li", { "data-dest": d }, h("span", { class: "path" }, d), remove);
        }),
      );
    }

    function drawPreflight(): boolean {
      const parts: Node[] = [];
      let canStart = false;
      preflightBody.removeAttribute("data-ok");
      if (preflightRunning) parts.push(h("p", { class: "loading" }, t("offload.preflightRunning")));
      if (preflightError) parts.push(h("p", { class: "error" }, t("offload.preflightFailed", { error: preflightError })));
      if (preflight) {
        const view = preflightView(preflight, form.destinations);
        canStart = view.canStart;
        preflightBody.dataset.ok = String(view.canStart);
        parts.push(
          h("p", { class: view.canStart ? "ok preflight-verdict" : "error preflight-verdict" },
            view.canStart ? t("preflight.ok") : t("preflight.notOk")),
          h("p", { class: "muted" }, view.sourceText),
        );
        for (const e of view.errors) parts.push(h("p", { class: "error preflight-error" }, e));
        for (const w of view.warnings) parts.push(h("p", { class: "warning preflight-warning" }, w));
        parts.push(
          h(
            "ul",
            { class: "checks" },
            ...view.rows.map((r) =>
              h(
                "li",
                { "data-dest": r.dest, "data-state": r.state, class: `check ${r.state}` },
                h("strong", {}, t(STATE_KEYS[r.state])), " ", r.dest,
                h("div", { class: "muted" }, [r.volumeText, r.spaceText].filter(Boolean).join(" — ")),
                r.error ? h("div", { class: "error" }, r.error) : null,
                r.warning ? h("div", { class: "warning" }, r.warning) : null,
              ),
            ),
          ),
        );
      }
      if (form.hashes.length === 0) parts.push(h("p", { class: "error" }, t("offload.needHash")));
      if (startError) parts.push(h("p", { class: "error", id: "offload-start-error" }, startError));
      replaceChildren(preflightBody, ...parts);
      return canStart && form.hashes.length > 0;
    }

    function drawProgress(): void {
      const run = runStore.runFor(form.cardId);
      if (!run) {
        replaceChildren(progressBody);
        progressBody.removeAttribute("data-state");
        return;
      }
      progressBody.dataset.state = run.state;
      progressBody.dataset.jobId = run.jobId;
      const parts: Node[] = [];
      const bar = h("progress", { id: "offload-bar", max: "100" });
      if (run.progress) {
        const v = progressView(run.progress);
        bar.value = run.state === "done" ? 100 : v.pct;
        parts.push(
          h("div", { class: "bar-line" }, bar, h("span", { id: "offload-pct" }, run.state === "done" ? "100 %" : v.pctText)),
          h("dl", { class: "facts" },
            ...([
              ["offload.progress.copied", v.copiedText],
              ["offload.progress.verified", v.verifiedText],
              ["offload.progress.speed", v.speedText],
              ["offload.progress.eta", v.etaText],
              ["offload.progress.current", v.currentFile],
            ] as const).map(([k, text]) => h("div", { class: "row" }, h("dt", {}, t(k)), h("dd", {}, text))),
            h("div", { class: "row" }, h("dt", {}), h("dd", {}, v.filesText)),
          ),
        );
      } else {
        bar.value = run.state === "done" ? 100 : 0;
        parts.push(h("div", { class: "bar-line" }, bar));
        if (run.state === "waiting") parts.push(h("p", { class: "muted" }, t("offload.progress.waiting")));
      }
      if (run.state === "waiting" || run.state === "running") {
        const cancel = h("button", { type: "button", id: "offload-cancel" }, t("offload.cancel"));
        cancel.addEventListener("click", async () => {
          try {
            await cancelJob(run.jobId);
          } catch (reason) {
            startError = t("offload.cancelFailed", { error: errorText(reason) });
            draw();
          }
        });
        parts.push(cancel);
      }
      const warnings = offloadWarnings(run.result);
      const outcome: Record<string, () => Node> = {
        done: () => h("p", { class: "ok", id: "offload-outcome" }, t("offload.done")),
        warning: () =>
          h("div", { class: "warning", id: "offload-outcome" },
            h("p", {}, t(warnings.proven ? "offload.doneWithNotes" : "offload.doneWithWarnings")),
            ...warnings.general.map((w) => h("p", { class: "offload-warning" }, w)),
            h("ul", { class: "destinations", id: "offload-dest-warnings" },
              ...Object.entries(warnings.byDestination).map(([dest, w]) =>
                h("li", { "data-dest": dest }, h("span", { class: "path" }, dest), " ", h("span", { class: "warning dest-warning" }, w)),
              ),
            ),
          ),
        unverified: () =>
          h("p", { class: "error", id: "offload-outcome" }, t("offload.notVerified", { count: run.failedFiles ?? 0 })),
        failed: () =>
          h("p", { class: "error", id: "offload-outcome" }, t("offload.failed", { error: run.message ?? t("common.unknownError") })),
        cancelled: () => h("p", { class: "muted", id: "offload-outcome" }, t("offload.cancelled")),
      };
      if (outcome[run.state]) parts.push(outcome[run.state]());
      if (run.dailiesSubmitted !== undefined)
        parts.push(h("p", { class: "ok", id: "offload-dailies-note" }, t("offload.dailiesSubmitted", { count: run.dailiesSubmitted })));
      replaceChildren(progressBody, ...parts);
    }

    const noticesBox = h("div", { id: "offload-notices" });

    function draw(): void {
      replaceChildren(noticesBox, noticesView());
      drawCards();
      drawDestinations();
      const canStart = drawPreflight();
      // Another card's offload may run meanwhile (a second card reader): only this card's waits.
      const busy = runStore.runFor(form.cardId);
      const running = busy !== undefined && (busy.state === "waiting" || busy.state === "running");
      preflightBtn.disabled = preflightRunning || !selectedCard();
      startBtn.disabled = !canStart || starting || running;
      drawProgress();
    }

    const offCards = cardStore.subscribe(draw);
    const offRun = runStore.subscribe(draw);
    const offNotices = noticeStore.subscribe(draw);
    draw();

    const field = (label: string, control: Node) => h("label", { class: "field" }, h("span", {}, label), control);
    const element = h(
      "div",
      { class: "screen offload wide" },
      noticesBox,
      h(
        "section",
        { class: "panel", id: "offload-form" },
        h("header", {}, h("h2", {}, t("offload.title"))),
        noCard,
        field(t("offload.card"), cardSelect),
        field(t("offload.project"), project),
        field(t("offload.layout"), layout),
        h("h3", {}, t("offload.destinations")),
        destList,
        h("div", { class: "dest-add" }, destInput, destAdd, destBrowse),
        h("h3", {}, t("offload.hashes")),
        h("div", { class: "hashes" }, ...hashBoxes.map((b) => b.label)),
        h("label", { class: "field inline" }, verify, " ", t("offload.verify")),
        h("label", { class: "field inline" }, dailies, " ", t("offload.dailies")),
        h("div", { class: "buttons" }, preflightBtn, startBtn),
        preflightBody,
      ),
      h("section", { class: "panel", id: "offload-run" }, h("header", {}, h("h2", {}, t("offload.progress"))), progressBody),
    );
    return {
      element,
      dispose: () => {
        offCards();
        offRun();
        offNotices();
      },
    };
  },
};
