import { describe, expect, it } from "vitest";
import type { NotificationChannel } from "../../bridge/commands";
import { buildConfig, emptyForm, formFromChannel, type ChannelForm } from "./config";

function stored(channel_type: string, config_json: string): NotificationChannel {
  return { id: "c1", name: "Night desk", channel_type, config_json, enabled: true, created_at: "2024-01-01T00:00:00+00:00" };
}

function emailForm(change: Partial<ChannelForm["email"]> = {}): ChannelForm {
  const form = emptyForm("email");
  form.name = "Production";
  Object.assign(form.email, {
    smtp_host: "smtp.lab.test",
    smtp_port: "",
    smtp_username: "dit",
    smtp_password: "pw",
    from_address: "Holvex <station@lab.test>",
    to_address: "prod@lab.test",
    ...change,
  });
  return form;
}

describe("channel settings form", () => {
  it.each([
    ["a webhook URL, trimmed", { ...emptyForm("webhook"), name: "Lab", url: "  https://h.test/x?token=1 " }, '{"url":"https://h.test/x?token=1"}'],
    ["Teams", { ...emptyForm("teams"), name: "Lab", url: "https://t.test/" }, '{"url":"https://t.test/"}'],
    [
      "e-mail without a port",
      emailForm(),
      '{"smtp_host":"smtp.lab.test","smtp_username":"dit","from_address":"Holvex <station@lab.test>","to_address":"prod@lab.test","smtp_password":"pw"}',
    ],
    [
      "e-mail with a port as a number",
      emailForm({ smtp_port: "465" }),
      '{"smtp_host":"smtp.lab.test","smtp_username":"dit","from_address":"Holvex <station@lab.test>","to_address":"prod@lab.test","smtp_port":465,"smtp_password":"pw"}',
    ],
  ])("builds the settings of %s", (_name, form, text) => {
    expect(buildConfig(form)).toEqual({ configJson: text });
  });

  it.each([
    ["no name", { ...emptyForm("slack"), url: "https://s.test" }, { problem: "channels.error.name" }],
    ["no URL", { ...emptyForm("slack"), name: "Lab", url: " " }, { problem: "channels.error.url" }],
    ["no recipient", emailForm({ to_address: "" }), { problem: "channels.error.required", field: "to_address" }],
    ["no password for a new channel", emailForm({ smtp_password: "" }), { problem: "channels.error.required", field: "smtp_password" }],
    ["port 0", emailForm({ smtp_port: "0" }), { problem: "channels.error.port" }],
    ["port 70000", emailForm({ smtp_port: "70000" }), { problem: "channels.error.port" }],
    ["port 58.7", emailForm({ smtp_port: "58.7" }), { problem: "channels.error.port" }],
  ])("refuses %s", (_name, form, problem) => {
    expect(buildConfig(form)).toEqual(problem);
  });

  it("edits a stored e-mail channel without ever showing its password, and keeps it", () => {
    const channel = stored(
      "email",
      '{"smtp_host":"smtp.lab.test","smtp_port":2525,"smtp_username":"dit","smtp_password":"s3cret","from_address":"a@lab.test","to_address":"b@lab.test","extra":true}',
    );
    const form = formFromChannel(channel);
    expect(form.email.smtp_password).toBe("");
    expect(JSON.stringify(form)).not.toContain("s3cret");
    expect(form.email.smtp_port).toBe("2525");
    form.email.to_address = "c@lab.test";
    const built = buildConfig(form, channel.config_json);
    expect("configJson" in built && JSON.parse(built.configJson)).toEqual({
      smtp_host: "smtp.lab.test",
      smtp_port: 2525,
      smtp_username: "dit",
      smtp_password: "s3cret",
      from_address: "a@lab.test",
      to_address: "c@lab.test",
      extra: true,
    });
    form.email.smtp_password = "new";
    const changed = buildConfig(form, channel.config_json);
    expect("configJson" in changed && JSON.parse(changed.configJson).smtp_password).toBe("new");
  });

  it("keeps the settings of a type it does not know and reads broken settings as empty", () => {
    const odd = stored("Slack", '{"url":"https://x.test"}');
    expect(buildConfig({ ...formFromChannel(odd), name: "Renamed" }, odd.config_json)).toEqual({ configJson: odd.config_json });
    expect(formFromChannel(stored("webhook", "not json")).url).toBe("");
    expect(formFromChannel(stored("webhook", "[1]")).url).toBe("");
  });
});
