import { describe, expect, it } from "vitest";
import { deliverKeys, deployedChoices, emptyForm, keepOffered, outcomeOf, payloadFromForm } from "./model";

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

  const rec = (id: string, name: string, connector_key: string | null = null, connector_id: string | null = null) => ({
    id,
    name,
    connector_key,
    connector_id,
  });
  const deployed = {
    connectors: [rec("lto-1", "Tape library", "archive.lto"), rec("lto-2", "Tape library", "archive.lto"),
      rec("bxf-1", "Playout", "broadcast.bxf"), rec("lto-3", "", "archive.lto")],
    profiles: [rec("p-any", "Any"), rec("p-lto", "Nightly tape", null, "lto-2"), rec("p-key", "Tape key", "archive.lto"),
      rec("p-bxf", "Promo", "broadcast.bxf", "bxf-1")],
    mappings: [rec("m-lto", "Tape labels", null, "lto-1"), rec("m-bxf", "House numbers", null, "bxf-1")],
  };

  it("offers the deployed records by name for the chosen connector", () => {
    const lto = { connectorKey: "archive.lto", connectorId: "" };
    expect(deployedChoices(deployed, "connectors", lto)).toEqual([
      { value: "lto-1", label: "Tape library (lto-1)" },
      { value: "lto-2", label: "Tape library (lto-2)" },
      { value: "lto-3", label: "lto-3" },
    ]);
    const cases: [string, string, "profiles" | "mappings", string[]][] = [
      ["archive.lto", "", "profiles", ["p-any", "p-key"]],
      ["archive.lto", "lto-2", "profiles", ["p-any", "p-lto", "p-key"]],
      ["broadcast.bxf", "bxf-1", "profiles", ["p-any", "p-bxf"]],
      ["archive.lto", "lto-1", "mappings", ["m-lto"]],
      ["transfer.masv", "", "mappings", []],
    ];
    for (const [connectorKey, connectorId, kind, want] of cases)
      expect(deployedChoices(deployed, kind, { connectorKey, connectorId }).map((c) => c.value), `${connectorKey} ${connectorId} ${kind}`).toEqual(want);
  });

  it("clears a deployed choice the pickers no longer offer, so nothing hidden is sent", () => {
    const f = { ...emptyForm(), connectorId: "lto-2", profileId: "p-lto", mappingId: "m-bxf" };
    keepOffered(f, deployed);
    expect([f.connectorId, f.profileId, f.mappingId]).toEqual(["lto-2", "p-lto", ""]);
    f.connectorKey = "broadcast.bxf";
    keepOffered(f, deployed);
    expect([f.connectorId, f.profileId, f.mappingId]).toEqual(["", "", ""]);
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
    const refused = JSON.stringify({ success: false, external_job_id: "bxf-2f1c9a4e-0b7d-4c43-9d5e-6a8f0e1b2c3d",
      diagnostics: ["BXF Schedule refused by http://playout.local/bxf: 404 Not Found"] });
    expect(outcomeOf(refused)).toEqual({ outputPath: null, externalJobId: null,
      diagnostics: ["BXF Schedule refused by http://playout.local/bxf: 404 Not Found"] });
    for (const bad of [null, "", "{", "[1]", "7"]) expect(outcomeOf(bad)).toBeNull();
  });
});
