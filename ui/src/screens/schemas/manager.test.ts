import { describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { fakeNative } from "../../bridge/fake";
import type { SchemaField } from "../../bridge/commands";
import { ClipFields, chosenOptions } from "../clips/fields";
import { SchemaManager, parseOptions } from "./manager";

const schema = (id: string, name: string) => ({
  id,
  name,
  description: null,
  created_at: "2024-05-01T10:00:00Z",
  updated_at: "2024-05-01T10:00:00Z",
});

const field = (id: string, patch: Partial<SchemaField> = {}): SchemaField => ({
  id,
  schema_id: "s1",
  name: id,
  field_type: "Text",
  required: false,
  sort_order: 1,
  options: null,
  default_value: null,
  ...patch,
});

describe("option lists", () => {
  it("reads lines or commas, and an emptied list is no options", () => {
    expect(parseOptions("PKG\n VO ,SOT\n\n")).toEqual(["PKG", "VO", "SOT"]);
    expect(parseOptions(" \n , ")).toBeNull();
  });
  it("reads a MultiSelect value as its chosen options", () => {
    expect(chosenOptions('["A","B"]')).toEqual(["A", "B"]);
    for (const bad of [undefined, "", "A", "{}"]) expect(chosenOptions(bad)).toEqual([]);
  });
});

describe("SchemaManager", () => {
  it("sends every edited attribute, an emptied option list and default as null", async () => {
    const f = fakeNative({
      get_available_templates: { ok: ["News", "Sports", "Drama"] },
      get_active_schema: { ok: "s1" },
      get_all_schemas: { ok: [schema("s1", "News")] },
      get_schema_fields: { ok: [field("f1", { field_type: "Dropdown", options: ["A"] })] },
      update_schema_field: { ok: field("f1") },
    });
    const m = new SchemaManager(createBridge(f.native));
    await m.start();
    expect(m.activeId).toBe("s1");
    await m.open("s1");
    expect(await m.editField("f1", { name: "Kind", fieldType: "Dropdown", required: true, sortOrder: 2, options: " ", defaultValue: "" })).toBe(true);
    const call = f.calls.find((c) => c.cmd === "update_schema_field");
    expect(call?.args).toEqual({ fieldId: "f1", name: "Kind", fieldType: "Dropdown", required: true, sortOrder: 2, options: null, defaultValue: null });
  });

  it("imports pasted JSON and opens the new schema; text that is not JSON is an error line", async () => {
    const f = fakeNative({
      get_all_schemas: { ok: [schema("s1", "News"), schema("s2", "News")] },
      get_schema_fields: { ok: [] },
      import_schema: { ok: schema("s2", "News") },
    });
    const m = new SchemaManager(createBridge(f.native));
    expect(await m.import('{"name":"News","description":null,"fields":[]}')).toBe(true);
    expect(f.calls.find((c) => c.cmd === "import_schema")?.args).toEqual({ export: { name: "News", description: null, fields: [] } });
    expect(m.openId).toBe("s2");
    expect(await m.import("{nope")).toBe(false);
    expect(m.error).toBeTruthy();
    expect(f.calls.filter((c) => c.cmd === "import_schema")).toHaveLength(1);
  });
});

describe("ClipFields", () => {
  it("reads the active schema's fields and the clip's values, and checks them", async () => {
    const warnings = [{ field_id: "f1", field_name: "Slug", error_type: "Required", message: "'Slug' is required" }];
    const f = fakeNative({
      get_active_schema: { ok: "s1" },
      get_all_schemas: { ok: [schema("s1", "News")] },
      get_schema_fields: { ok: [field("f1"), field("f2")] },
      get_clip_field_values: { ok: [{ card_id: "A", clip_id: "c1", field_id: "f2", value: "PKGX", updated_at: "" }] },
      validate_clip_fields: { ok: warnings },
      bulk_set_clip_field_value: { ok: [] },
    });
    const fields = new ClipFields(createBridge(f.native));
    await fields.load();
    expect(fields.fields.map((x) => x.id)).toEqual(["f1", "f2"]);
    await fields.focus({ card_id: "A", clip_id: "c1" });
    expect(fields.values.get("f2")).toBe("PKGX");
    await fields.check();
    expect(fields.warnings).toEqual(warnings);
    expect(f.calls.find((c) => c.cmd === "validate_clip_fields")?.args).toEqual({ schemaId: "s1", cardId: "A", clipId: "c1" });
    expect(await fields.bulkSet([], "f1", "x")).toBe(false);
    await fields.bulkSet([{ card_id: "A", clip_id: "c1" }], "f1", "x");
    expect(f.calls.find((c) => c.cmd === "bulk_set_clip_field_value")?.args).toEqual({
      clipRefs: [{ card_id: "A", clip_id: "c1" }], fieldId: "f1", value: "x" });
  });

  it("shows no fields without an active schema", async () => {
    const f = fakeNative({ get_active_schema: { ok: null } });
    const fields = new ClipFields(createBridge(f.native));
    expect(await fields.load()).toBe(true);
    expect(fields.schema).toBeUndefined();
    expect(fields.fields).toEqual([]);
  });
});
