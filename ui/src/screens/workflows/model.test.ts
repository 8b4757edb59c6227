import { describe, expect, it } from "vitest";
import { moved, onFailureText, policyOf, settingsProblem, stepResult, STEP_TYPES } from "./model";

describe("workflow editor model", () => {
  it("lists the 22 step kinds once each", () => {
    expect(STEP_TYPES.length).toBe(22);
    expect(new Set(STEP_TYPES).size).toBe(22);
  });

  it.each([
    ["skip", "skip", ""],
    ["Skip", "stop", ""],
    [" skip", "stop", ""],
    ["goto:abc", "goto", "abc"],
    ["goto:", "goto", ""],
    ["stop", "stop", ""],
    ["", "stop", ""],
  ])("reads the policy %j as the engine does", (text, kind, target) => {
    expect(policyOf(text)).toEqual({ kind, target });
  });

  it("writes policies back", () => {
    expect(onFailureText({ kind: "goto", target: "s1" })).toBe("goto:s1");
    expect(onFailureText({ kind: "skip", target: "x" })).toBe("skip");
  });

  it.each([
    [1, -1, ["b", "a", "c"]],
    [1, 1, ["a", "c", "b"]],
    [0, -1, ["a", "b", "c"]],
    [2, 1, ["a", "b", "c"]],
  ])("moves the step at %i by %i", (index, delta, want) => {
    expect(moved(["a", "b", "c"], index, delta)).toEqual(want);
  });

  it.each([
    ["", false],
    ["{}", false],
    ['{"a":1}', false],
    ["[1]", true],
    ["5", true],
    ["{", true],
  ])("settings %j refused: %s", (text, bad) => {
    expect(settingsProblem(text)).toBe(bad);
  });
});

describe("a step's stored result", () => {
  it.each([
    ['{"channel_id":"","reason":"No notification channel is chosen for this step","status":"skipped"}',
      { kind: "skipped", reason: "No notification channel is chosen for this step" }],
    ['{"format":"pdf","status":"recorded_only"}', { kind: "recorded_only" }],
    ['{"files_queued":2,"provider_id":"p","status":"queued","upload_ids":["a","b"]}', { kind: "queued", count: 2 }],
    ['{"files_deferred":1,"files_queued":2,"provider_id":"p","status":"deferred","upload_ids":["a","b"]}',
      { kind: "deferred", count: 2, deferred: 1 }],
    ['{"passed":false,"status":"warn","summary":"Verification failed: 1 mismatched"}',
      { kind: "warn", summary: "Verification failed: 1 mismatched" }],
    ['{"checks":7,"status":"success","summary":"All 7 checks passed on C001"}',
      { kind: "passed", summary: "All 7 checks passed on C001" }],
    ['{"channel_id":"c","status":"success"}', { kind: "sent", channelId: "c" }],
    ['{"channel_id":"","status":"success"}', { kind: "other" }],
    ['{"condition_met":true,"field":"f","operator":"eq","status":"success"}', { kind: "other" }],
    ["not json", { kind: "other" }],
    [null, { kind: "other" }],
  ])("%s", (text, want) => expect(stepResult(text)).toEqual(want));
});
