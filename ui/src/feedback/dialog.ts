// The "Send Feedback" dialog, opened from the header of every screen. It lives outside the
// screens, so a redraw of the header or a change of screen keeps what the user has typed.
import { submitFeedback } from "../bridge/commands";
import { appVersion } from "../bridge/shell";
import { h, replaceChildren } from "../components/dom";
import { t } from "../i18n/i18n";
import { canSend, sendFeedback, type FeedbackDraft, type FeedbackOutcome } from "./model";

interface DialogState {
  open: boolean;
  draft: FeedbackDraft;
  sending: boolean;
  outcome?: FeedbackOutcome;
}

const state: DialogState = { open: false, draft: { subject: "", description: "" }, sending: false };
let overlay: HTMLElement | undefined;

function draw(): void {
  if (!overlay) return;
  overlay.hidden = !state.open;
  if (!state.open) {
    replaceChildren(overlay);
    return;
  }
  const subject = h("input", { type: "text", id: "feedback-subject", autocomplete: "off" });
  subject.value = state.draft.subject;
  const description = h("textarea", { id: "feedback-description", rows: "6" });
  description.value = state.draft.description;
  const send = h("button", { type: "button", id: "feedback-send", class: "primary" },
    t(state.sending ? "feedback.sending" : "feedback.send"));
  const close = h("button", { type: "button", id: "feedback-close" }, t("feedback.close"));
  const refreshSend = () => (send.disabled = !canSend(state.draft, state.sending));
  refreshSend();
  subject.addEventListener("input", () => {
    state.draft.subject = subject.value;
    refreshSend();
  });
  description.addEventListener("input", () => (state.draft.description = description.value));
  send.addEventListener("click", () => void submit());
  close.addEventListener("click", () => closeFeedbackDialog());

  const result = state.outcome
    ? h("p", { id: "feedback-result", class: state.outcome === "sent" ? "ok" : "error", "data-outcome": state.outcome },
        t(state.outcome === "sent" ? "feedback.thanks" : "feedback.failed"))
    : null;
  replaceChildren(
    overlay,
    h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "feedback-title" },
      h("h2", { id: "feedback-title" }, t("feedback.title")),
      h("label", { class: "field" }, h("span", {}, t("feedback.subject")), subject),
      h("label", { class: "field" }, h("span", {}, t("feedback.description")), description),
      h("div", { class: "buttons" }, send, close),
      result),
  );
}

async function submit(): Promise<void> {
  if (!canSend(state.draft, state.sending)) return;
  state.sending = true;
  state.outcome = undefined;
  draw();
  const outcome = await sendFeedback(state.draft, {
    version: () => appVersion(),
    userAgent: navigator.userAgent,
    submit: (a) => submitFeedback(a.subject, a.description, a.metadataJson),
  });
  state.sending = false;
  state.outcome = outcome;
  // A ticket that went through needs no draft any more; a failed one keeps it for a retry.
  if (outcome === "sent") state.draft = { subject: "", description: "" };
  draw();
}

export function openFeedbackDialog(): void {
  state.open = true;
  state.outcome = undefined;
  draw();
  document.getElementById("feedback-subject")?.focus();
}

export function closeFeedbackDialog(): void {
  state.open = false;
  draw();
}

// The header's button; the dialog itself is made once, at the end of the page.
export function feedbackButton(): HTMLElement {
  if (!overlay) {
    overlay = h("div", { id: "feedback-dialog", class: "dialog-overlay" });
    overlay.hidden = true;
    overlay.addEventListener("keydown", (e) => {
      if (e.key === "Escape") closeFeedbackDialog();
    });
    document.body.append(overlay);
  }
  const b = h("button", { type: "button", id: "feedback-open", class: "feedback-open" }, t("feedback.open"));
  b.addEventListener("click", () => openFeedbackDialog());
  return b;
}

// After a change of language the open dialog is drawn again in it, drafts kept.
export function redrawFeedbackDialog(): void {
  draw();
}
