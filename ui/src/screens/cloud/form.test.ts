import { describe, expect, it } from "vitest";
import type { CloudProvider, CloudUpload } from "../../bridge/commands";
import {
  applyProgress,
  credentialsJson,
  editedCredentialsJson,
  emptyProviderForm,
  isDeferred,
  providerFormFrom,
  uploadActions,
} from "./form";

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

describe("editing a provider", () => {
  const listed = {
    id: "p1", name: "Lab", provider_type: "MinIO", bucket: "dailies", prefix: "day1/", secret_set: true,
    credentials_json: '{"access_key":"AK","secret_key":"","region":"eu-west-1","endpoint_url":null,"force_path_style":true}',
  } as CloudProvider;

  it("fills the form from the listed provider, the secret field empty", () => {
    expect(providerFormFrom(listed)).toMatchObject({
      name: "Lab", type: "MinIO", bucket: "dailies", prefix: "day1/", accessKey: "AK", secretKey: "",
      region: "eu-west-1", endpoint: "", pathStyle: true,
    });
  });

  it("sends no credentials when the key fields are as stored, else the merged text", () => {
    const form = providerFormFrom(listed);
    const cases: [string, Partial<typeof form>, object | null][] = [
      ["nothing changed", {}, null],
      ["only the name changed", { name: "Other", prefix: "" }, null],
      ["access key emptied: the stored one stays", { accessKey: "" }, null],
      ["new secret", { secretKey: "s2" },
        { access_key: "AK", secret_key: "s2", region: "eu-west-1", endpoint_url: null, force_path_style: true }],
      ["new endpoint, secret kept by the native side", { endpoint: " http://127.0.0.1:9000 " },
        { access_key: "AK", secret_key: "", region: "eu-west-1", endpoint_url: "http://127.0.0.1:9000", force_path_style: true }],
      ["region emptied", { region: "" },
        { access_key: "AK", secret_key: "", region: null, endpoint_url: null, force_path_style: true }],
    ];
    for (const [what, change, expected] of cases) {
      const text = editedCredentialsJson(listed, { ...form, ...change });
      expect(text === null ? null : JSON.parse(text), what).toEqual(expected);
    }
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

  it("offers pause while running, resume and cancel while paused or failed, nothing once finished", () => {
    expect(uploadActions("uploading")).toEqual({ pause: true, resume: false, cancel: true });
    for (const stopped of ["paused", "failed"])
      expect(uploadActions(stopped)).toEqual({ pause: false, resume: true, cancel: true });
    for (const done of ["completed", "cancelled", "verifying"])
      expect(uploadActions(done)).toEqual({ pause: false, resume: false, cancel: false });
    expect(isDeferred({ ...upload, status: "paused", error_message: "offline" })).toBe(true);
    expect(isDeferred({ ...upload, status: "paused", error_message: null })).toBe(false);
  });
});
