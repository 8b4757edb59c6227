import { describe, expect, it } from "vitest";
import { deliverKeys, emptyForm, outcomeOf, payloadFromForm } from "./model";

describe("deliver form", () => {
  it("builds the job payload from what was typed", () => {
    const f = {
      ...emptyForm(),
      sources: " /card/A001C003.mov \r\n\n/card/A001C004.mov\n",
      connectorId: " c-1 ",
      label: "Day 12",
    };
    expect(payloadFromForm(f)).toEqual({
      payload: {
        source_paths: ["/card/A001C003.mov", "/card/A001C004.mov"],
        connector_key: "archive.lto",
        connector_id: "c-1",
        archive_label: "Day 12",
      },
    });
    expect(payloadFromForm({ ...f, action: "masv_transfer", connectorKey: "transfer.masv", label: "  " })).toEqual({
      payload: { source_paths: ["/card/A001C003.mov", "/card/A001C004.mov"], connector_key: "transfer.masv", connector_id: "c-1" },
    });
    expect(payloadFromForm({ ...f, action: "aspera_transfer", profileId: "p", mappingId: "m" })).toMatchObject({
      payload: { package_label: "Day 12", profile_id: "p", mapping_id: "m" },
    });
  });

  it("gives a BXF dispatch its message type, asset id and title, and other connectors none", () => {
    const f = {
      ...emptyForm(),
      sources: "/out/PROMO_DAY12.mxf",
      action: "broadcast_dispatch" as const,
      connectorKey: "broadcast.bxf",
      bxfAssetId: " PROMO-0012 ",
      bxfTitle: " Day 12 promo ",
    };
    expect(payloadFromForm(f)).toEqual({
      payload: {
        source_paths: ["/out/PROMO_DAY12.mxf"],
        connector_key: "broadcast.bxf",
        message_type: "content",
        asset_id: "PROMO-0012",
        title: "Day 12 promo",
      },
    });
    expect(payloadFromForm({ ...f, bxfMessageType: "as_run" })).toMatchObject({ payload: { message_type: "as_run" } });
    expect(payloadFromForm({ ...f, connectorKey: "broadcast.vantage" })).toEqual({
      payload: { source_paths: ["/out/PROMO_DAY12.mxf"], connector_key: "broadcast.vantage" },
    });
  });

  it.each([
    ["no sources", { sources: " \n " }, "sources"],
    ["no connector", { sources: "/a", connectorKey: " " }, "connector"],
    ["a BXF dispatch without an asset id", { sources: "/a", connectorKey: "broadcast.bxf", bxfTitle: "T" }, "bxfAssetId"],
    ["a BXF dispatch without a title", { sources: "/a", connectorKey: "broadcast.bxf", bxfAssetId: "A", bxfTitle: " " },
      "bxfTitle"],
  ])("refuses %s", (_name, change, missing) => {
    expect(payloadFromForm({ ...emptyForm(), ...change })).toEqual({ missing });
  });

  it("offers the delivering connectors once each", () => {
    const caps = [
      { id: "storage.nfs", category: "storage" },
      { id: "archive.lto", category: "archive" },
      { id: "transfer.masv", category: "transfer" },
      { id: "editorial.edl", category: "editorial" },
      { id: "broadcast.bxf", category: "broadcast" },
      { id: "mam.mediacentral", category: "mam" },
      { id: "archive.lto", category: "archive" },
    ];
    expect(deliverKeys(caps)).toEqual(["archive.lto", "transfer.masv", "broadcast.bxf", "mam.mediacentral"]);
  });

  it("reads what a finished job reports", () => {
    const result = JSON.stringify({
      success: true,
      output_path: "/tape/staging/archive-1/archive_receipt.json",
      external_job_id: "ARC-42",
      diagnostics: ["archive.lto exit code 0", 5],
    });
    expect(outcomeOf(result)).toEqual({
      outputPath: "/tape/staging/archive-1/archive_receipt.json",
      externalJobId: "ARC-42",
      diagnostics: ["archive.lto exit code 0"],
    });
    expect(outcomeOf(JSON.stringify({ output_path: null }))).toEqual({ outputPath: null, externalJobId: null, diagnostics: [] });
    for (const bad of [null, "", "{", "[1]", "7"]) expect(outcomeOf(bad)).toBeNull();
  });
});
