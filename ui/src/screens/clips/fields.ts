// The active schema's fields in the clip browser: the focused clip's values, a value set for
// the checked clips, and the check that lists what does not fit. Free of the DOM.
import { bridge, type Bridge } from "../../bridge/bridge";
import { ScreenModel } from "../../state/model";
import {
  bulkSetClipFieldValue,
  getActiveSchema,
  getAllSchemas,
  getClipFieldValues,
  getSchemaFields,
  setClipFieldValue,
  validateClipFields,
  type ClipRef,
  type FieldValidationError,
  type MetadataSchema,
  type SchemaField,
} from "../../bridge/commands";

// A MultiSelect value is the JSON text of the chosen options; other text reads as none.
export function chosenOptions(value: string | undefined): string[] {
  if (!value) return [];
  try {
    const v: unknown = JSON.parse(value);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export class ClipFields extends ScreenModel {
  schema?: MetadataSchema;
  fields: SchemaField[] = [];
  values = new Map<string, string>();
  warnings?: FieldValidationError[];
  private clip?: ClipRef;
  constructor(private readonly b: Bridge = bridge()) {
    super();
  }

  // The active schema and its fields, read again each time the browser opens.
  load(): Promise<boolean> {
    return this.act(async () => {
      const id = await getActiveSchema(this.b);
      this.schema = id ? (await getAllSchemas(this.b)).find((s) => s.id === id) : undefined;
      this.fields = this.schema ? await getSchemaFields(this.schema.id, this.b) : [];
      await this.readValues();
    });
  }

  private async readValues(): Promise<void> {
    this.values = new Map();
    this.warnings = undefined;
    const clip = this.clip;
    if (!clip || !this.schema) return;
    const list = await getClipFieldValues(clip.card_id, clip.clip_id, this.b);
    if (this.clip !== clip) return;
    this.values = new Map(list.map((v) => [v.field_id, v.value]));
  }

  focus(clip: ClipRef | undefined): Promise<boolean> {
    this.clip = clip;
    return this.act(() => this.readValues());
  }

  set(fieldId: string, value: string): Promise<boolean> {
    const clip = this.clip;
    if (!clip) return Promise.resolve(false);
    return this.act(async () => {
      const v = await setClipFieldValue(clip.card_id, clip.clip_id, fieldId, value, this.b);
      if (this.clip === clip) this.values.set(v.field_id, v.value);
      this.warnings = undefined;
    });
  }

  bulkSet(refs: ClipRef[], fieldId: string, value: string): Promise<boolean> {
    if (refs.length === 0) return Promise.resolve(false);
    return this.act(async () => {
      await bulkSetClipFieldValue(refs, fieldId, value, this.b);
      await this.readValues();
    });
  }

  check(): Promise<boolean> {
    const clip = this.clip;
    const schema = this.schema;
    if (!clip || !schema) return Promise.resolve(false);
    return this.act(async () => {
      this.warnings = await validateClipFields(schema.id, clip.card_id, clip.clip_id, this.b);
    });
  }
}
