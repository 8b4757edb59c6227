// The settings form of a notification channel: the fields of each type and the settings
// text they make. The stored password never enters the form; an empty password field keeps it.
import type { NotificationChannel } from "../../bridge/commands";
import type { MessageKey } from "../../i18n/i18n";

export const CHANNEL_TYPES = ["webhook", "slack", "teams", "email"] as const;
export type ChannelType = (typeof CHANNEL_TYPES)[number];

export const EMAIL_FIELDS = [
  "smtp_host",
  "smtp_port",
  "smtp_username",
  "smtp_password",
  "from_address",
  "to_address",
] as const;
export type EmailField = (typeof EMAIL_FIELDS)[number];

export interface ChannelForm {
  name: string;
  // A stored channel may carry a type the senders do not know; it keeps it.
  type: string;
  url: string;
  email: Record<EmailField, string>;
}

export type BuiltConfig = { configJson: string } | { problem: MessageKey; field?: EmailField };

export function isChannelType(value: string): value is ChannelType {
  return (CHANNEL_TYPES as readonly string[]).includes(value);
}

export function usesUrl(type: string): boolean {
  return type === "webhook" || type === "slack" || type === "teams";
}

export function emptyForm(type: ChannelType = "webhook"): ChannelForm {
  const email = Object.fromEntries(EMAIL_FIELDS.map((f) => [f, ""])) as Record<EmailField, string>;
  return { name: "", type, url: "", email };
}

// The settings as an object; text that is not a JSON object has none.
export function parseSettings(configJson: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(configJson);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// A channel whose stored settings could not be decrypted is listed with none.
export function settingsUnreadable(channel: NotificationChannel): boolean {
  return channel.config_json === "";
}

export function formFromChannel(channel: NotificationChannel): ChannelForm {
  const settings = parseSettings(channel.config_json);
  const form = emptyForm();
  form.name = channel.name;
  form.type = channel.channel_type;
  form.url = typeof settings.url === "string" ? settings.url : "";
  for (const field of EMAIL_FIELDS) {
    const value = settings[field];
    if (field === "smtp_password") continue;
    if (typeof value === "string") form.email[field] = value;
    else if (field === "smtp_port" && typeof value === "number") form.email[field] = String(value);
  }
  return form;
}

const REQUIRED_EMAIL: EmailField[] = ["smtp_host", "smtp_username", "from_address", "to_address"];

// The settings text for the form, keeping any other key the previous settings had.
export function buildConfig(form: ChannelForm, previous?: string): BuiltConfig {
  if (form.name.trim() === "") return { problem: "channels.error.name" };
  const settings = previous === undefined ? {} : parseSettings(previous);
  if (usesUrl(form.type)) {
    const url = form.url.trim();
    if (url === "") return { problem: "channels.error.url" };
    settings.url = url;
  } else if (form.type === "email") {
    for (const field of REQUIRED_EMAIL) {
      if (form.email[field].trim() === "") return { problem: "channels.error.required", field };
      settings[field] = form.email[field].trim();
    }
    const port = form.email.smtp_port.trim();
    if (port === "") delete settings.smtp_port;
    else if (/^[0-9]+$/.test(port) && Number(port) >= 1 && Number(port) <= 65535) settings.smtp_port = Number(port);
    else return { problem: "channels.error.port" };
    if (form.email.smtp_password !== "") settings.smtp_password = form.email.smtp_password;
    else if (typeof settings.smtp_password !== "string")
      return { problem: "channels.error.required", field: "smtp_password" };
  } else {
    // Only the name of such a channel can change here.
    return { configJson: previous ?? "{}" };
  }
  return { configJson: JSON.stringify(settings) };
}
