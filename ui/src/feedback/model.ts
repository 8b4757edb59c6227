// The feedback dialog's draft and what it sends: the subject and description trimmed, with
// the application's version and the web view's user agent as metadata.
export interface FeedbackDraft {
  subject: string;
  description: string;
}

export type FeedbackOutcome = "sent" | "failed";

export interface FeedbackArgs {
  subject: string;
  description: string;
  metadataJson: string;
}

// Nothing goes out while the subject is blank or a ticket is on its way.
export function canSend(draft: FeedbackDraft, sending: boolean): boolean {
  return !sending && draft.subject.trim() !== "";
}

export function feedbackArgs(draft: FeedbackDraft, appVersion: string, userAgent: string): FeedbackArgs {
  return {
    subject: draft.subject.trim(),
    description: draft.description.trim(),
    metadataJson: JSON.stringify({ app_version: appVersion, os: userAgent }),
  };
}

export interface FeedbackDeps {
  version(): Promise<string>;
  userAgent: string;
  submit(args: FeedbackArgs): Promise<unknown>;
}

// The user sees only whether it went through, never the native message.
export async function sendFeedback(draft: FeedbackDraft, deps: FeedbackDeps): Promise<FeedbackOutcome> {
  let version = "unknown";
  try {
    const v = await deps.version();
    if (typeof v === "string" && v !== "") version = v;
  } catch {
    // the shell cannot say: "unknown"
  }
  try {
    await deps.submit(feedbackArgs(draft, version, deps.userAgent));
    return "sent";
  } catch {
    return "failed";
  }
}
