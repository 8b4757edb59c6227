// The schema editor: schemas by name with the active one marked; create, from a template,
// rename, describe, delete, set active; the open schema's fields by sort order with add,
// edit and remove; export as JSON with a download link; import from pasted text or a file.
import { FIELD_TYPES, type FieldType, type SchemaField } from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import { SchemaManager, type FieldDraft } from "./manager";
import { schemaTemplateName } from "../../i18n/native";

let shared: SchemaManager | undefined;
function manager(): SchemaManager {
  if (!shared) shared = new SchemaManager();
  void shared.start();
  return shared;
}

const TYPE_KEYS: Record<FieldType, MessageKey> = {
  Text: "schemas.type.Text",
  Dropdown: "schemas.type.Dropdown",
  MultiSelect: "schemas.type.MultiSelect",
  Date: "schemas.type.Date",
  Number: "schemas.type.Number",
};

function button(text: string, attrs: Record<string, string>, onClick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", ...attrs }, text);
  b.addEventListener("click", onClick);
  return b;
}

function input(id: string, label: string, type = "text"): HTMLInputElement {
  return h("input", { type, id, "aria-label": label, placeholder: label });
}

function labelled(label: string, control: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), control);
}

export const schemasScreen: Screen = {
  mount() {
    const m = manager();
    const errorLine = h("p", { class: "error", id: "schemas-error" });
    const listBody = h("div", { class: "section-body", id: "schema-list-body" });
    const openBody = h("div", { class: "section-body", id: "schema-open-body" });
    const exportBody = h("div", { class: "section-body", id: "schema-export-body" });

    // Inputs live across redraws so typing is never lost.
    const template = h("select", { id: "schema-template", "aria-label": t("schemas.template") });
    const newName = input("schema-new-name", t("schemas.name"));
    const newDescription = input("schema-new-description", t("schemas.description"));
    const editName = input("schema-edit-name", t("schemas.name"));
    const editDescription = input("schema-edit-description", t("schemas.description"));
    const importText = h("textarea", { id: "schema-import-text", rows: "6", "aria-label": t("schemas.importText") });
    const importFile = h("input", { type: "file", id: "schema-import-file", accept: "application/json,.json",
      "aria-label": t("schemas.importFile") });
    // The browser's own file button speaks the system's language, not the user's: it stays
    // hidden behind a button of ours.
    importFile.hidden = true;
    const chooseFile = h("button", { type: "button", id: "schema-import-choose" }, t("schemas.chooseFile"));
    const chosenFile = h("span", { class: "muted", id: "schema-import-chosen" }, t("schemas.noFile"));
    chooseFile.addEventListener("click", () => importFile.click());
    importFile.addEventListener("change", async () => {
      const file = importFile.files?.[0];
      chosenFile.textContent = file ? file.name : t("schemas.noFile");
      if (file) importText.value = await file.text();
    });

    const fieldName = input("field-name", t("schemas.fieldName"));
    const fieldType = h("select", { id: "field-type", "aria-label": t("schemas.fieldType") });
    for (const ft of FIELD_TYPES) fieldType.append(h("option", { value: ft }, t(TYPE_KEYS[ft])));
    const fieldRequired = h("input", { type: "checkbox", id: "field-required", "aria-label": t("schemas.required") });
    const fieldSort = input("field-sort", t("schemas.sortOrder"), "number");
    fieldSort.step = "1";
    const fieldOptions = h("textarea", { id: "field-options", rows: "3", "aria-label": t("schemas.options"),
      placeholder: t("schemas.optionsHint") });
    const fieldDefault = input("field-default", t("schemas.defaultValue"));
    let editing: string | undefined;
    let shownFor: string | undefined;

    function draft(): FieldDraft {
      return {
        name: fieldName.value,
        fieldType: fieldType.value as FieldType,
        required: fieldRequired.checked,
        sortOrder: Math.trunc(Number(fieldSort.value) || 0),
        options: fieldOptions.value,
        defaultValue: fieldDefault.value,
      };
    }

    function fillForm(f?: SchemaField): void {
      editing = f?.id;
      fieldName.value = f?.name ?? "";
      fieldType.value = f?.field_type ?? "Text";
      fieldRequired.checked = f?.required ?? false;
      const next = m.fields.reduce((n, x) => Math.max(n, x.sort_order), 0) + 1;
      fieldSort.value = String(f?.sort_order ?? next);
      fieldOptions.value = (f?.options ?? []).join("\n");
      fieldDefault.value = f?.default_value ?? "";
    }

    function drawList(): void {
      const options = [h("option", { value: "" }, t("schemas.pickTemplate"))];
      for (const name of m.templates) options.push(h("option", { value: name }, schemaTemplateName(name)));
      const picked = template.value;
      replaceChildren(template, ...options);
      template.value = m.templates.includes(picked) ? picked : "";
      const items = m.schemas.map((s) => {
        const active = s.id === m.activeId;
        return h("li", { "data-schema-id": s.id, class: [active ? "active" : "", s.id === m.openId ? "selected" : ""].join(" ").trim() || undefined },
          button(s.name === "" ? t("schemas.unnamed") : s.name, { class: "schema-open link" }, () => void m.open(s.id)),
          active ? h("span", { class: "badge schema-active" }, t("schemas.active")) : null,
          s.description ? h("span", { class: "muted" }, " ", s.description) : null,
          " ",
          active
            ? button(t("schemas.deactivate"), { class: "schema-deactivate" }, () => void m.setActive(null))
            : button(t("schemas.setActive"), { class: "schema-activate" }, () => void m.setActive(s.id)),
          button(t("schemas.export"), { class: "schema-export" }, () => void m.export(s.id)),
          button(t("schemas.delete"), { class: "schema-delete" }, () => void m.remove(s.id)));
      });
      replaceChildren(listBody,
        h("div", { class: "field" }, template, button(t("schemas.fromTemplate"), { id: "schema-from-template" }, () => {
          if (template.value) void m.fromTemplate(template.value);
        })),
        h("div", { class: "field" }, newName, newDescription, button(t("schemas.create"), { id: "schema-create" }, async () => {
          if (await m.create(newName.value, newDescription.value)) {
            newName.value = "";
            newDescription.value = "";
          }
        })),
        items.length > 0 ? h("ul", { id: "schema-list" }, ...items) : h("p", { class: "empty" }, t("schemas.none")),
      );
    }

    function drawOpen(): void {
      const s = m.schemas.find((x) => x.id === m.openId);
      if (!s) {
        shownFor = undefined;
        return replaceChildren(openBody, h("p", { class: "empty" }, t("schemas.pickSchema")));
      }
      if (shownFor !== s.id) {
        editName.value = s.name;
        editDescription.value = s.description ?? "";
        fillForm();
        shownFor = s.id;
      }
      const head = h("tr", {}, ...(["schemas.fieldName", "schemas.fieldType", "schemas.required", "schemas.sortOrder",
        "schemas.options", "schemas.defaultValue"] as const).map((k) => h("th", {}, t(k))), h("th", {}));
      const rows = m.fields.map((f) =>
        h("tr", { "data-field-id": f.id, class: f.id === editing ? "selected" : undefined },
          h("td", { class: "field-name" }, f.name),
          h("td", { class: "field-type" }, t(TYPE_KEYS[f.field_type])),
          h("td", {}, f.required ? t("common.yes") : t("common.no")),
          h("td", {}, String(f.sort_order)),
          h("td", { class: "field-options" }, f.options === null ? "" : f.options.join(", ")),
          h("td", {}, f.default_value ?? ""),
          h("td", {},
            button(t("schemas.edit"), { class: "field-edit" }, () => {
              fillForm(f);
              draw();
            }),
            button(t("schemas.remove"), { class: "field-remove" }, () => void m.removeField(f.id)))));
      const formButtons = editing
        ? [button(t("schemas.saveField"), { id: "field-save" }, async () => {
            if (editing && (await m.editField(editing, draft()))) fillForm();
          }), button(t("catalogue.cancel"), { id: "field-cancel" }, () => {
            fillForm();
            draw();
          })]
        : [button(t("schemas.addField"), { id: "field-add" }, async () => {
            if (await m.addField(draft())) fillForm();
          })];
      replaceChildren(openBody,
        h("div", { class: "field" }, editName, editDescription,
          button(t("schemas.rename"), { id: "schema-rename" }, () => void m.rename(s.id, editName.value, editDescription.value))),
        m.fields.length > 0
          ? h("table", { class: "grid", id: "field-table" }, h("thead", {}, head), h("tbody", {}, ...rows))
          : h("p", { class: "empty" }, t("schemas.noFields")),
        h("h3", {}, editing ? t("schemas.editField") : t("schemas.newField")),
        h("div", { class: "field-form" },
          labelled(t("schemas.fieldName"), fieldName), labelled(t("schemas.fieldType"), fieldType),
          labelled(t("schemas.required"), fieldRequired), labelled(t("schemas.sortOrder"), fieldSort),
          labelled(t("schemas.options"), fieldOptions), labelled(t("schemas.defaultValue"), fieldDefault)),
        h("div", { class: "buttons" }, ...formButtons),
      );
    }

    function drawExport(): void {
      const parts: Node[] = [];
      if (m.exported) {
        const name = m.schemas.find((s) => s.id === m.exported?.schemaId)?.name || "schema";
        parts.push(
          h("pre", { id: "schema-export-text", class: "code" }, m.exported.text),
          h("a", { id: "schema-export-download", download: `${name}.json`,
            href: `data:application/json;charset=utf-8,${encodeURIComponent(m.exported.text)}` }, t("schemas.download")),
        );
      }
      parts.push(
        h("h3", {}, t("schemas.import")),
        importText,
        h("div", { class: "field" }, importFile, chooseFile, chosenFile, button(t("schemas.import"), { id: "schema-import" }, async () => {
          if (await m.import(importText.value)) importText.value = "";
        })),
      );
      replaceChildren(exportBody, ...parts);
    }

    function draw(): void {
      errorLine.textContent = m.error ? t("common.error", { error: m.error }) : "";
      errorLine.hidden = !m.error;
      drawList();
      drawOpen();
      drawExport();
    }

    const off = m.subscribe(draw);
    draw();
    const panel = (id: string, title: MessageKey, ...body: Node[]) =>
      h("section", { class: "panel", id }, h("header", {}, h("h2", {}, t(title))), ...body);
    const element = h("div", { class: "screen schemas" },
      h("section", { class: "panel", id: "schemas" }, h("header", {}, h("h2", {}, t("schemas.title"))), errorLine, listBody),
      panel("schema-open", "schemas.fields", openBody),
      panel("schema-exchange", "schemas.exchange", exportBody));
    return { element, dispose: off };
  },
};
