import { describe, expect, it } from "vitest";
import type { CloudUpload } from "../../bridge/commands";
import { applyProgress, credentialsJson, emptyProviderForm, uploadActions } from "./form";

describe("provider form", () => {
  it("writes the five credential fields, empty optionals as null", () => {
    const form = { ...emptyProviderForm(), name: "Lab", bucket: "dailies", accessKey: " AK ", secretKey: "s e" };
    expect(credentialsJson(form)).toBe(
      '{"access_key":"AK","secret_key":"s e","region":null,"endpoint_url":null,"force_path_style":false}',
    );
    const custom = { ...form, region: "eu-west-1", endpoint: "http://127.0.0.1:9000", pathStyle: true };
    expect(JSON.parse(credentialsJson(custom)!)).toMatchObject({
      region: "eu-west-1",
      endpoint_url: "http://127.0.0.1:9000",
      force_path_style: true,
    });
  });

  it("refuses a form without name, bucket or keys", () => {
    const full = { ...emptyProviderForm(), name: "Lab", bucket: "b", accessKey: "a", secretKey: "s" };
    for (const missing of ["name", "bucket", "accessKey", "secretKey"] as const)
      expect(credentialsJson({ ...full, [missing]: "" }), missing).toBeNull();
  });
});

describe("uploads", () => {
  const upload = { id: "u1", status: "pending", bytes_uploaded: 0, parts_completed: 0, parts_total: 0 } as CloudUpload;

  it("applies a progress report to its upload only", () => {
    const other = { ...upload, id: "u2" };
    const next = applyProgress([upload, other], {
      upload_id: "u1",
      bytes_uploaded: 8388608,
      bytes_total: 20000000,
      parts_completed: 1,
      parts_total: 3,
      status: "uploading",
      speed_bps: 0,
    });
    expect(next[0]).toMatchObject({ status: "uploading", bytes_uploaded: 8388608, parts_completed: 1, parts_total: 3 });
    expect(next[1]).toBe(other);
  });

  it("offers pause while running, resume while paused, nothing once finished", () => {
    expect(uploadActions("uploading")).toEqual({ pause: true, resume: false, cancel: true });
    expect(uploadActions("paused")).toEqual({ pause: false, resume: true, cancel: true });
    for (const done of ["completed", "failed", "cancelled", "verifying"])
      expect(uploadActions(done)).toEqual({ pause: false, resume: false, cancel: false });
  });
});
