#include "offload/request.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

namespace holvex::offload {

namespace {

using Err = std::unexpected<std::string>;

constexpr std::array<std::string_view, 11> kFields = {
    "source_root", "source_files", "dest_dirs",   "layout",  "layout_context", "card_id",
    "card_fingerprint", "hash_algorithms", "verify", "operator", "write_mhl"};
constexpr std::size_t kLayoutContextIndex = 4;

// The reader's words for a value of the wrong type.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

std::expected<std::vector<std::string>, std::string> read_texts(const json& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Sets field `index` of the request from `v`.
std::expected<void, std::string> read_field(OffloadRequest& r, std::size_t index, const json& v) {
  auto set_text = [&](std::optional<std::string>& dst) -> std::expected<void, std::string> {
    auto t = read_opt_text(v);
    if (!t) return Err(t.error());
    dst = std::move(*t);
    return {};
  };
  auto set_list = [&](std::vector<std::string>& dst) -> std::expected<void, std::string> {
    auto l = read_texts(v);
    if (!l) return Err(l.error());
    dst = std::move(*l);
    return {};
  };
  switch (index) {
    case 0: return set_text(r.source_root);
    case 1: return set_list(r.source_files);
    case 2: return set_list(r.dest_dirs);
    case 3: return set_text(r.layout);
    case 4: {
      if (v.is_null()) {
        r.layout_context.reset();
        return {};
      }
      auto c = layout_context_from_json(v);
      if (!c) return Err(c.error());
      r.layout_context = std::move(*c);
      return {};
    }
    case 5: return set_text(r.card_id);
    case 6: return set_text(r.card_fingerprint);
    case 7: return set_list(r.hash_algorithms);
    case 8:
      if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
      r.verify = v.get<bool>();
      return {};
    case 9: return set_text(r.operator_name);
    case 10:
      if (v.is_null()) {
        r.write_mhl.reset();
        return {};
      }
      if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
      r.write_mhl = v.get<bool>();
      return {};
    default: return {};
  }
}

}  // namespace

std::vector<std::string> default_hash_algorithms() { return {"xxh128"}; }

std::expected<OffloadRequest, std::string> parse_offload_request(const json& value) {
  OffloadRequest r;
  r.hash_algorithms = default_hash_algorithms();
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) continue;
      if (auto ok = read_field(r, i, *it); !ok) return Err(ok.error());
    }
    return r;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return Err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto ok = read_field(r, i, value[i]); !ok) return Err(ok.error());
    return r;
  }
  return Err(invalid_type(value, "struct OffloadRequest"));
}

std::expected<OffloadRequest, std::string> parse_offload_request_text(std::string_view text) {
  // A parsed value keeps only the last of repeated keys, so repeats are caught while
  // reading: in the request object and in its layout context object.
  struct Level {
    bool is_object = false;
    bool checks_keys = false;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t index = 0;  // elements finished, for arrays
  };
  std::vector<Level> stack;
  std::optional<std::string> duplicate;
  auto element_done = [&] {
    if (!stack.empty() && !stack.back().is_object) ++stack.back().index;
  };
  auto cb = [&](int, json::parse_event_t ev, json& parsed) -> bool {
    switch (ev) {
      case json::parse_event_t::object_start: {
        bool checks = stack.empty();
        if (stack.size() == 1) {
          const auto& top = stack.front();
          checks = top.is_object ? top.last_key == kFields[kLayoutContextIndex] : top.index == kLayoutContextIndex;
        }
        stack.push_back(Level{true, checks, {}, {}, 0});
        break;
      }
      case json::parse_event_t::array_start: stack.push_back(Level{false, false, {}, {}, 0}); break;
      case json::parse_event_t::key: {
        auto& top = stack.back();
        top.last_key = parsed.get<std::string>();
        if (!top.keys.insert(top.last_key).second && top.checks_keys && !duplicate)
          duplicate = top.last_key;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        element_done();
        break;
      case json::parse_event_t::value: element_done(); break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::parse_error& e) {
    return Err(std::string(e.what()));
  }
  if (duplicate) return Err(fmt::format("duplicate field `{}`", *duplicate));
  return parse_offload_request(value);
}

json serialize_offload_result(const OffloadResult& r) {
  json out = json::object();
  out["all_ok"] = r.all_ok;
  out["verified"] = r.verified;
  out["folder"] = opt_text(r.folder);
  out["source_root"] = opt_text(r.source_root);
  out["total_bytes"] = r.total_bytes;
  out["file_count"] = r.file_count;
  json dests = json::array();
  for (const auto& d : r.destinations) {
    json o = json::object();
    o["dest_dir"] = d.dest_dir;
    o["root"] = d.root;
    o["ok"] = d.ok;
    o["files_ok"] = d.files_ok;
    o["files_failed"] = d.files_failed;
    o["files_resumed"] = d.files_resumed;
    o["mhl_path"] = opt_text(d.mhl_path);
    o["error"] = opt_text(d.error);
    dests.push_back(std::move(o));
  }
  out["destinations"] = std::move(dests);
  json failed = json::array();
  for (const auto& f : r.failed_files) {
    json o = json::object();
    o["rel"] = f.rel;
    o["dest_root"] = opt_text(f.dest_root);
    o["error"] = f.error;
    failed.push_back(std::move(o));
  }
  out["failed_files"] = std::move(failed);
  out["failed_file_count"] = r.failed_file_count;
  if (!r.warnings.empty()) out["warnings"] = r.warnings;
  return out;
}

}  // namespace holvex::offload
