// The complete list of front-end commands: name, mode and parameters in declared order.
// Parameter text: "key:type" where type is a JSON argument type (string, bool, u8, u32,
// i32, u64, usize, f64, json, Vec<T>, Option<T>, or a record/enumeration name), a
// service type name, or @app for the application handle.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/deadlines.hpp"
#include "bridge/dispatch.hpp"

namespace holvex::bridge {

namespace {

// One front-end command held as plain text, which build_catalogue turns into a CommandSpec. Three
// tables work together by command name: kCatalogue defines the commands, kResults adds the reply
// type of many of them, and kShares adds a pool share and, for some, a path deadline to
// asynchronous ones. Parameter text is split and classified by parse_param, with service_names
// deciding which types are services and the registered records and enumerations naming the
// structured arguments. The tables are checked against each other only while build_catalogue runs,
// so a mismatch shows up as a std::logic_error there and not at compile time.
struct Row {
  // The key that kResults and kShares use to find this command. Renaming a command means changing
  // it in those tables too, or build_catalogue throws.
  const char* name;
  // Must be true for a command that has a row in kShares; build_catalogue refuses a share on a
  // synchronous command.
  bool is_async;
  // Entries are separated by exactly a comma and one space, and the order is kept in the finished
  // spec. An empty string means no parameters. A type must not itself contain a comma followed by
  // a space, since the split knows nothing of angle brackets and would cut the type in two.
  const char* params;
};

// Where a parameter list is wrapped over several literals, the compiler joins them with nothing in
// between, so each piece but the last has to end in the comma and space. Without it,
// "prefix:Option<string>" followed by "db:Database" would become one entry with key prefix and
// type "Option<string>db:Database". Keep names unique: a second row with the same name would be
// added as a second spec, but results and shares would reach only the first. Row order fixes the
// order of the returned vector, while the lookups by name do not depend on it.
constexpr Row kCatalogue[] = {
    {"acquire_ingest_lock", true, "fingerprint:string, cardName:string, db:Database, farm:RenderFarm"},
    {"add_bucket_watch", false,
     "providerId:string, bucket:string, prefix:Option<string>, autoWorkflowId:Option<string>, "
     "pollIntervalSecs:Option<i32>, db:Database"},
    {"add_clip_tags", false, "cardId:string, clipId:string, tags:Vec<string>, state:MetadataRegistry"},
    {"add_cloud_provider", true,
     "name:string, providerType:string, credentialsJson:string, bucket:string, prefix:Option<string>, db:Database, "
     "secretStore:SecretStore"},
    {"add_qc_profile", false, "qcState:QcRegistry, profile:QcProfile"},
    {"add_schema_field", false,
     "schemaId:string, name:string, fieldType:FieldType, required:bool, sortOrder:i32, options:Option<Vec<string>>, "
     "defaultValue:Option<string>, state:SchemaRegistry"},
    {"add_to_group", false, "groupId:string, clipRef:ClipRef, state:GroupRegistry"},
    {"add_workflow_step", false,
     "workflowId:string, stepType:string, name:string, configJson:Option<string>, sortOrder:Option<i32>, db:Database"},
    {"batch_rename_clips", false, "cardId:string, clipIds:Vec<string>, pattern:string, startNum:u32, state:AppState"},
    {"bulk_add_tags", false, "clipRefs:Vec<ClipRef>, tags:Vec<string>, state:MetadataRegistry"},
    {"bulk_remove_tags", false, "clipRefs:Vec<ClipRef>, tags:Vec<string>, state:MetadataRegistry"},
    {"bulk_set_circle_take", false, "clipRefs:Vec<ClipRef>, circleTake:bool, state:MetadataRegistry"},
    {"bulk_set_clip_field_value", false, "clipRefs:Vec<ClipRef>, fieldId:string, value:string, state:SchemaRegistry"},
    {"bulk_set_color_label", false, "clipRefs:Vec<ClipRef>, colorLabel:Option<ColorLabel>, state:MetadataRegistry"},
    {"bulk_set_rating", false, "clipRefs:Vec<ClipRef>, rating:u8, state:MetadataRegistry"},
    {"cancel_cloud_upload", true, "uploadId:string, engine:CloudEngine"},
    {"cancel_job", false, "queue:JobQueue, jobId:string"},
    {"cancel_workflow_execution", false, "executionId:string, engine:WorkflowEngine"},
    {"check_ingest_lock", true, "fingerprint:string, db:Database, farm:RenderFarm"},
    {"check_plugin_updates", true, "registry:PluginRegistry, marketplaceConfig:MarketplaceConfig"},
    {"clear_completed_jobs", false, "queue:JobQueue"},
    {"clear_completed_uploads", true, "db:Database, engine:CloudEngine, secretStore:SecretStore"},
    {"clear_offline_queue", false, "db:Database, secretStore:SecretStore"},
    {"clear_qc_results", false, "qcState:QcRegistry"},
    {"create_group", false, "name:string, clipRefs:Vec<ClipRef>, state:GroupRegistry"},
    {"create_notification_channel", false,
     "name:string, channelType:string, configJson:string, db:Database, secretStore:SecretStore"},
    {"create_report_template", false, "dbState:Database, template:json"},
    {"create_schema", false, "name:string, description:Option<string>, state:SchemaRegistry"},
    {"create_schema_from_template", false, "templateName:string, state:SchemaRegistry"},
    {"create_subclip", false,
     "sourceClipId:string, sourceCardId:string, name:string, markIn:u64, markOut:u64, state:SubclipRegistry, "
     "db:Database"},
    {"create_workflow", false, "name:string, description:Option<string>, appHandle:@app, db:Database"},
    {"create_workflow_from_template", false, "templateName:string, db:Database"},
    {"delete_bucket_watch", false, "id:string, db:Database"},
    {"delete_cloud_provider", true, "id:string, db:Database"},
    {"delete_group", false, "groupId:string, state:GroupRegistry"},
    {"delete_notification_channel", false, "id:string, db:Database"},
    {"delete_report", false, "dbState:Database, reportId:string"},
    {"delete_report_template", false, "dbState:Database, id:string"},
    {"delete_schema", false, "id:string, state:SchemaRegistry"},
    {"delete_subclip", false, "subclipId:string, state:SubclipRegistry, db:Database"},
    {"delete_watermark_logo", true, "logoId:string, db:Database"},
    {"delete_workflow", false, "id:string, db:Database"},
    {"detect_multicam_groups", false, "cardIds:Vec<string>, appState:AppState"},
    {"disable_render_farm", true, "farm:RenderFarm"},
    {"download_from_bucket", true,
     "providerId:string, s3Key:string, localDest:string, db:Database, secretStore:SecretStore"},
    {"duplicate_workflow", false, "id:string, db:Database"},
    {"e2e_files_identical", false, "a:string, b:string"},
    {"e2e_get_runtime_config", false, ""},
    {"e2e_list_dir", false, "path:string"},
    {"e2e_path_exists", false, "path:string"},
    {"e2e_reset_state", false, "app:@app, state:AppState, dbState:Database"},
    {"e2e_seed_card", false, "input:SeedCardInput, app:@app, state:AppState"},
    {"e2e_seed_report_session", false, "input:SeedReportSessionInput, dbState:Database"},
    {"e2e_seed_workflow", false, "input:SeedWorkflowInput, dbState:Database"},
    {"e2e_write_run_report", false, "reportJson:string"},
    {"eject_drive", true, "cardId:string, force:Option<bool>, app:@app, state:AppState, runtime:RuntimeCapabilities"},
    {"enable_render_farm", true, "mode:FarmMode, appHandle:@app, farm:RenderFarm, db:Database"},
    {"enqueue_portal_sync_event", false,
     "eventType:string, eventId:string, occurredAt:string, orgId:string, siteId:Option<string>, payloadJson:string, "
     "syncEngine:PortalSyncEngine"},
    {"execute_integration_action", true,
     "connectorKey:string, action:string, payloadJson:string, runtime:EnterpriseRuntime"},
    {"export_report", true, "dbState:Database, reportId:string, destPath:string"},
    {"export_schema", false, "schemaId:string, state:SchemaRegistry"},
    {"export_workflow", false, "id:string, db:Database"},
    {"extract_audio_waveform", true, "clipPath:string, samplesCount:Option<u32>"},
    {"generate_mhl", true, "mhlState:MhlRegistry, request:MhlGenerateRequest"},
    {"generate_report", true,
     "dbState:Database, engineState:ReportEngine, appHandle:@app, sessionId:string, format:string, "
     "templateId:Option<string>"},
    {"generate_thumbnail", true, "cardId:string, clipId:string, app:@app, state:AppState"},
    {"get_active_schema", false, "appState:AppState"},
    {"get_all_cloud_uploads", false, "db:Database"},
    {"get_all_jobs", false, "queue:JobQueue"},
    {"get_all_metadata", false, "state:MetadataRegistry"},
    {"get_all_qc_results", false, "qcState:QcRegistry"},
    {"get_all_schemas", false, "state:SchemaRegistry"},
    {"get_all_subclips", false, "state:SubclipRegistry, db:Database"},
    {"get_all_tags", false, "state:MetadataRegistry"},
    {"get_all_workflows", false, "db:Database"},
    {"get_available_templates", false, ""},
    {"get_bucket_watches", false, "db:Database"},
    {"get_busy_state", false, ""},
    {"get_card_write_protection", true, "cardId:string, state:AppState, runtime:RuntimeCapabilities"},
    {"get_cards", false, "state:AppState"},
    {"get_clip_field_values", false, "cardId:string, clipId:string, state:SchemaRegistry"},
    {"get_clip_metadata", false, "cardId:string, clipId:string, state:MetadataRegistry"},
    {"get_clips", true, "cardId:string, app:@app, state:AppState, runtime:RuntimeCapabilities"},
    {"get_cloud_providers", true, "db:Database, secretStore:SecretStore"},
    {"get_cloud_upload", false, "uploadId:string, db:Database"},
    {"get_cluster_overview", true, "db:Database, farm:RenderFarm"},
    {"get_connectivity_status", false, "monitor:ConnectivityMonitor"},
    {"get_drives", true, "runtime:RuntimeCapabilities, state:AppState"},
    {"get_farm_config", true, "farm:RenderFarm"},
    {"get_farm_status", true, "farm:RenderFarm"},
    {"get_farm_workers", true, "farm:RenderFarm"},
    {"get_gpu_capabilities", true, ""},
    {"get_groups", false, "state:GroupRegistry"},
    {"get_ingest_session", false, "dbState:Database, sessionId:string"},
    {"get_job", false, "queue:JobQueue, jobId:string"},
    {"get_job_queue_stats", false, "queue:JobQueue"},
    {"get_lan_instances", true, "db:Database"},
    {"get_luts", false, "registry:LutRegistry"},
    {"get_mhl_chain", true, "mhlDir:string"},
    {"get_mhl_progress", false, "mhlState:MhlRegistry, jobId:string"},
    {"get_notification_channels", false, "db:Database, secretStore:SecretStore"},
    {"get_offline_queue", false, "db:Database, secretStore:SecretStore"},
    {"get_offline_queue_stats", false, "db:Database, secretStore:SecretStore"},
    {"get_output_profiles", false, "queue:JobQueue, jobType:Option<string>"},
    {"get_playback_position", false, "player:PlayerHandle"},
    {"get_playback_state", false, "player:PlayerHandle"},
    {"get_plugin_registry", true, "marketplaceConfig:MarketplaceConfig"},
    {"get_plugins", false, "registry:PluginRegistry"},
    {"get_portal_sync_config", false, "syncEngine:PortalSyncEngine"},
    {"get_portal_sync_status", false, "syncEngine:PortalSyncEngine"},
    {"get_qc_profiles", false, "qcState:QcRegistry"},
    {"get_qc_result", false, "qcState:QcRegistry, cardId:string, clipId:string"},
    {"get_recovered_jobs", false, "queue:JobQueue"},
    {"get_relink_info", false, "cardId:string, clipId:string, db:Database"},
    {"get_report", false, "dbState:Database, reportId:string"},
    {"get_report_branding", false, "engineState:ReportEngine"},
    {"get_report_html", false, "dbState:Database, reportId:string"},
    {"get_runtime_capabilities", false, "runtime:RuntimeCapabilities"},
    {"get_schema_fields", false, "schemaId:string, state:SchemaRegistry"},
    {"get_step_executions", false, "executionId:string, db:Database"},
    {"get_subclips", false, "sourceClipId:string, sourceCardId:string, state:SubclipRegistry, db:Database"},
    {"get_upload_throttle", false, "engine:CloudEngine"},
    {"get_watermark_logos", true, "db:Database"},
    {"get_worker_count", false, "queue:JobQueue"},
    {"get_workflow", false, "id:string, db:Database"},
    {"get_workflow_execution", false, "executionId:string, db:Database"},
    {"get_workflow_executions", false, "workflowId:string, db:Database"},
    {"get_workflow_steps", false, "workflowId:string, db:Database"},
    {"get_workflow_templates", false, ""},
    {"identify_card", true, "mountPoint:string, registry:PluginRegistry, runtime:RuntimeCapabilities"},
    {"import_schema", false, "export:SchemaExport, state:SchemaRegistry"},
    {"import_user_lut", true, "path:string, registry:LutRegistry"},
    {"import_watermark_logo", true, "name:string, filePath:string, db:Database"},
    {"import_workflow", false, "json:string, db:Database"},
    {"install_plugin", true,
     "entry:PluginRegistryEntry, pluginsDir:PluginsDir, marketplaceConfig:MarketplaceConfig, registry:PluginRegistry"},
    {"list_bucket_contents", true,
     "providerId:string, prefix:Option<string>, maxKeys:Option<i32>, db:Database, secretStore:SecretStore"},
    {"list_deployed_records", false, "runtime:EnterpriseRuntime"},
    {"list_ingest_sessions", false, "dbState:Database, filter:Option<SessionFilter>"},
    {"list_integration_capabilities", false, "runtime:EnterpriseRuntime"},
    {"list_report_templates", false, "dbState:Database"},
    {"list_reports", false, "dbState:Database, filter:Option<SessionFilter>"},
    {"load_lut_data", false, "lutId:string, registry:LutRegistry"},
    {"open_clip", true, "path:string, player:PlayerHandle"},
    {"pause_cloud_upload", false, "uploadId:string, engine:CloudEngine"},
    {"pause_job", false, "queue:JobQueue, jobId:string"},
    {"pause_workflow_execution", false, "executionId:string, engine:WorkflowEngine"},
    {"player_pause", false, "player:PlayerHandle"},
    {"player_play", false, "player:PlayerHandle"},
    {"player_seek", false, "frame:u64, player:PlayerHandle"},
    {"player_set_speed", false, "speed:f64, player:PlayerHandle"},
    {"player_step_backward", false, "player:PlayerHandle"},
    {"player_step_forward", false, "player:PlayerHandle"},
    {"player_stop", false, "player:PlayerHandle"},
    {"preflight_offload", true, "sources:Option<Vec<string>>, sourceRoot:Option<string>, destDirs:Vec<string>"},
    {"preview_batch_rename", false, "cardId:string, clipIds:Vec<string>, pattern:string, startNum:u32, state:AppState"},
    {"release_ingest_lock", true, "fingerprint:string, db:Database, farm:RenderFarm"},
    {"reload_plugins", true, "registry:PluginRegistry, pluginsDir:PluginsDir"},
    {"remove_clip_tags", false, "cardId:string, clipId:string, tags:Vec<string>, state:MetadataRegistry"},
    {"remove_from_group", false, "groupId:string, clipRef:ClipRef, state:GroupRegistry"},
    {"remove_schema_field", false, "fieldId:string, state:SchemaRegistry"},
    {"remove_worker", true, "instanceId:string, farm:RenderFarm"},
    {"remove_workflow_step", false, "stepId:string, db:Database"},
    {"rename_card", false, "cardId:string, newName:string, state:AppState"},
    {"rename_clip", false, "cardId:string, clipId:string, newName:string, state:AppState"},
    {"rename_group", false, "groupId:string, newName:string, state:GroupRegistry"},
    {"rename_subclip", false, "subclipId:string, newName:string, state:SubclipRegistry, db:Database"},
    {"renew_ingest_lock", true, "fingerprint:string, db:Database, farm:RenderFarm"},
    {"reorder_workflow_steps", false, "workflowId:string, stepIds:Vec<string>, db:Database"},
    {"resume_cloud_upload", true, "appHandle:@app, uploadId:string, engine:CloudEngine"},
    {"resume_job", false, "queue:JobQueue, jobId:string"},
    {"resume_workflow_execution", false, "executionId:string, engine:WorkflowEngine"},
    {"retry_offline_item", false, "id:string, db:Database, secretStore:SecretStore"},
    {"route_job_to_instance", true, "jobId:string, instanceId:string, db:Database"},
    {"run_integration_health_check", true, "connectorKey:string, configJson:string, runtime:EnterpriseRuntime"},
    {"run_portal_manual_backfill", false, "syncEngine:PortalSyncEngine"},
    {"run_portal_sync_now", true, "syncEngine:PortalSyncEngine"},
    {"run_qc_batch", true, "appState:AppState, qcState:QcRegistry, clipRefs:Vec<json>, profileId:string"},
    {"run_qc_clip", true, "appState:AppState, qcState:QcRegistry, cardId:string, clipId:string, profileId:string"},
    {"search_sessions", false, "dbState:Database, query:string"},
    {"set_active_schema", false, "schemaId:Option<string>, appState:AppState"},
    {"set_audio_channel_state", false, "index:u32, muted:bool, soloed:bool, player:PlayerHandle"},
    {"set_card_write_protection", true,
     "cardId:string, enabled:bool, app:@app, state:AppState, runtime:RuntimeCapabilities"},
    {"set_clip_circle_take", false, "cardId:string, clipId:string, circleTake:bool, state:MetadataRegistry"},
    {"set_clip_color_label", false,
     "cardId:string, clipId:string, colorLabel:Option<ColorLabel>, state:MetadataRegistry"},
    {"set_clip_field_value", false, "cardId:string, clipId:string, fieldId:string, value:string, state:SchemaRegistry"},
    {"set_clip_notes", false, "cardId:string, clipId:string, notes:string, state:MetadataRegistry"},
    {"set_clip_rating", false, "cardId:string, clipId:string, rating:u8, state:MetadataRegistry"},
    {"set_farm_config", true, "config:RenderFarmConfig, farm:RenderFarm"},
    {"set_job_priority", false, "queue:JobQueue, jobId:string, priority:i32"},
    {"set_portal_sync_config", false, "config:PortalSyncSettings, syncEngine:PortalSyncEngine"},
    {"set_report_branding", true, "engineState:ReportEngine, companyName:Option<string>, logoPath:Option<string>"},
    {"set_upload_throttle", false, "enabled:bool, maxMbps:f64, engine:CloudEngine"},
    {"set_worker_count", false, "queue:JobQueue, count:usize"},
    {"set_workflow_auto_trigger", false, "workflowId:string, enabled:bool, db:Database"},
    {"set_workflow_schedule", false, "workflowId:string, cronExpression:Option<string>, db:Database"},
    {"start_bucket_monitor", false, "appHandle:@app, monitor:BucketMonitor"},
    {"start_cloud_upload", true,
     "providerId:string, localPath:string, s3Key:Option<string>, metadataJson:Option<string>, mhlPath:Option<string>, "
     "appHandle:@app, engine:CloudEngine, db:Database, secretStore:SecretStore"},
    {"start_drive_watcher", true, "app:@app, state:AppState, runtime:RuntimeCapabilities"},
    {"start_workflow", false,
     "workflowId:string, triggerContext:Option<string>, appHandle:@app, db:Database, engine:WorkflowEngine"},
    {"stop_bucket_monitor", false, "monitor:BucketMonitor"},
    {"stop_drive_watcher", false, "state:AppState"},
    {"submit_feedback", true, "subject:string, description:string, metadataJson:string, syncEngine:PortalSyncEngine"},
    {"submit_job", false, "queue:JobQueue, appHandle:@app, jobType:string, payloadJson:string, priority:i32"},
    {"suggest_lut", false, "cameraModel:Option<string>, codec:Option<string>"},
    {"test_cloud_connection", true, "id:string, db:Database, secretStore:SecretStore"},
    {"test_notification_channel", true, "id:string, message:Option<string>, db:Database, secretStore:SecretStore"},
    {"update_bucket_watch", false,
     "id:string, prefix:Option<string>, autoWorkflowId:Option<string>, pollIntervalSecs:Option<i32>, "
     "enabled:Option<bool>, db:Database"},
    {"update_cloud_provider", true,
     "id:string, name:Option<string>, credentialsJson:Option<string>, bucket:Option<string>, prefix:Option<string>, "
     "db:Database, secretStore:SecretStore"},
    {"update_notification_channel", false,
     "id:string, name:Option<string>, configJson:Option<string>, enabled:Option<bool>, db:Database, "
     "secretStore:SecretStore"},
    {"update_report_template", false, "dbState:Database, id:string, updates:json"},
    {"update_schema", false, "id:string, name:Option<string>, description:Option<string>, state:SchemaRegistry"},
    {"update_schema_field", false,
     "fieldId:string, name:Option<string>, fieldType:Option<FieldType>, required:Option<bool>, sortOrder:Option<i32>, "
     "options:Option<Vec<string>>, defaultValue:Option<string>, state:SchemaRegistry"},
    {"update_workflow", false,
     "id:string, name:Option<string>, description:Option<string>, status:Option<string>, appHandle:@app, db:Database"},
    {"update_workflow_step", false,
     "stepId:string, name:Option<string>, configJson:Option<string>, onFailure:Option<string>, enabled:Option<bool>, "
     "db:Database"},
    {"validate_clip_fields", false, "schemaId:string, cardId:string, clipId:string, state:SchemaRegistry"},
    {"validate_gpu_encoder", true, "encoderName:string"},
    {"validate_integration_connector", true, "connectorKey:string, configJson:string, runtime:EnterpriseRuntime"},
    {"verify_mhl", true, "mhlState:MhlRegistry, mhlPath:string, baseDir:string"},
    {"write_relink_sidecar_cmd", true, "outputPath:string, info:RelinkInfo"},
};

}  // namespace

// Type names that parse_param treats as services rather than as front-end arguments. A service
// type used in kCatalogue has to be listed here with the same spelling, because an unlisted name
// falls through to TypeDesc::parse and is taken for an argument. The function returns a reference
// to one set shared by all callers, which they can read but not change.
const std::set<std::string, std::less<>>& service_names() {
  // A function-local static is built on the first call, under the language's guarantee of one
  // initialisation even with concurrent callers, so it is also ready for code that runs during
  // static start-up. std::less<> lets a caller look up a string_view or a literal without first
  // building a std::string.
  static const std::set<std::string, std::less<>> names = {
      "Database",          "AppState",       "RuntimeCapabilities", "SecretStore",         "JobQueue",
      "RecoveredJobs",     "WorkflowEngine", "CloudEngine",         "ConnectivityMonitor", "BucketMonitor",
      "PortalSyncEngine",  "RenderFarm",     "EnterpriseRuntime",   "PluginRegistry",      "PluginsDir",
      "MarketplaceConfig", "LutRegistry",    "QcRegistry",          "ReportEngine",        "MhlRegistry",
      "SubclipRegistry",   "GroupRegistry",  "MetadataRegistry",    "SchemaRegistry",      "PlayerHandle",
  };
  return names;
}

namespace {

// Fills the shared TypeRegistry with the structured types that command parameters name.
// build_catalogue calls it before it parses any parameter, so that ClipRef, ColorLabel and the
// rest are already in the registry when TypeDesc::parse receives them. It runs again on each call
// of build_catalogue, against the same registry. Field names are literal keys and their spelling
// differs between records: some use card_id style, others cardId style, so copy the style of the
// record being edited.
void register_argument_types() {
  auto& reg = TypeRegistry::instance();
  // The snake case keys here differ from the cardId and clipId parameters that single-clip
  // commands take. The bulk and group commands use this record, while run_qc_batch declares its
  // clipRefs as Vec<json>, so a change to these fields does not alter that command's declared
  // type.
  reg.add_record("ClipRef", {{"card_id", "string"}, {"clip_id", "string"}});
  // Commands take this as Option<ColorLabel>, so the absence of a label is expressed by the Option
  // and needs no extra value in the list.
  reg.add_enum("ColorLabel", {"Red", "Orange", "Yellow", "Green", "Blue", "Purple"});
  // Used by add_schema_field and update_schema_field and also by the field_type of
  // SchemaFieldExport, so a new or renamed value affects both schema editing and schema import.
  reg.add_enum("FieldType", {"Text", "Dropdown", "MultiSelect", "Date", "Number"});
  // Serves both as the mode argument of enable_render_farm and as the mode field of
  // RenderFarmConfig below, so the two accept the same spellings.
  reg.add_enum("FarmMode", {"Standalone", "Coordinator", "Worker"});
  // The same record is the argument of set_farm_config and the declared reply of get_farm_config,
  // so a field added for one direction is declared for the other as well. None of its fields is an
  // Option. The psk field is declared as json, unlike its neighbours, which have specific types.
  reg.add_record("RenderFarmConfig", {{"enabled", "bool"},
                                      {"mode", "FarmMode"},
                                      {"cluster_name", "string"},
                                      {"port", "u16"},
                                      {"psk", "json"},
                                      {"max_concurrent_jobs", "u32"},
                                      {"auto_discovery", "bool"},
                                      {"heartbeat_interval_secs", "u32"},
                                      {"heartbeat_timeout_secs", "u32"}});
  // Only mountPoint is declared without Option; the two sizes and the name may be left out by the
  // caller of e2e_seed_card.
  reg.add_record("SeedCardInput", {{"mountPoint", "string"},
                                   {"totalBytes", "Option<u64>"},
                                   {"availableBytes", "Option<u64>"},
                                   {"name", "Option<string>"}});
  // The first five fields are required and the last three are Options. clipPaths is a plain Vec,
  // so the list itself is required.
  reg.add_record("SeedReportSessionInput", {{"cardId", "string"},
                                            {"cardName", "string"},
                                            {"sourcePath", "string"},
                                            {"destPath", "string"},
                                            {"clipPaths", "Vec<string>"},
                                            {"cardFormat", "Option<string>"},
                                            {"cameraModel", "Option<string>"},
                                            {"operatorName", "Option<string>"}});
  // Nested in RelinkInfo as its source. The path and filename are required, while the checksum,
  // timecodes and media details are Options, so a source for which they are not known can still be
  // described. Pair<u32> takes a single type argument.
  reg.add_record("RelinkSource", {{"path", "string"},
                                  {"filename", "string"},
                                  {"checksum_xxh128", "Option<string>"},
                                  {"timecode_start", "Option<string>"},
                                  {"timecode_end", "Option<string>"},
                                  {"codec", "Option<string>"},
                                  {"resolution", "Option<Pair<u32>>"},
                                  {"frame_rate", "Option<f64>"}});
  // The other half of RelinkInfo. All three fields are required strings; created_at is declared as
  // text, so this declaration sets no date format for it.
  reg.add_record("RelinkProxy", {{"filename", "string"}, {"profile", "string"}, {"created_at", "string"}});
  // The argument of write_relink_sidecar_cmd. It refers to the two records registered just above
  // by name, so renaming either of them means changing the type text here as well.
  reg.add_record("RelinkInfo", {{"version", "u32"}, {"source", "RelinkSource"}, {"proxy", "RelinkProxy"}});
  // One element of SchemaExport's fields. It carries the same six values that add_schema_field
  // takes as separate parameters, but under snake case keys: field_type here is fieldType there,
  // and sort_order is sortOrder. The types agree in both places and should be changed together.
  reg.add_record("SchemaFieldExport", {{"name", "string"},
                                       {"field_type", "FieldType"},
                                       {"required", "bool"},
                                       {"sort_order", "i32"},
                                       {"options", "Option<Vec<string>>"},
                                       {"default_value", "Option<string>"}});
  // Both the declared reply of export_schema and the argument of import_schema, so what one hands
  // out has the shape the other takes. Making a field required here would turn away exports saved
  // without it, whereas an Option keeps the declaration open to them.
  reg.add_record("SchemaExport",
                 {{"name", "string"}, {"description", "Option<string>"}, {"fields", "Vec<SchemaFieldExport>"}});
  // Only the name is an Option; the source files and the backup folder have to be given.
  reg.add_record("SeedWorkflowInput",
                 {{"name", "Option<string>"}, {"sourceFiles", "Vec<string>"}, {"backupDestDir", "string"}});
  // Records whose owners declare their fields with their subsystems; until then any
  // object or array form passes the bridge.
  for (const char* name : {"QcProfile", "SessionFilter", "MhlGenerateRequest",
                           "PortalSyncSettings", "PluginRegistryEntry"}) {
    // The check lets a full declaration that is already registered win over the opaque form, and
    // makes a repeated call leave these names alone. It works in one direction only: a subsystem
    // that wants its own declaration to be found here has to register it before build_catalogue
    // runs.
    if (!reg.record(name)) reg.add_opaque_record(name);
  }
}

// Turns one "key:type" entry into a ParamSpec by sorting its type into one of three kinds.
// "app:@app" gives App, "db:Database" gives Service because service_names contains Database, and
// "tags:Vec<string>" gives Arg with key tags and a parsed type. The kinds are tried in that order,
// and the first two need the whole type text to match, so something like Option<Database> would be
// handed to TypeDesc::parse as an argument type.
ParamSpec parse_param(std::string_view text) {
  // The first colon is the divider. Any later colon stays in the type text, so a key can never
  // contain one.
  const auto colon = text.find(':');
  // A std::logic_error because the text comes from the table in this program and not from the
  // user. Only a missing colon is caught here: ":string" would pass with an empty key.
  if (colon == std::string_view::npos) throw std::logic_error("parameter without type");
  ParamSpec p;
  // The argument is a view into the parameter text, so key and type are copied into strings that
  // the spec owns.
  p.key = std::string(text.substr(0, colon));
  // When the colon is the last character, colon + 1 equals the length, which substr accepts; the
  // type text is then empty and goes on to TypeDesc::parse.
  p.type_text = std::string(text.substr(colon + 1));
  // The handle has a marker of its own and is not listed in service_names, so it has to be
  // recognised before the argument branch below.
  if (p.type_text == "@app") {
    p.kind = ParamSpec::Kind::App;
  } else if (service_names().contains(p.type_text)) {
    // Service names win over argument types. A record registered under the name of a service could
    // therefore not be used directly as a parameter type, since the entry would end up here.
    // Replies are not affected: get_runtime_capabilities may declare RuntimeCapabilities as its
    // result, because results do not pass through this function.
    p.kind = ParamSpec::Kind::Service;
  } else {
    p.kind = ParamSpec::Kind::Arg;
    // Only arguments get a parsed type. For the other two kinds p.type keeps its default, so code
    // reading a ParamSpec should look at kind before it uses type.
    p.type = TypeDesc::parse(p.type_text);
  }
  return p;
}

// The replies the front end reads through a declared record; the others stay undeclared
// until their records are.
struct ResultRow {
  // Has to match a name in kCatalogue exactly, or build_catalogue throws.
  const char* name;
  // Reply type in the same notation as parameter types. "null" is a declared reply of its own and
  // differs from having no row at all.
  const char* result;
};

// A command without a row keeps the default result of its CommandSpec, and nothing reports the
// gap; get_playback_state and the e2e commands are such cases. Row order is free, as each row is
// looked up by name, but a second row for the same command would silently replace the first. The
// type texts are handed over as they stand, with no call to TypeDesc::parse in this file, so a
// misspelt type name is not caught while the catalogue is built.
constexpr ResultRow kResults[] = {
    {"acquire_ingest_lock", "bool"},
    {"add_bucket_watch", "BucketWatch"},
    {"add_clip_tags", "ClipMetadata"},
    {"add_cloud_provider", "CloudProvider"},
    {"add_qc_profile", "null"},
    {"add_schema_field", "SchemaField"},
    {"add_to_group", "null"},
    {"add_workflow_step", "WorkflowStep"},
    {"batch_rename_clips", "Vec<RenameResult>"},
    {"bulk_add_tags", "Vec<ClipMetadata>"},
    {"bulk_remove_tags", "Vec<ClipMetadata>"},
    {"bulk_set_circle_take", "Vec<ClipMetadata>"},
    {"bulk_set_clip_field_value", "Vec<ClipFieldValue>"},
    {"bulk_set_color_label", "Vec<ClipMetadata>"},
    {"bulk_set_rating", "Vec<ClipMetadata>"},
    {"cancel_cloud_upload", "null"},
    {"cancel_job", "null"},
    {"cancel_workflow_execution", "null"},
    {"check_plugin_updates", "Vec<PluginUpdateInfo>"},
    {"check_ingest_lock", "Option<IngestLock>"},
    {"clear_completed_jobs", "null"},
    {"clear_completed_uploads", "ClearedUploads"},
    {"clear_offline_queue", "null"},
    {"clear_qc_results", "null"},
    {"create_group", "ClipGroup"},
    {"create_notification_channel", "NotificationChannel"},
    {"create_report_template", "ReportTemplate"},
    {"create_schema", "MetadataSchema"},
    {"create_schema_from_template", "MetadataSchema"},
    {"create_subclip", "Subclip"},
    {"create_workflow", "Workflow"},
    {"create_workflow_from_template", "Workflow"},
    {"delete_bucket_watch", "null"},
    {"delete_cloud_provider", "null"},
    {"delete_group", "null"},
    {"delete_notification_channel", "null"},
    {"delete_report", "null"},
    {"delete_report_template", "null"},
    {"delete_schema", "null"},
    {"delete_subclip", "null"},
    {"delete_watermark_logo", "null"},
    {"delete_workflow", "null"},
    {"detect_multicam_groups", "Vec<MulticamGroup>"},
    {"disable_render_farm", "null"},
    {"download_from_bucket", "u64"},
    {"duplicate_workflow", "Workflow"},
    {"eject_drive", "null"},
    {"execute_integration_action", "ConnectorJobResult"},
    {"enable_render_farm", "null"},
    {"export_report", "null"},
    {"export_schema", "SchemaExport"},
    {"export_workflow", "string"},
    {"extract_audio_waveform", "Vec<f64>"},
    {"generate_mhl", "string"},
    {"generate_report", "Report"},
    {"generate_thumbnail", "string"},
    {"get_active_schema", "Option<string>"},
    {"get_all_cloud_uploads", "Vec<CloudUpload>"},
    {"get_all_jobs", "Vec<Job>"},
    {"get_all_metadata", "Vec<ClipMetadata>"},
    {"get_all_qc_results", "Vec<QcResult>"},
    {"get_all_schemas", "Vec<MetadataSchema>"},
    {"get_all_subclips", "Vec<Subclip>"},
    {"get_all_tags", "Vec<string>"},
    {"get_all_workflows", "Vec<Workflow>"},
    {"get_available_templates", "Vec<string>"},
    {"get_bucket_watches", "Vec<BucketWatch>"},
    {"get_busy_state", "BusyState"},
    {"get_card_write_protection", "bool"},
    {"get_cards", "Vec<Card>"},
    {"get_clip_field_values", "Vec<ClipFieldValue>"},
    {"get_clip_metadata", "Option<ClipMetadata>"},
    {"get_clips", "Vec<ClipInfo>"},
    {"get_cloud_providers", "Vec<CloudProvider>"},
    {"get_cloud_upload", "CloudUpload"},
    {"get_cluster_overview", "ClusterOverview"},
    {"get_connectivity_status", "CloudConnectionStatus"},
    {"get_drives", "Vec<CardDrive>"},
    {"get_farm_config", "RenderFarmConfig"},
    {"get_farm_status", "FarmStatus"},
    {"get_farm_workers", "Vec<WorkerInfo>"},
    {"get_gpu_capabilities", "GpuCapabilities"},
    {"get_groups", "Vec<ClipGroup>"},
    {"get_ingest_session", "SessionDetail"},
    {"get_job", "Job"},
    {"get_job_queue_stats", "JobQueueStats"},
    {"get_lan_instances", "Vec<LanInstance>"},
    {"get_luts", "Vec<LutEntry>"},
    {"get_mhl_chain", "SimpleMhlChain"},
    {"get_mhl_progress", "Option<MhlProgress>"},
    {"get_notification_channels", "Vec<NotificationChannel>"},
    {"get_plugin_registry", "Vec<PluginRegistryEntry>"},
    {"get_plugins", "Vec<PluginInfo>"},
    {"get_portal_sync_config", "PortalSyncSettings"},
    {"get_portal_sync_status", "PortalSyncStatus"},
    {"get_offline_queue", "Vec<OfflineQueueItem>"},
    {"get_offline_queue_stats", "OfflineQueueStats"},
    {"get_output_profiles", "Vec<OutputProfile>"},
    {"get_playback_position", "PlaybackPosition"},
    {"get_qc_profiles", "Vec<QcProfile>"},
    {"get_qc_result", "Option<QcResult>"},
    {"get_recovered_jobs", "Vec<Job>"},
    {"get_relink_info", "Vec<ProxyRelink>"},
    {"get_report", "Report"},
    {"get_report_branding", "ReportBranding"},
    {"get_report_html", "string"},
    {"get_runtime_capabilities", "RuntimeCapabilities"},
    {"get_schema_fields", "Vec<SchemaField>"},
    {"get_step_executions", "Vec<StepExecution>"},
    {"get_subclips", "Vec<Subclip>"},
    {"get_upload_throttle", "UploadThrottle"},
    {"get_watermark_logos", "Vec<WatermarkLogo>"},
    {"get_worker_count", "u64"},
    {"get_workflow", "Workflow"},
    {"get_workflow_execution", "WorkflowExecution"},
    {"get_workflow_executions", "Vec<WorkflowExecution>"},
    {"get_workflow_steps", "Vec<WorkflowStep>"},
    {"get_workflow_templates", "Vec<WorkflowExport>"},
    {"import_schema", "MetadataSchema"},
    {"import_user_lut", "LutEntry"},
    {"import_watermark_logo", "WatermarkLogo"},
    {"import_workflow", "Workflow"},
    {"install_plugin", "PluginInstallResult"},
    {"list_deployed_records", "DeployedRecords"},
    {"list_integration_capabilities", "Vec<IntegrationCapability>"},
    {"list_bucket_contents", "Vec<BucketObject>"},
    {"list_ingest_sessions", "Vec<IngestSession>"},
    {"list_report_templates", "Vec<ReportTemplate>"},
    {"list_reports", "Vec<Report>"},
    {"load_lut_data", "LutData"},
    {"open_clip", "ClipMediaInfo"},
    {"pause_cloud_upload", "null"},
    {"pause_job", "null"},
    {"pause_workflow_execution", "null"},
    {"player_pause", "null"},
    {"player_play", "null"},
    {"player_seek", "null"},
    {"player_set_speed", "null"},
    {"player_step_backward", "null"},
    {"player_step_forward", "null"},
    {"player_stop", "null"},
    {"reload_plugins", "Vec<string>"},
    {"preflight_offload", "PreflightResult"},
    {"preview_batch_rename", "Vec<RenameResult>"},
    {"release_ingest_lock", "null"},
    {"remove_clip_tags", "ClipMetadata"},
    {"remove_from_group", "null"},
    {"remove_schema_field", "null"},
    {"remove_worker", "null"},
    {"remove_workflow_step", "null"},
    {"rename_card", "string"},
    {"run_portal_manual_backfill", "BackfillResult"},
    {"run_portal_sync_now", "u32"},
    {"rename_clip", "string"},
    {"rename_group", "null"},
    {"rename_subclip", "null"},
    {"renew_ingest_lock", "bool"},
    {"reorder_workflow_steps", "null"},
    {"resume_cloud_upload", "null"},
    {"resume_job", "null"},
    {"resume_workflow_execution", "null"},
    {"run_integration_health_check", "IntegrationHealthResult"},
    {"retry_offline_item", "null"},
    {"route_job_to_instance", "null"},
    {"run_qc_batch", "Vec<QcResult>"},
    {"run_qc_clip", "QcResult"},
    {"search_sessions", "Vec<IngestSession>"},
    {"set_active_schema", "null"},
    {"set_audio_channel_state", "null"},
    {"set_card_write_protection", "null"},
    {"set_clip_circle_take", "ClipMetadata"},
    {"set_clip_color_label", "ClipMetadata"},
    {"set_clip_field_value", "ClipFieldValue"},
    {"set_clip_notes", "ClipMetadata"},
    {"set_clip_rating", "ClipMetadata"},
    {"set_farm_config", "null"},
    {"set_job_priority", "null"},
    {"set_portal_sync_config", "null"},
    {"set_report_branding", "ReportBranding"},
    {"set_upload_throttle", "null"},
    {"set_worker_count", "null"},
    {"set_workflow_auto_trigger", "null"},
    {"set_workflow_schedule", "null"},
    {"start_bucket_monitor", "null"},
    {"start_cloud_upload", "CloudUpload"},
    {"start_drive_watcher", "null"},
    {"start_workflow", "WorkflowExecution"},
    {"stop_bucket_monitor", "null"},
    {"stop_drive_watcher", "null"},
    {"submit_feedback", "null"},
    {"submit_job", "Job"},
    {"suggest_lut", "Option<string>"},
    {"test_cloud_connection", "bool"},
    {"test_notification_channel", "null"},
    {"validate_integration_connector", "IntegrationValidateResult"},
    {"update_bucket_watch", "BucketWatch"},
    {"update_cloud_provider", "CloudProvider"},
    {"update_notification_channel", "NotificationChannel"},
    {"update_report_template", "ReportTemplate"},
    {"update_schema", "MetadataSchema"},
    {"update_schema_field", "SchemaField"},
    {"update_workflow", "Workflow"},
    {"update_workflow_step", "WorkflowStep"},
    {"validate_clip_fields", "Vec<FieldValidationError>"},
    {"validate_gpu_encoder", "bool"},
    {"verify_mhl", "MhlVerifyResult"},
    {"write_relink_sidecar_cmd", "null"},
};

// Asynchronous bodies that wait on outside peers, each kind in a share of the blocking pool of
// its own: a host that never answers can hold only that share.
struct ShareRow {
  // Must name a command that kCatalogue marks as asynchronous; both conditions are checked in
  // build_catalogue.
  const char* name;
  // One of the constants below. Commands given the same constant are in the same share and compete
  // for its threads, so choose by how long the body may wait and on what, not by the feature it
  // belongs to.
  const char* share;
  // The argument naming the path the body looks at, its deadline and whether that counts from
  // the last byte moved (a long read) rather than from the call: see CommandSpec.
  const char* path_arg = nullptr;
  // Goes into the spec only when path_arg is set. A row that names a path but gives no deadline
  // would therefore pass on 0 ms without any complaint, so the two belong together. A deadline
  // constant in a coarser unit, such as seconds, converts to milliseconds by itself.
  std::chrono::milliseconds path_deadline{0};
  // Has a meaning only next to path_arg and a deadline. The default, false, counts from the call
  // and suits short looks. With true, a long read may run far beyond the deadline in total as long
  // as bytes keep moving.
  bool by_progress = false;
};

// Used by test_notification_channel alone, so tests that hang on a channel that does not answer
// cannot use up the threads that ingest locks and other peer requests depend on.
constexpr const char* kNotificationTests = "notification tests";
// A question and its answer, within a deadline of seconds.
constexpr const char* kPeerRequests = "peer requests";
// A hand-off or a download the user started, which may take hours: a ninth waits its turn
// rather than take a thread the screens need.
constexpr const char* kLongTransfers = "long transfers";

// A short look at a file or folder the user named: one on a mount that stopped answering
// holds its thread in the kernel, so many such looks hold only this share.
constexpr const char* kPathLooks = "looks at paths";
// A whole read of a file the user named (a hash list verified, a clip's sound drawn).
constexpr const char* kFileReads = "file reads";

namespace deadlines = base::deadlines;
// Gives the fifth value of a row a readable name in place of a bare true. Rows that leave it out
// get false from the default in ShareRow.
constexpr bool kByProgress = true;

// Gives some asynchronous commands a share and, where the body depends on a path, a deadline for
// it. Rows come in two forms: two values for a share alone, as in test_cloud_connection, or four
// to five values with an argument name and a deadline. The share and the deadline are independent,
// so download_from_bucket sits among the long transfers and still has a deadline on its localDest.
// Asynchronous commands without a row, such as get_clips or generate_thumbnail, keep the default
// share of their CommandSpec.
constexpr ShareRow kShares[] = {
    // The same reads as a new volume's recognition, under its deadline.
    {"identify_card", kPathLooks, "mountPoint", deadlines::kCardRead},
    {"get_mhl_chain", kPathLooks, "mhlDir", deadlines::kPathLook},
    {"import_user_lut", kPathLooks, "path", deadlines::kPathLook},
    {"import_watermark_logo", kPathLooks, "filePath", deadlines::kPathLook},
    {"set_report_branding", kPathLooks, "logoPath", deadlines::kPathLook},
    // A copy of the whole report, which a slow share may take a while to write.
    {"export_report", kPathLooks, "destPath", deadlines::kStalledFile, kByProgress},
    {"write_relink_sidecar_cmd", kPathLooks, "outputPath", deadlines::kPathLook},
    {"verify_mhl", kFileReads, "mhlPath", deadlines::kStalledFile, kByProgress},
    {"extract_audio_waveform", kFileReads, "clipPath", deadlines::kStalledFile, kByProgress},
    {"test_notification_channel", kNotificationTests},
    {"test_cloud_connection", kPeerRequests},
    {"list_bucket_contents", kPeerRequests},
    {"download_from_bucket", kLongTransfers, "localDest", deadlines::kStalledDownload, kByProgress},
    {"execute_integration_action", kLongTransfers},
    {"run_integration_health_check", kPeerRequests},
    {"run_portal_sync_now", kPeerRequests},
    {"check_plugin_updates", kPeerRequests},
    {"install_plugin", kLongTransfers},
    {"submit_feedback", kPeerRequests},
    {"acquire_ingest_lock", kPeerRequests},
    {"check_ingest_lock", kPeerRequests},
    {"renew_ingest_lock", kPeerRequests},
    {"release_ingest_lock", kPeerRequests},
    {"route_job_to_instance", kPeerRequests},
    {"get_cluster_overview", kPeerRequests},
};

}  // namespace

// Builds the full list of command specs from the tables above and returns it by value, one spec
// per kCatalogue row in the same order. It works in steps that depend on each other: register the
// types, parse the parameters, then add results and shares to specs that already exist. Any
// disagreement between the tables throws std::logic_error, so a caller gets either the whole list
// or nothing. Types registered before such a throw stay in the shared registry.
std::vector<CommandSpec> build_catalogue() {
  // Has to come first, because the loop below passes names such as ClipRef and SeedCardInput to
  // TypeDesc::parse by way of parse_param.
  register_argument_types();
  std::vector<CommandSpec> out;
  // Each row adds exactly one spec, so the vector gets its final size at once and does not move
  // its elements while it fills.
  out.reserve(std::size(kCatalogue));
  for (const Row& row : kCatalogue) {
    // A new spec for each row, so the result, share and path fields start from their defaults and
    // nothing carries over from the row before.
    CommandSpec spec;
    spec.name = row.name;
    spec.is_async = row.is_async;
    // A view over the literal, which is shortened from the front as entries are taken. The literal
    // lives as long as the program, so the view cannot dangle.
    std::string_view rest = row.params;
    // An empty parameter text skips the loop, which is how get_gpu_capabilities ends up with no
    // parameters.
    while (!rest.empty()) {
      // For "queue:JobQueue, jobId:string" the first search finds 14, so the entry is
      // "queue:JobQueue" and 16 characters are dropped, leaving "jobId:string". The second search
      // finds nothing, and that remainder is the last entry. A comma without the space after it is
      // not seen as a separator and would stay inside the type text.
      const auto comma = rest.find(", ");
      // When no separator is left, comma is npos and substr returns the whole remainder, so the
      // last entry needs no case of its own. Entries are appended as they are met, which keeps the
      // declared order.
      spec.params.push_back(parse_param(rest.substr(0, comma)));
      // Has to come before remove_prefix: npos + 2 wraps round to 1, so going on would drop a
      // single character and parse the last entry again under a damaged key.
      if (comma == std::string_view::npos) break;
      // The 2 is the length of the separator in the search above; the two have to change together.
      rest.remove_prefix(comma + 2);
    }
    // The spec is not used again after the move, as the next round makes its own.
    out.push_back(std::move(spec));
  }
  // The vector has its final size from here on; this loop and the next only change specs in place,
  // so the iterators they find stay valid.
  for (const ResultRow& r : kResults) {
    // A linear search that stops at the first match, which is why a command name should appear
    // only once in kCatalogue.
    auto it = std::find_if(out.begin(), out.end(), [&](const CommandSpec& c) { return c.name == r.name; });
    // Catches a misspelt name and a row left behind after a command was renamed or removed. If
    // get_job were renamed in kCatalogue alone, its row in kResults would find no spec and the
    // build would stop here. The reverse, a command with no result row, passes without notice.
    if (it == out.end()) throw std::logic_error("result of a command not in the catalogue");
    it->result = r.result;
  }
  // Comes after the first loop because it needs both is_async and the parsed parameters of the
  // command it refers to.
  for (const ShareRow& r : kShares) {
    auto it = std::find_if(out.begin(), out.end(), [&](const CommandSpec& c) { return c.name == r.name; });
    // The test for end comes first so that is_async is read only from a spec that was found. A row
    // for get_job, for example, would throw here because that command is synchronous, and shares
    // are meant for asynchronous bodies.
    if (it == out.end() || !it->is_async) throw std::logic_error("share of a command not asynchronous in the catalogue");
    it->share = r.share;
    // A row with only a name and a share has a null path_arg and skips this block, so its spec
    // keeps the default path fields.
    if (r.path_arg) {
      // Compares the row's argument name with the parsed keys. export_report names destPath, which
      // is its third parameter, so it passes; renaming that parameter in kCatalogue alone would
      // throw. Only the key is compared, not the kind or type, so an optional path such as
      // logoPath of set_report_branding is accepted, and so would be the key of a service
      // parameter.
      if (std::none_of(it->params.begin(), it->params.end(), [&](const ParamSpec& p) { return p.key == r.path_arg; }))
        throw std::logic_error("deadline of a path that is not an argument of its command");
      // These three values are set together, since the deadline and the way it is counted mean
      // something only for a named path. identify_card gets mountPoint with kCardRead counted from
      // the call, while verify_mhl gets mhlPath with kStalledFile counted from the last progress.
      it->path_arg = r.path_arg;
      it->path_deadline = r.path_deadline;
      it->by_progress = r.by_progress;
    }
  }
  return out;
}

}  // namespace holvex::bridge
