// Notification channels: the list (name, type, enabled) with a test message for each, and a
// form whose fields follow the channel's type. The stored password is never shown.
import { errorText } from "../../bridge/bridge";
import { newestOnly, STALE } from "../../bridge/newest";
import {
  createNotificationChannel,
  deleteNotificationChannel,
  getNotificationChannels,
  testNotificationChannel,
  updateNotificationChannel,
  type NotificationChannel,
} from "../../bridge/commands";
import { h, replaceChildren } from "../../components/dom";
import { t, type MessageKey } from "../../i18n/i18n";
import type { Screen } from "../../router/router";
import {
  buildConfig,
  CHANNEL_TYPES,
  EMAIL_FIELDS,
  emptyForm,
  formFromChannel,
  isChannelType,
  settingsUnreadable,
  usesUrl,
  type ChannelForm,
  type EmailField,
} from "./config";

const TYPE_LABELS: Record<string, MessageKey> = {
  webhook: "channels.type.webhook",
  slack: "channels.type.slack",
  teams: "channels.type.teams",
  email: "channels.type.email",
};

const EMAIL_LABELS: Record<EmailField, MessageKey> = {
  smtp_host: "channels.form.smtpHost",
  smtp_port: "channels.form.smtpPort",
  smtp_username: "channels.form.smtpUsername",
  smtp_password: "channels.form.smtpPassword",
  from_address: "channels.form.from",
  to_address: "channels.form.to",
};

function typeText(type: string): string {
  const key = TYPE_LABELS[type];
  return key ? t(key) : type;
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), input);
}

interface Outcome {
  ok: boolean;
  text: string;
}

export const channelsScreen: Screen = {
  mount() {
    let channels: NotificationChannel[] = [];
    let loadError: string | undefined;
    const outcomes: Record<string, Outcome> = {};
    const sending = new Set<string>();
    let editing: NotificationChannel | undefined;
    let form: ChannelForm = emptyForm();
    let formError: string | undefined;
    let saving = false;

    const body = h("div", { class: "section-body", id: "channels-body" });
    const refresh = h("button", { type: "button", class: "refresh" }, t("common.refresh"));
    const testMessage = h("input", {
      type: "text",
      id: "channel-test-message",
      placeholder: t("channels.testMessagePlaceholder"),
    });
    const formTitle = h("h2", {});
    const formBody = h("div", { class: "section-body", id: "channel-form" });

    // Only the list read last is shown: an older one answering late would hide a new channel.
    const readChannels = newestOnly(getNotificationChannels);

    async function reload(): Promise<void> {
      try {
        const got = await readChannels();
        if (got === STALE) return;  // a newer read draws
        channels = got;
        loadError = undefined;
      } catch (reason) {
        loadError = errorText(reason);
      }
      drawList();
    }

    async function sendTest(channel: NotificationChannel): Promise<void> {
      sending.add(channel.id);
      delete outcomes[channel.id];
      drawList();
      const message = testMessage.value === "" ? null : testMessage.value;
      try {
        await testNotificationChannel(channel.id, message);
        outcomes[channel.id] = { ok: true, text: t("channels.testSent") };
      } catch (reason) {
        outcomes[channel.id] = { ok: false, text: errorText(reason) };
      }
      sending.delete(channel.id);
      drawList();
    }

    async function act(channel: NotificationChannel, run: () => Promise<unknown>): Promise<void> {
      try {
        await run();
        delete outcomes[channel.id];
      } catch (reason) {
        outcomes[channel.id] = { ok: false, text: t("channels.actionFailed", { error: errorText(reason) }) };
      }
      await reload();
    }

    function startEdit(channel?: NotificationChannel): void {
      editing = channel;
      form = channel ? formFromChannel(channel) : emptyForm();
      formError = undefined;
      drawForm();
    }

    function row(channel: NotificationChannel): Node[] {
      const enabled = h("input", { type: "checkbox", class: "channel-enabled", "aria-label": t("channels.column.enabled") });
      enabled.checked = channel.enabled;
      enabled.addEventListener("change", () =>
        void act(channel, () => updateNotificationChannel(channel.id, { enabled: enabled.checked })),
      );
      const test = h("button", { type: "button", class: "channel-test" }, t("channels.sendTest"));
      test.disabled = sending.has(channel.id);
      test.addEventListener("click", () => void sendTest(channel));
      const edit = h("button", { type: "button", class: "channel-edit" }, t("channels.edit"));
      edit.addEventListener("click", () => startEdit(channel));
      const remove = h("button", { type: "button", class: "channel-delete" }, t("channels.delete"));
      remove.addEventListener("click", () =>
        void act(channel, async () => {
          await deleteNotificationChannel(channel.id);
          if (editing?.id === channel.id) startEdit();
        }),
      );
      const out: Node[] = [
        h(
          "tr",
          { "data-channel-id": channel.id, "data-enabled": String(channel.enabled) },
          h("td", { class: "channel-name" }, channel.name),
          h("td", { class: "channel-type" }, typeText(channel.channel_type)),
          h("td", {}, enabled),
          h("td", { class: "actions" }, test, edit, remove),
        ),
      ];
      const notes: Node[] = [];
      if (settingsUnreadable(channel)) notes.push(h("div", { class: "warning" }, t("channels.unreadable")));
      if (sending.has(channel.id)) notes.push(h("div", { class: "muted" }, t("channels.sending")));
      const outcome = outcomes[channel.id];
      if (outcome)
        notes.push(
          h(
            "div",
            { class: `channel-result ${outcome.ok ? "ok" : "error"}`, "data-outcome": outcome.ok ? "sent" : "error" },
            outcome.text,
          ),
        );
      if (notes.length)
        out.push(h("tr", { class: "channel-note", "data-channel-id": channel.id }, h("td", { colspan: "4" }, ...notes)));
      return out;
    }

    function drawList(): void {
      if (loadError) {
        replaceChildren(body, h("p", { class: "error", id: "channels-error" }, t("common.error", { error: loadError })));
        return;
      }
      if (channels.length === 0) {
        replaceChildren(body, h("p", { class: "empty" }, t("channels.none")));
        return;
      }
      const head = h(
        "tr",
        {},
        ...(["channels.column.name", "channels.column.type", "channels.column.enabled", "channels.column.actions"] as const).map(
          (k) => h("th", {}, t(k)),
        ),
      );
      replaceChildren(
        body,
        field(t("channels.testMessage"), testMessage),
        h("table", { class: "grid", id: "channels-table" }, h("thead", {}, head), h("tbody", {}, ...channels.flatMap(row))),
      );
    }

    function textInput(id: string, value: string, onInput: (v: string) => void, type = "text"): HTMLInputElement {
      const input = h("input", { type, id, autocomplete: type === "password" ? "new-password" : "off" });
      input.value = value;
      input.addEventListener("input", () => onInput(input.value));
      return input;
    }

    async function save(): Promise<void> {
      const built = buildConfig(form, editing?.config_json);
      if ("problem" in built) {
        formError = t(built.problem, { field: built.field ? t(EMAIL_LABELS[built.field]) : "" });
        drawForm();
        return;
      }
      saving = true;
      drawForm();
      try {
        if (editing) await updateNotificationChannel(editing.id, { name: form.name.trim(), configJson: built.configJson });
        else await createNotificationChannel(form.name.trim(), form.type, built.configJson);
        saving = false;
        startEdit();
        await reload();
      } catch (reason) {
        saving = false;
        formError = t("channels.form.saveFailed", { error: errorText(reason) });
        drawForm();
      }
    }

    function drawForm(): void {
      formTitle.textContent = editing ? t("channels.form.edit", { name: editing.name }) : t("channels.form.new");
      const name = textInput("channel-name", form.name, (v) => (form.name = v));
      const type = h("select", { id: "channel-type" });
      const types: string[] = [...CHANNEL_TYPES];
      if (!isChannelType(form.type)) types.push(form.type);
      for (const value of types) {
        const option = h("option", { value }, typeText(value));
        option.selected = value === form.type;
        type.append(option);
      }
      // The type of a stored channel does not change.
      type.disabled = editing !== undefined;
      type.addEventListener("change", () => {
        form.type = type.value;
        formError = undefined;
        drawForm();
      });
      const fields: HTMLElement[] = [field(t("channels.form.name"), name), field(t("channels.form.type"), type)];
      if (usesUrl(form.type)) {
        fields.push(field(t("channels.form.url"), textInput("channel-url", form.url, (v) => (form.url = v))));
      } else if (form.type === "email") {
        for (const f of EMAIL_FIELDS) {
          const input = textInput(`channel-${f.replace(/_/g, "-")}`, form.email[f], (v) => (form.email[f] = v),
            f === "smtp_password" ? "password" : "text");
          if (f === "smtp_port") input.placeholder = "587";
          if (f === "smtp_password" && editing) input.placeholder = t("channels.form.passwordKept");
          fields.push(field(t(EMAIL_LABELS[f]), input));
        }
      }
      const saveBtn = h("button", { type: "button", id: "channel-save", class: "primary" },
        editing ? t("channels.form.save") : t("channels.form.create"));
      saveBtn.disabled = saving;
      saveBtn.addEventListener("click", () => void save());
      const buttons = h("div", { class: "buttons" }, saveBtn);
      if (editing) {
        const cancel = h("button", { type: "button", id: "channel-cancel" }, t("channels.form.cancel"));
        cancel.addEventListener("click", () => startEdit());
        buttons.append(cancel);
      }
      replaceChildren(formBody, ...fields, buttons,
        formError ? h("p", { class: "error", id: "channel-form-error" }, formError) : null);
    }

    refresh.addEventListener("click", () => void reload());
    drawForm();
    void reload();

    const element = h(
      "div",
      { class: "screen channels" },
      h("section", { class: "panel", id: "channels" }, h("header", {}, h("h2", {}, t("channels.title")), refresh), body),
      h("section", { class: "panel", id: "channel-editor" }, h("header", {}, formTitle), formBody),
    );
    return { element };
  },
};
