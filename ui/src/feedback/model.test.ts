import { describe, expect, it } from "vitest";
import { createBridge } from "../bridge/bridge";
import { submitFeedback } from "../bridge/commands";
import { fakeNative } from "../bridge/fake";
import { canSend, feedbackArgs, sendFeedback } from "./model";

describe("feedback dialog", () => {
  it.each([
    ["", false, false],
    ["   \t", false, false],
    ["Card reader", false, true],
    ["Card reader", true, false],
  ])("subject %j while sending=%s can send: %s", (subject, sending, expected) => {
    expect(canSend({ subject, description: "" }, sending)).toBe(expected);
  });

  it("sends the texts trimmed with the version and the user agent", () => {
    expect(feedbackArgs({ subject: "  t ", description: "\n d  " }, "1.2.0", "Mozilla/5.0 (X11)")).toEqual({
      subject: "t",
      description: "d",
      metadataJson: '{"app_version":"1.2.0","os":"Mozilla/5.0 (X11)"}',
    });
  });

  it("calls submit_feedback through the bridge; a version the shell cannot give is unknown", async () => {
    const { native, calls } = fakeNative({ submit_feedback: { ok: null }, "plugin:app|version": { err: "no" } });
    const b = createBridge(native);
    const outcome = await sendFeedback(
      { subject: "Offload", description: "slow" },
      {
        version: () => b.invoke<string>("plugin:app|version"),
        userAgent: "UA",
        submit: (a) => submitFeedback(a.subject, a.description, a.metadataJson, b),
      },
    );
    expect(outcome).toBe("sent");
    expect(calls[calls.length - 1]).toEqual({
      cmd: "submit_feedback",
      args: { subject: "Offload", description: "slow", metadataJson: '{"app_version":"unknown","os":"UA"}' },
    });
  });

  it("reports a refused ticket as failed", async () => {
    const outcome = await sendFeedback(
      { subject: "s", description: "" },
      {
        version: async () => "1",
        userAgent: "UA",
        submit: () => Promise.reject("feedback POST 500 Internal Server Error: oops"),
      },
    );
    expect(outcome).toBe("failed");
  });
});
