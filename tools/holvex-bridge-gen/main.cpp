// Writes the front end's bridge types from the native declarations: the records' field
// tables, the command catalogue (names, argument records, replies) and the events (names, payloads).
//
//   holvex-bridge-gen DIR          writes DIR/records.ts, DIR/commands.ts and DIR/events.ts
//                                  (a file is rewritten only when its text changes)
//   holvex-bridge-gen --check DIR  exits 1, naming the file, when one is not what it would write
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/capabilities.hpp"
#include "base/fields.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "card/events.hpp"
#include "card/preflight.hpp"
#include "cloud/events.hpp"
#include "cloud/records.hpp"
#include "cloud/s3_client.hpp"
#include "commands/registry.hpp"
#include "enterprise/deployed.hpp"
#include "enterprise/events.hpp"
#include "enterprise/library_records.hpp"
#include "enterprise/result.hpp"
#include "commands/rename.hpp"
#include "group/registry.hpp"
#include "group/timecode.hpp"
#include "job_queue/events.hpp"
#include "job_queue/records.hpp"
#include "lut/mod.hpp"
#include "metadata/registry.hpp"
#include "metadata/relink.hpp"
#include "metadata/schema.hpp"
#include "mhl/registry.hpp"
#include "mhl/simple_chain.hpp"
#include "mhl/verify.hpp"
#include "model/events.hpp"
#include "offload/session.hpp"
#include "player/events.hpp"
#include "plugin/events.hpp"
#include "plugin/marketplace.hpp"
#include "plugin/registry.hpp"
#include "portal_sync/backfill.hpp"
#include "portal_sync/engine.hpp"
#include "portal_sync/sync.hpp"
#include "processing/gpu_encode.hpp"
#include "processing/logos.hpp"
#include "qc/records.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/events.hpp"
#include "render_farm/farm.hpp"
#include "report/generate.hpp"
#include "report/templates_store.hpp"
#include "subclip/registry.hpp"
#include "workflow/db.hpp"
#include "workflow/events.hpp"
#include "workflow/portable.hpp"

namespace fs = std::filesystem;
using namespace holvex;

namespace {

constexpr const char* kHeader = "// Written by holvex-bridge-gen from the native declarations: do not edit.\n";

// The records written with a field table, each once, the records they hold before them.
class FieldRecords {
public:
  template <class T>
  void add() {
    using K = base::fields_detail::Kind<T>;
    if constexpr (K::v == 1 || K::v == 2 || K::v == 3) {
      add<typename K::E>();
    } else if constexpr (K::v == 4) {
      add<typename T::first_type>();
      add<typename T::second_type>();
    } else if constexpr (base::fields_detail::HasFields<T>) {
      const std::string name(base::field_table<T>().name);
      if (!seen_.insert(name).second) return;
      std::apply([&](const auto&... f) { (add<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>(), ...); },
                 base::field_table<T>().list);
      out_.push_back({name, base::ts_interface<T>()});
    }
  }
  const std::vector<std::pair<std::string, std::string>>& list() const { return out_; }

private:
  std::set<std::string> seen_;
  std::vector<std::pair<std::string, std::string>> out_;
};

// Each event's name and the TypeScript of its payload.
struct EventEntry {
  std::string name;
  std::string payload;
  bool record = false;  // the payload names a written record
};

template <class Tuple>
void add_events(const Tuple& all, FieldRecords& records, std::vector<EventEntry>& out) {
  std::apply(
      [&](const auto&... e) {
        (
            [&] {
              using P = typename std::remove_cvref_t<decltype(e)>::Payload;
              records.add<P>();
              out.push_back({std::string(e.name), base::ts_type_of<P>(), base::fields_detail::HasFields<P>});
            }(),
            ...);
      },
      all);
}

struct Declarations {
  FieldRecords records;
  std::vector<EventEntry> events;
};

Declarations declarations() {
  Declarations d;
  auto& r = d.records;
  r.add<job_queue::Job>();
  r.add<job_queue::JobProgress>();
  r.add<job_queue::JobQueueStats>();
  r.add<job_queue::OutputProfile>();
  r.add<subclip::Subclip>();
  r.add<metadata::ProxyRelink>();
  r.add<metadata::MetadataSchema>();
  r.add<metadata::ClipFieldValue>();
  r.add<offload::IngestSession>();
  r.add<offload::IngestClip>();
  r.add<offload::ClipChecksum>();
  r.add<report::Report>();
  r.add<report::ReportTemplate>();
  r.add<workflow::Workflow>();
  r.add<workflow::WorkflowStep>();
  r.add<workflow::WorkflowExecution>();
  r.add<workflow::StepExecution>();
  r.add<workflow::NotificationChannel>();
  r.add<model::Card>();
  r.add<plugin::PluginInfo>();
  r.add<plugin::PluginUpdateInfo>();
  r.add<plugin::PluginInstallResult>();
  r.add<portal_sync::PortalSyncSettings>();
  r.add<portal_sync::PortalSyncStatus>();
  r.add<portal_sync::BackfillResult>();
  r.add<enterprise::ConnectorJobResult>();
  r.add<enterprise::IntegrationCapability>();
  r.add<enterprise::DeployedRecords>();
  r.add<enterprise::IntegrationHealthResult>();
  r.add<enterprise::IntegrationValidateResult>();
  r.add<cloud::CloudProvider>();
  r.add<cloud::CloudUpload>();
  r.add<cloud::UploadThrottle>();
  r.add<cloud::OfflineQueueItem>();
  r.add<cloud::OfflineQueueStats>();
  r.add<cloud::BucketWatch>();
  r.add<cloud::BucketObject>();
  r.add<cloud::ClearedUploads>();
  r.add<render_farm::RenderFarmConfig>();
  r.add<render_farm::FollowedCoordinator>();
  r.add<render_farm::FarmStatus>();
  r.add<render_farm::ClusterOverview>();
  r.add<processing::WatermarkLogo>();
  r.add<processing::GpuCapabilities>();
  r.add<lut::LutEntry>();
  r.add<lut::LutData>();
  r.add<base::RuntimeCapabilities>();
  r.add<base::BusyState>();
  r.add<qc::QcProfile>();
  r.add<qc::QcResult>();
  r.add<metadata::ClipMetadata>();
  r.add<group::ClipGroup>();
  r.add<group::MulticamGroup>();
  r.add<commands::RenameResult>();
  r.add<metadata::SchemaField>();
  r.add<metadata::SchemaExport>();
  r.add<metadata::FieldValidationError>();
  r.add<report::ReportBranding>();
  r.add<report::SessionDetail>();
  r.add<mhl::SimpleMhlChain>();
  r.add<mhl::MhlVerifyResult>();
  r.add<mhl::MhlProgress>();
  r.add<player::ClipMediaInfo>();
  r.add<card::PreflightResult>();
  r.add<workflow::WorkflowExport>();
  add_events(model::events::kAll, r, d.events);
  add_events(card::events::kAll, r, d.events);
  add_events(player::events::kAll, r, d.events);
  add_events(job_queue::events::kAll, r, d.events);
  add_events(workflow::events::kAll, r, d.events);
  add_events(plugin::events::kAll, r, d.events);
  add_events(enterprise::events::kAll, r, d.events);
  add_events(cloud::events::kAll, r, d.events);
  add_events(render_farm::events::kAll, r, d.events);
  return d;
}

// The TypeScript of a catalogue type text; names it meets go into `named`.
std::string ts_of(const bridge::TypeDesc& t, std::set<std::string>& named) {
  using K = bridge::TypeDesc::Kind;
  switch (t.kind) {
    case K::String: return "string";
    case K::Bool: return "boolean";
    case K::U8:
    case K::U16:
    case K::U32:
    case K::I32:
    case K::I64:
    case K::U64:
    case K::Usize:
    case K::F64: return "number";
    case K::Json: return "unknown";
    case K::List: {
      std::string e = ts_of(*t.elem, named);
      if (e.find(' ') != std::string::npos) e = "(" + e + ")";
      return e + "[]";
    }
    case K::Optional: return ts_of(*t.elem, named) + " | null";
    case K::Default: return ts_of(*t.elem, named);
    case K::Pair: {
      const std::string e = ts_of(*t.elem, named);
      return "[" + e + ", " + e + "]";
    }
    case K::Record:
    case K::Enum: named.insert(t.name); return t.name;
  }
  return "unknown";
}

std::string camel(std::string_view snake, bool upper_first) {
  std::string out;
  bool up = upper_first;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string ts_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

struct Output {
  std::string records;
  std::string commands;
  std::string events;
};

// Argument records and enumerations named by the catalogue, written from the bridge's own
// type registry; a record named there that a field table also writes is written once.
void write_argument_types(std::set<std::string> pending, const std::set<std::string>& written,
                          std::ostringstream& out) {
  std::set<std::string> done = written;
  while (!pending.empty()) {
    const std::string name = *pending.begin();
    pending.erase(pending.begin());
    if (!done.insert(name).second) continue;
    const auto& reg = bridge::TypeRegistry::instance();
    if (const auto* e = reg.enumeration(name)) {
      out << "export type " << name << " =";
      for (std::size_t i = 0; i < e->variants.size(); ++i) out << (i ? " | " : " ") << ts_quoted(e->variants[i]);
      out << ";\n";
    } else if (const auto* r = reg.record(name); r && !r->opaque) {
      std::set<std::string> inner;
      out << "export interface " << name << " {\n";
      for (const auto& f : r->fields) {
        const bool opt =
            f.desc->kind == bridge::TypeDesc::Kind::Optional || f.desc->kind == bridge::TypeDesc::Kind::Default;
        out << "  " << f.key << (opt ? "?: " : ": ") << ts_of(*f.desc, inner) << ";\n";
      }
      out << "}\n";
      for (const auto& n : inner)
        if (!done.contains(n)) pending.insert(n);
    } else {
      // Accepted in any object or array form until its owner declares its fields.
      out << "export type " << name << " = unknown;\n";
    }
  }
}

Output generate() {
  Output o;
  const Declarations decl = declarations();
  std::set<std::string> written;
  std::ostringstream rec;
  rec << kHeader;
  for (const auto& [name, text] : decl.records.list()) {
    written.insert(name);
    rec << "\n" << text;
  }

  std::set<std::string> named;
  std::ostringstream cmd;
  cmd << kHeader << "import type { Bridge } from \"../bridge\";\n";
  std::ostringstream body;
  for (const auto& spec : bridge::Dispatcher::catalogue()) {
    std::vector<std::string> args;
    for (const auto& p : spec.params) {
      if (p.kind != bridge::ParamSpec::Kind::Arg) continue;
      const bool opt = p.type->kind == bridge::TypeDesc::Kind::Optional;
      args.push_back("  " + p.key + (opt ? "?: " : ": ") + ts_of(*p.type, named) + ";");
    }
    std::string result = "R";
    std::string generic = "<R = unknown>";
    if (spec.result == "null") {
      result = "null";
      generic.clear();
    } else if (!spec.result.empty()) {
      result = ts_of(*bridge::TypeDesc::parse(spec.result), named);
      generic.clear();
    }
    const std::string fn = camel(spec.name, false);
    body << "\n// " << spec.name << (spec.is_async ? " (runs on the runtime)" : "") << "\n";
    if (args.empty()) {
      body << "export const " << fn << " = " << generic << "(b: Bridge): Promise<" << result << "> => b.invoke<"
           << result << ">(" << ts_quoted(spec.name) << ");\n";
    } else {
      const std::string type = camel(spec.name, true) + "Args";
      body << "export type " << type << " = {\n";
      for (const auto& a : args) body << a << "\n";
      body << "};\n";
      body << "export const " << fn << " = " << generic << "(b: Bridge, args: " << type << "): Promise<" << result
           << "> => b.invoke<" << result << ">(" << ts_quoted(spec.name) << ", args);\n";
    }
  }

  std::ostringstream args_types;
  std::set<std::string> arg_names;
  for (const auto& n : named)
    if (!written.contains(n)) arg_names.insert(n);
  write_argument_types(arg_names, written, args_types);
  rec << "\n" << args_types.str();
  o.records = rec.str();

  auto import_line = [&](const std::set<std::string>& names) {
    if (names.empty()) return std::string();
    std::string line = "import type {";
    bool first = true;
    for (const auto& n : names) {
      line += (first ? " " : ", ") + n;
      first = false;
    }
    return line + " } from \"./records\";\n";
  };
  std::set<std::string> cmd_names;
  {
    for (const auto& spec : bridge::Dispatcher::catalogue()) {
      for (const auto& p : spec.params)
        if (p.kind == bridge::ParamSpec::Kind::Arg) ts_of(*p.type, cmd_names);
      if (!spec.result.empty() && spec.result != "null") ts_of(*bridge::TypeDesc::parse(spec.result), cmd_names);
    }
  }
  o.commands = cmd.str() + import_line(cmd_names) + body.str();

  std::set<std::string> ev_names;
  std::ostringstream ev;
  ev << "\n// Each native event's name and payload.\nexport interface EventMap {\n";
  for (const auto& e : decl.events) {
    if (e.record) ev_names.insert(e.payload);
    ev << "  " << ts_quoted(e.name) << ": " << e.payload << ";\n";
  }
  ev << "}\n";
  o.events = std::string(kHeader) + import_line(ev_names) + ev.str();
  return o;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: holvex-bridge-gen [--check] DIR\n";
    return 2;
  }
  const fs::path dir = argv[argc - 1];
  // The commands register their argument records when installed on a dispatcher.
  const fs::path scratch = fs::temp_directory_path() / "holvex-bridge-gen";
  bridge::App app(base::AppPaths::under(scratch), std::make_shared<base::Runtime>(1, 1));
  bridge::Dispatcher dispatcher(app);
  commands::register_all_commands(dispatcher);

  const Output o = generate();
  const std::pair<const char*, const std::string*> files[] = {
      {"records.ts", &o.records}, {"commands.ts", &o.commands}, {"events.ts", &o.events}};
  int rc = 0;
  if (!check) fs::create_directories(dir);
  for (const auto& [name, text] : files) {
    const fs::path p = dir / name;
    const bool same = fs::exists(p) && read_text(p) == *text;
    if (same) continue;
    if (check) {
      std::cerr << p.string() << " is not what holvex-bridge-gen writes: build again to rewrite it\n";
      rc = 1;
      continue;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out) {
      std::cerr << "cannot write " << p.string() << "\n";
      rc = 1;
    }
  }
  return rc;
}
