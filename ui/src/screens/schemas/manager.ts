// State of the schema editor: the schemas by name with the active one, the open schema's
// fields, templates, and an export or import in progress. Free of the DOM; every change goes
// through the native commands and the page shows what they answered.
import { bridge, type Bridge } from "../../bridge/bridge";
import { ScreenModel } from "../../state/model";
import {
  addSchemaField,
  createSchema,
  createSchemaFromTemplate,
  deleteSchema,
  exportSchema,
  getActiveSchema,
  getAllSchemas,
  getAvailableTemplates,
  getSchemaFields,
  importSchema,
  removeSchemaField,
  setActiveSchema,
  updateSchema,
  updateSchemaField,
  type FieldChanges,
  type FieldType,
  type MetadataSchema,
  type SchemaExport,
  type SchemaField,
} from "../../bridge/commands";

// Options typed as one line each (or separated by commas); an emptied list is no options.
export function parseOptions(text: string): string[] | null {
  const list = text
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
  return list.length > 0 ? list : null;
}

export interface FieldDraft {
  name: string;
  fieldType: FieldType;
  required: boolean;
  sortOrder: number;
  options: string;
  defaultValue: string;
}

export class SchemaManager extends ScreenModel {
  schemas: MetadataSchema[] = [];
  templates: string[] = [];
  activeId: string | null = null;
  openId?: string;
  fields: SchemaField[] = [];
  exported?: { schemaId: string; text: string };

  constructor(private readonly b: Bridge = bridge()) {
    super();
  }

  private async reloadSchemas(): Promise<void> {
    this.schemas = await getAllSchemas(this.b);
    if (this.openId && !this.schemas.some((s) => s.id === this.openId)) {
      this.openId = undefined;
      this.fields = [];
    }
  }

  private async reloadFields(): Promise<void> {
    this.fields = this.openId ? await getSchemaFields(this.openId, this.b) : [];
  }

  start(): Promise<boolean> {
    return this.act(async () => {
      const [templates, active] = await Promise.all([getAvailableTemplates(this.b), getActiveSchema(this.b)]);
      this.templates = templates;
      this.activeId = active;
      await this.reloadSchemas();
    });
  }

  open(id: string | undefined): Promise<boolean> {
    this.openId = id;
    this.exported = undefined;
    return this.act(() => this.reloadFields());
  }

  create(name: string, description: string): Promise<boolean> {
    return this.act(async () => {
      const s = await createSchema(name, description.trim() === "" ? null : description, this.b);
      await this.reloadSchemas();
      this.openId = s.id;
      await this.reloadFields();
    });
  }

  fromTemplate(name: string): Promise<boolean> {
    return this.act(async () => {
      const s = await createSchemaFromTemplate(name, this.b);
      await this.reloadSchemas();
      this.openId = s.id;
      await this.reloadFields();
    });
  }

  // An empty text leaves that attribute as it is.
  rename(id: string, name: string, description: string): Promise<boolean> {
    return this.act(async () => {
      await updateSchema(id, name === "" ? null : name, description === "" ? null : description, this.b);
      await this.reloadSchemas();
    });
  }

  remove(id: string): Promise<boolean> {
    return this.act(async () => {
      await deleteSchema(id, this.b);
      await this.reloadSchemas();
    });
  }

  setActive(id: string | null): Promise<boolean> {
    return this.act(async () => {
      await setActiveSchema(id, this.b);
      this.activeId = await getActiveSchema(this.b);
    });
  }

  addField(d: FieldDraft): Promise<boolean> {
    const schemaId = this.openId;
    if (!schemaId) return Promise.resolve(false);
    return this.act(async () => {
      await addSchemaField(schemaId, d.name, d.fieldType, d.required, d.sortOrder, parseOptions(d.options),
        d.defaultValue === "" ? null : d.defaultValue, this.b);
      await this.reloadFields();
    });
  }

  // Every attribute of the draft is sent; an emptied option list or default clears it.
  editField(fieldId: string, d: FieldDraft): Promise<boolean> {
    const changes: FieldChanges = {
      name: d.name,
      fieldType: d.fieldType,
      required: d.required,
      sortOrder: d.sortOrder,
      options: parseOptions(d.options),
      defaultValue: d.defaultValue === "" ? null : d.defaultValue,
    };
    return this.act(async () => {
      await updateSchemaField(fieldId, changes, this.b);
      await this.reloadFields();
    });
  }

  removeField(fieldId: string): Promise<boolean> {
    return this.act(async () => {
      await removeSchemaField(fieldId, this.b);
      await this.reloadFields();
    });
  }

  export(id: string): Promise<boolean> {
    return this.act(async () => {
      const e: SchemaExport = await exportSchema(id, this.b);
      this.exported = { schemaId: id, text: JSON.stringify(e, null, 2) };
    });
  }

  // Pasted or read from a file; text that is not JSON is refused here, the rest natively.
  import(text: string): Promise<boolean> {
    return this.act(async () => {
      const s = await importSchema(JSON.parse(text) as unknown, this.b);
      await this.reloadSchemas();
      this.openId = s.id;
      await this.reloadFields();
    });
  }
}
