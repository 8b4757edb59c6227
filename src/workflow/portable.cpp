#include "workflow/portable.hpp"

#include <charconv>
#include <limits>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"

namespace holvex::workflow {

namespace {

// ---- A strict JSON reader that keeps where each value ends ----

struct Member;
struct Node {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value or a number's literal
  std::vector<Node> items;
  std::vector<Member> members;  // not pair<string, Node>: a pair needs Node complete, here it is not yet
  int end_line = 1;
  int end_col = 0;
};
struct Member {
  std::string key;
  Node value;
};

class Reader {
public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Node> document() {
    HOLVEX_TRY(auto v, value());
    skip_ws();
    if (pos_ < s_.size()) return fail(fault("trailing characters", true));
    return v;
  }

  std::string at() const { return fmt::format(" at line {} column {}", line_, col_); }

private:
  AppError fault(std::string_view what, bool include_current = false) {
    if (include_current && pos_ < s_.size()) advance();
    return AppError::Workflow("{}{}", what, at());
  }

  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      advance();
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    return true;
  }

  Node finish(Node n) {
    n.end_line = line_;
    n.end_col = col_;
    return n;
  }

  Result<Node> value() {
    if (++depth_ > 128) return fail(fault("recursion limit exceeded"));
    skip_ws();
    if (pos_ >= s_.size()) return fail(fault("EOF while parsing a value"));
    Node n;
    const char c = s_[pos_];
    Result<Node> out = [&]() -> Result<Node> {
      if (c == '{') return object();
      if (c == '[') return array();
      if (c == '"') {
        HOLVEX_TRY(n.text, string());
        n.kind = Node::Kind::String;
        return finish(std::move(n));
      }
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      if (literal("true")) {
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        return finish(std::move(n));
      }
      if (literal("false")) {
        n.kind = Node::Kind::Bool;
        return finish(std::move(n));
      }
      if (literal("null")) return finish(std::move(n));
      return fail(fault("expected value", true));
    }();
    --depth_;
    return out;
  }

  Result<Node> number() {
    const std::size_t start = pos_;
    bool is_float = false;
    auto digits = [&] {
      std::size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (s_[pos_] == '-') advance();
    if (pos_ < s_.size() && s_[pos_] == '0') {
      advance();
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail(fault("invalid number", true));
    } else if (digits() == 0) {
      return fail(fault("invalid number", true));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      advance();
      if (digits() == 0) return fail(fault("invalid number", true));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      advance();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
      if (digits() == 0) return fail(fault("invalid number", true));
    }
    Node n;
    n.kind = is_float ? Node::Kind::Float : Node::Kind::Integer;
    n.text = std::string(s_.substr(start, pos_ - start));
    return finish(std::move(n));
  }

  Result<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return fail(fault("EOF while parsing a string"));
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return fail(fault("invalid escape", true));
      advance();
    }
    return v;
  }

  Result<std::string> string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        advance();
        break;
      }
      if (c < 0x20) return fail(fault("control character (\\u0000-\\u001F) found while parsing a string", true));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        advance();
        continue;
      }
      advance();
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing a string"));
      const char e = s_[pos_];
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          HOLVEX_TRY(unsigned cp, hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail(fault("lone leading surrogate in hex escape"));
            HOLVEX_TRY(unsigned low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail(fault("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(fault("lone trailing surrogate in hex escape"));
          }
          base::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return fail(fault("invalid escape"));
      }
    }
    if (base::utf8_lossy(out) != out) return fail(fault("invalid unicode code point"));
    return out;
  }

  Result<Node> array() {
    advance();
    Node n;
    n.kind = Node::Kind::Array;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      advance();
      return finish(std::move(n));
    }
    for (;;) {
      HOLVEX_TRY(auto item, value());
      n.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing a list"));
      if (s_[pos_] == ',') {
        advance();
        continue;
      }
      if (s_[pos_] == ']') {
        advance();
        return finish(std::move(n));
      }
      return fail(fault("expected `,` or `]`", true));
    }
  }

  Result<Node> object() {
    advance();
    Node n;
    n.kind = Node::Kind::Object;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      advance();
      return finish(std::move(n));
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing an object"));
      if (s_[pos_] != '"') return fail(fault("key must be a string", true));
      HOLVEX_TRY(auto key, string());
      skip_ws();
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing an object"));
      if (s_[pos_] != ':') return fail(fault("expected `:`", true));
      advance();
      HOLVEX_TRY(auto v, value());
      n.members.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (pos_ >= s_.size()) return fail(fault("EOF while parsing an object"));
      if (s_[pos_] == ',') {
        advance();
        continue;
      }
      if (s_[pos_] == '}') {
        advance();
        return finish(std::move(n));
      }
      return fail(fault("expected `,` or `}`", true));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int col_ = 0;
  int depth_ = 0;
};

// ---- Reading the records from the tree ----

std::string at(const Node& n) { return fmt::format(" at line {} column {}", n.end_line, n.end_col); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Integer: return fmt::format("integer `{}`", n.text);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string {}", to_json_text(json(n.text)));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

AppError invalid_type(const Node& n, std::string_view expected) {
  return AppError::Workflow("invalid type: {}, expected {}{}", describe(n), expected, at(n));
}

Result<std::string> as_string(const Node& n) {
  if (n.kind != Node::Kind::String) return fail(invalid_type(n, "a string"));
  return n.text;
}

Result<std::optional<std::string>> as_opt_string(const Node& n) {
  if (n.kind == Node::Kind::Null) return std::optional<std::string>();
  HOLVEX_TRY(auto s, as_string(n));
  return std::optional<std::string>(std::move(s));
}

Result<bool> as_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return fail(invalid_type(n, "a boolean"));
  return n.boolean;
}

Result<std::int32_t> as_i32(const Node& n) {
  if (n.kind != Node::Kind::Integer) return fail(invalid_type(n, "i32"));
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size() || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    return fail(AppError::Workflow("invalid value: integer `{}`, expected i32{}", n.text, at(n)));
  return static_cast<std::int32_t>(v);
}

// The members a record knows, read once each by name; a key twice is refused.
class Fields {
public:
  static Result<Fields> of(const Node& obj, std::initializer_list<std::string_view> known) {
    Fields f(obj);
    std::vector<std::string_view> seen;
    for (const auto& [key, value] : obj.members) {
      for (auto k : seen)
        if (k == key) return fail(AppError::Workflow("duplicate field `{}`{}", key, at(value)));
      seen.push_back(key);
      for (auto k : known)
        if (k == key) f.found_.emplace_back(key, &value);
    }
    return f;
  }

  const Node* get(std::string_view key) const {
    for (const auto& [k, v] : found_)
      if (k == key) return v;
    return nullptr;
  }

  Result<const Node*> require(std::string_view key) const {
    if (auto* n = get(key)) return n;
    return fail(AppError::Workflow("missing field `{}`{}", key, at(obj_)));
  }

private:
  explicit Fields(const Node& obj) : obj_(obj) {}
  const Node& obj_;
  std::vector<std::pair<std::string, const Node*>> found_;
};

Result<const std::vector<Node>*> as_tuple(const Node& n, std::size_t size, std::string_view what) {
  if (n.items.size() != size)
    return fail(AppError::Workflow("invalid length {}, expected {} with {} elements{}", n.items.size(), what, size,
                                   at(n)));
  return &n.items;
}

Result<WorkflowStepExport> read_step(const Node& n) {
  WorkflowStepExport s;
  if (n.kind == Node::Kind::Array) {
    HOLVEX_TRY(auto items, as_tuple(n, 6, "struct WorkflowStepExport"));
    HOLVEX_TRY(s.step_type, as_string((*items)[0]));
    HOLVEX_TRY(s.name, as_string((*items)[1]));
    HOLVEX_TRY(s.sort_order, as_i32((*items)[2]));
    HOLVEX_TRY(s.config_json, as_string((*items)[3]));
    HOLVEX_TRY(s.on_failure, as_string((*items)[4]));
    HOLVEX_TRY(s.enabled, as_bool((*items)[5]));
    return s;
  }
  if (n.kind != Node::Kind::Object) return fail(invalid_type(n, "struct WorkflowStepExport"));
  HOLVEX_TRY(auto f, Fields::of(n, {"step_type", "name", "sort_order", "config_json", "on_failure", "enabled"}));
  HOLVEX_TRY(auto* type, f.require("step_type"));
  HOLVEX_TRY(s.step_type, as_string(*type));
  HOLVEX_TRY(auto* name, f.require("name"));
  HOLVEX_TRY(s.name, as_string(*name));
  HOLVEX_TRY(auto* order, f.require("sort_order"));
  HOLVEX_TRY(s.sort_order, as_i32(*order));
  HOLVEX_TRY(auto* config, f.require("config_json"));
  HOLVEX_TRY(s.config_json, as_string(*config));
  HOLVEX_TRY(auto* policy, f.require("on_failure"));
  HOLVEX_TRY(s.on_failure, as_string(*policy));
  HOLVEX_TRY(auto* enabled, f.require("enabled"));
  HOLVEX_TRY(s.enabled, as_bool(*enabled));
  return s;
}

Result<std::vector<WorkflowStepExport>> read_steps(const Node& n) {
  if (n.kind != Node::Kind::Array) return fail(invalid_type(n, "a sequence"));
  std::vector<WorkflowStepExport> out;
  for (const auto& item : n.items) {
    HOLVEX_TRY(auto s, read_step(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<WorkflowExport> read_export(const Node& n) {
  WorkflowExport w;
  if (n.kind == Node::Kind::Array) {
    HOLVEX_TRY(auto items, as_tuple(n, 3, "struct WorkflowExport"));
    HOLVEX_TRY(w.name, as_string((*items)[0]));
    HOLVEX_TRY(w.description, as_opt_string((*items)[1]));
    HOLVEX_TRY(w.steps, read_steps((*items)[2]));
    return w;
  }
  if (n.kind != Node::Kind::Object) return fail(invalid_type(n, "struct WorkflowExport"));
  HOLVEX_TRY(auto f, Fields::of(n, {"name", "description", "steps"}));
  HOLVEX_TRY(auto* name, f.require("name"));
  HOLVEX_TRY(w.name, as_string(*name));
  if (auto* d = f.get("description")) {
    HOLVEX_TRY(w.description, as_opt_string(*d));
  }
  HOLVEX_TRY(auto* steps, f.require("steps"));
  HOLVEX_TRY(w.steps, read_steps(*steps));
  return w;
}

ojson step_export_json(const WorkflowStepExport& s) {
  ojson o = ojson::object();
  o["step_type"] = s.step_type;
  o["name"] = s.name;
  o["sort_order"] = s.sort_order;
  o["config_json"] = s.config_json;
  o["on_failure"] = s.on_failure;
  o["enabled"] = s.enabled;
  return o;
}

// ---- The built-in templates ----

WorkflowStepExport tstep(std::int32_t order, const char* type, const char* name, const char* config,
                         const char* on_failure = "stop") {
  return {type, name, order, config, on_failure, true};
}

WorkflowExport news_quick_turnaround_template() {
  return {"News Quick Turnaround",
          "Fast ingest and proxy for breaking news footage",
          {
              tstep(0, "ingest", "Ingest", R"({"copy_mode":"fast","dest_path":"","source_path":""})"),
              tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128"],"fail_on_mismatch":true})"),
              tstep(2, "proxy", "Proxy", R"({"bitrate":"5M","codec":"h264","preset":"fast","resolution":"1280x720"})"),
              tstep(3, "notification", "Notification",
                    R"({"body":"Card ingest and proxy generation finished.","channel_id":"","channel_type":"webhook","subject":"News ingest complete"})",
                    "skip"),
          }};
}

WorkflowExport drama_dailies_template() {
  return {
      "Drama Dailies",
      "Full dailies pipeline with QC, watermark, and archive",
      {
          tstep(0, "ingest", "Ingest", R"({"copy_mode":"verified","dest_path":"","source_path":""})"),
          tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128","md5"],"fail_on_mismatch":true})"),
          tstep(2, "qc_check", "QC Check",
                R"({"check_audio_levels":true,"check_black_frames":true,"check_color_bars":true,"profile":"strict"})"),
          tstep(3, "metadata_check", "Metadata Check", R"({"required_fields":["scene","take"],"schema_id":"drama_dailies"})"),
          tstep(4, "proxy", "Proxy", R"({"codec":"prores_lt","preset":"default","resolution":"1920x1080"})"),
          tstep(5, "watermark", "Watermark",
                R"({"font_size":24,"opacity":0.8,"position":"bottom_center","type":"timecode_burnin"})"),
          tstep(6, "backup", "Backup", R"({"dest_path":"","verify_after_copy":true})"),
          tstep(7, "report_generation", "Report Generation",
                R"({"format":"pdf","include_qc_results":true,"include_thumbnails":true})"),
          tstep(8, "notification", "Notification",
                R"({"body":"Dailies pipeline finished. QC passed, proxies generated, backup complete.","channel_id":"","channel_type":"email","subject":"Drama dailies complete"})",
                "skip"),
      }};
}

WorkflowExport sports_highlights_template() {
  return {
      "Sports Highlights",
      "Quick turnaround for sports highlight packages",
      {
          tstep(0, "ingest", "Ingest", R"({"copy_mode":"fast","dest_path":"","source_path":""})"),
          tstep(1, "mhl_verify", "MHL Verify", R"({"algorithms":["xxhash128"],"fail_on_mismatch":true})"),
          tstep(2, "proxy", "Proxy", R"({"bitrate":"8M","codec":"h264","preset":"fast","resolution":"1920x1080"})"),
          tstep(3, "transcode", "Transcode",
                R"({"codec":"dnxhd","preset":"default","profile":"dnxhd_185","resolution":"1920x1080"})"),
          tstep(4, "file_delivery", "File Delivery",
                R"({"delivery_type":"network_share","dest_path":"","overwrite_existing":false})"),
          tstep(5, "notification", "Notification",
                R"({"body":"Highlights package transcoded and delivered to network share.","channel_id":"","channel_type":"webhook","subject":"Sports highlights ready"})",
                "skip"),
      }};
}

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

WorkflowStepExport step_export_of(const WorkflowStep& s) {
  return {s.step_type, s.name, s.sort_order, s.config_json, s.on_failure, s.enabled};
}

ojson workflow_export_to_json(const WorkflowExport& w) {
  ojson o = ojson::object();
  o["name"] = w.name;
  o["description"] = json_opt(w.description);
  ojson steps = ojson::array();
  for (const auto& s : w.steps) steps.push_back(step_export_json(s));
  o["steps"] = std::move(steps);
  return o;
}

Result<WorkflowExport> read_workflow_export(std::string_view text) {
  Reader reader(text);
  auto fault = [](const AppError& e) { return AppError::Workflow("Invalid workflow JSON: {}", e.detail()); };
  auto tree = reader.document();
  if (!tree) return fail(fault(tree.error()));
  auto w = read_export(*tree);
  if (!w) return fail(fault(w.error()));
  return w;
}

Result<std::string> export_workflow(db::Database& db, std::string_view id) {
  return db.with([&](db::Connection& c) -> Result<std::string> {
    HOLVEX_TRY(auto w, load_workflow(c, id));
    if (!w) return fail(AppError::NotFound("Workflow not found: {}", id));
    HOLVEX_TRY(auto steps, list_steps(c, id));
    WorkflowExport out{w->name, w->description, {}};
    for (const auto& s : steps) out.steps.push_back(step_export_of(s));
    try {
      return workflow_export_to_json(out).dump(2);
    } catch (const std::exception& e) {
      return fail(AppError::Workflow("Failed to serialize workflow: {}", e.what()));
    }
  });
}

Result<Workflow> insert_workflow_with_steps(db::Connection& conn, std::string name,
                                            std::optional<std::string> description,
                                            const std::vector<WorkflowStepExport>& steps) {
  const auto now = base::now_utc_rfc3339();
  Workflow w{base::uuid_v4(), std::move(name), std::move(description), std::string(kStatusDraft), false,
             std::nullopt, now, now};
  HOLVEX_TRY_VOID(insert_workflow(conn, w));
  for (const auto& s : steps) {
    HOLVEX_TRY_VOID(insert_step(
        conn, WorkflowStep{base::uuid_v4(), w.id, s.step_type, s.name, s.sort_order, s.config_json, s.on_failure,
                           s.enabled}));
  }
  return w;
}

Result<Workflow> import_workflow(db::Database& db, std::string_view text) {
  HOLVEX_TRY(auto read, read_workflow_export(text));
  return db.with([&](db::Connection& c) {
    return insert_workflow_with_steps(c, std::move(read.name), std::move(read.description), read.steps);
  });
}

std::vector<WorkflowExport> builtin_workflow_templates() {
  return {news_quick_turnaround_template(), drama_dailies_template(), sports_highlights_template()};
}

std::optional<WorkflowExport> find_workflow_template(std::string_view name) {
  for (auto& t : builtin_workflow_templates())
    if (same_folded(t.name, name)) return t;
  return std::nullopt;
}

Result<Workflow> create_workflow_from_template(db::Database& db, std::string_view template_name) {
  auto t = find_workflow_template(template_name);
  if (!t) return fail(AppError::NotFound("Template not found: {}", template_name));
  return db.with([&](db::Connection& c) { return insert_workflow_with_steps(c, t->name, t->description, t->steps); });
}

}  // namespace holvex::workflow
