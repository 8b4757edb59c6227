/*
 * Declares the built-in connectors as data and turns that table into the capability records that
 * screens and validation use. declared_fields holds the fields per key; builtin_capability moves
 * them into a record, and builtin_required_settings filters the same table, so form and validation
 * cannot name different required settings. register_builtin_capabilities seeds the registry with
 * the built-in list, and collect_integration_capabilities later joins it with what the loaded
 * libraries declare.
 */
#include "enterprise/capabilities.hpp"

#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/registry.hpp"

namespace holvex::enterprise {

namespace {

using Fields = std::vector<IntegrationField>;

// The builders fill name, kind, required, unit and choices by position, so a member added to or
// moved in IntegrationField must be matched here. Only text and list can be marked required.
IntegrationField text(std::string name, bool required = false) { return {std::move(name), "text", required, {}, {}}; }
IntegrationField secret(std::string name) { return {std::move(name), "secret", false, {}, {}}; }
IntegrationField flag(std::string name) { return {std::move(name), "boolean", false, {}, {}}; }
IntegrationField number(std::string name, std::optional<std::string> unit = {}) {
  return {std::move(name), "number", false, std::move(unit), {}};
}
IntegrationField list(std::string name, bool required = false) { return {std::move(name), "list", required, {}, {}}; }
IntegrationField choice(std::string name, std::vector<std::string> choices) {
  return {std::move(name), "choice", false, {}, std::move(choices)};
}

// The deployed records every action's payload may point to.
Fields with_records(Fields own) {
  // The three ids come first and are optional: storage.nfs ends up with connector_id, profile_id,
  // mapping_id, source_paths, destination_path and verify_checksum.
  Fields out{{"connector_id", "connector", false, {}, {}},
             {"profile_id", "profile", false, {}, {}},
             {"mapping_id", "mapping", false, {}, {}}};
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// The settings each built-in adapter reads from its connector's configuration, required
// ones first in the order validation reports them, and the payload members its actions read.
struct Declared {
  Fields config;
  Fields payload;
};

// The order of the config list is kept by builtin_required_settings, so moving a required field
// changes the order of the validation errors. A key that matches nothing gets two empty lists.
Declared declared_fields(std::string_view key) {
  if (key.starts_with("editorial.")) {
    // Any key with the editorial prefix gets these shared fields, and two of the formats add the
    // program they run. No config field is required here, so the required list of an editorial
    // connector is empty.
    Fields config{text("output_dir")};
    Fields payload{list("metadata.source_paths", true), text("sequence_name"), text("output_dir")};
    if (key == "editorial.aaf") config.push_back(text("python_command"));
    if (key == "editorial.opatom_mxf") {
      config.push_back(text("ffmpeg_command"));
      payload.push_back(flag("video_copy"));
    }
    return {std::move(config), with_records(std::move(payload))};
  }
  if (key == "storage.smb_unc" || key == "storage.nfs")
    return {{text("destination_path", true)},
            with_records({list("source_paths", true), text("destination_path"), flag("verify_checksum")})};
  if (key == "archive.lto")
    return {{text("handoff_command", true), text("archive_root", true), text("volume_label_template"),
             text("manifest_format"), flag("verify_after_handoff")},
            with_records({list("source_paths", true), text("archive_label")})};
  if (key == "transfer.aspera")
    return {{text("command_path", true), text("host"), number("port"), text("username"), text("remote_path"),
             flag("create_remote_dir"), number("rate_limit_mbps", "Mbit/s"), text("ssh_key_secret_ref"),
             text("password_secret_ref")},
            with_records({list("source_paths", true), text("package_label")})};
  if (key == "transfer.masv")
    return {{text("api_base_url", true), secret("api_key"), text("api_key_secret_ref"), text("portal_id"),
             text("team_slug"), text("destination_id"), text("package_name_template"), list("notify_emails")},
            with_records({list("source_paths", true), text("package_label")})};
  if (key == "mam.mediacentral" || key == "broadcast.vantage")
    return {{text("endpoint_url", true), secret("api_token")},
            with_records({list("source_paths", true), text("package_label")})};
  if (key == "broadcast.bxf")
    return {{text("endpoint_url", true), text("bxf_origin_id"), text("bxf_destination_id"), text("content_id_prefix"),
             secret("auth_token")},
            with_records({choice("message_type", {"content", "as_run", "schedule"}), text("asset_id", true),
                          text("title", true), text("description"), number("duration_seconds", "s"),
                          text("media_location")})};
  if (key == "broadcast.mos") return {{text("ncs_host", true), text("mos_id", true)}, with_records({})};
  return {};
}

}  // namespace

IntegrationCapability builtin_capability(std::string id, std::string category, std::vector<std::string> actions) {
  IntegrationCapability cap{std::move(id), std::move(category), std::move(actions), {}, {}, {}, {}};
  // id has been moved from, so the lookup has to read cap.id. Both lists are then set even when
  // empty, which reads as declared but empty rather than as no declaration.
  auto declared = declared_fields(cap.id);
  cap.config_fields = std::move(declared.config);
  cap.payload_fields = std::move(declared.payload);
  return cap;
}

// For archive.lto this gives handoff_command, then archive_root; the optional fields after them
// are dropped.
std::vector<std::string> builtin_required_settings(std::string_view key) {
  std::vector<std::string> out;
  for (const auto& f : declared_fields(key).config)
    if (f.required) out.push_back(f.name);
  return out;
}

std::vector<IntegrationCapability> builtin_capabilities() {
  std::vector<IntegrationCapability> out;
  // Each key here must match a branch of declared_fields, or its entry carries no fields.
  // Availability stays unset; list_integration_capabilities fills it in for editorial.aaf.
  for (const char* key : {"editorial.edl", "editorial.ale", "editorial.fcpxml", "editorial.premiere_xml", "editorial.aaf",
                          "editorial.opatom_mxf", "editorial.resolve"})
    out.push_back(builtin_capability(key, "editorial", {"editorial_export"}));
  out.push_back(builtin_capability("mam.mediacentral", "mam", {"mam_publish"}));
  out.push_back(builtin_capability("storage.smb_unc", "storage", {"file_delivery"}));
  out.push_back(builtin_capability("storage.nfs", "storage", {"file_delivery"}));
  out.push_back(builtin_capability("transfer.aspera", "transfer", {"aspera_transfer"}));
  out.push_back(builtin_capability("transfer.masv", "transfer", {"masv_transfer"}));
  out.push_back(builtin_capability("archive.lto", "archive", {"lto_archive"}));
  out.push_back(builtin_capability("broadcast.vantage", "broadcast", {"broadcast_dispatch"}));
  out.push_back(builtin_capability("broadcast.bxf", "broadcast", {"broadcast_dispatch"}));
  out.push_back(builtin_capability("broadcast.mos", "broadcast", {"mos_connect", "mos_send_object"}));
  return out;
}

IntegrationRegistry register_builtin_capabilities() {
  // The AAF bridge's module is asked now, on a thread of its own, so the capability list
  // knows the answer by the time a screen asks.
  (void)editorial::aaf_bridge_state_if_known();
  // Only the early start of the check matters above; list_integration_capabilities asks for the
  // answer again later.
  return IntegrationRegistry(builtin_capabilities());
}

std::vector<IntegrationCapability> collect_integration_capabilities(const IntegrationRegistry& registry) {
  // A copy, so callers can change entries, as list_integration_capabilities does, without touching
  // the registry.
  std::vector<IntegrationCapability> out = registry.builtins();
  for (const auto& [name, plugin] : registry.libraries())
    for (const auto& cap : plugin->manifest.capabilities) out.push_back(cap);
  return out;
}

}  // namespace holvex::enterprise
