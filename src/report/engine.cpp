/*
 * Sets up what reports are made from and carries the station's branding to and from disk. At
 * start-up the templates are parsed into one set and the reports folder is made; a failure in
 * either yields no engine data. Branding moves in three steps: user input is turned into a
 * self-contained value with the logo embedded, that value replaces the JSON file whole, and later
 * reads rebuild it. Reading reports no errors and falls back to empty branding, while building and
 * saving return theirs.
 */
#include "report/engine.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "mhl/file_io.hpp"
#include "report/builtin_templates.hpp"

namespace holvex::report {

namespace fs = std::filesystem;

namespace {

// Absent, empty and all-whitespace text count alike, since all_of holds for an empty range. The
// unsigned char parameter matters: isspace is undefined for negative values.
bool blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

// A missing or null member is simply absent, but one of another type clears `ok`. Nothing here
// sets it back, so one bad member spoils the whole read.
std::optional<std::string> text_member(const json& v, const char* key, bool& ok) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

Result<TemplateSet> build_report_templates() {
  TemplateSet set;
  if (auto r = set.add_template("base.html", kBaseTemplate); !r)
    return fail(AppError::Report("Failed to load base template: {}", r.error().detail()));
  if (auto r = set.add_template("default_report.html", kDefaultReportTemplate); !r)
    return fail(AppError::Report("Failed to load default template: {}", r.error().detail()));
  return set;
}

Result<ReportEngineData> load_report_engine(const fs::path& app_data_dir) {
  HOLVEX_TRY(auto templates, build_report_templates());
  ReportEngineData e{std::move(templates), app_data_dir / "reports", app_data_dir / "report_branding.json"};
  std::error_code ec;
  // A folder that already exists is no error here, so later starts pass too.
  fs::create_directories(e.reports_dir, ec);
  if (ec) return fail(AppError::Report("Failed to create reports dir: {}", ec.message()));
  return e;
}

ReportBranding load_report_branding(const ReportEngineData& e) {
  auto bytes = base::read_bounded(e.branding_file, {kMaxBrandingBytes});
  if (!bytes || !base::is_valid_utf8(*bytes)) return {};
  // Text that does not parse becomes a null value, which ends in the last branch below as empty
  // branding.
  const json v = base::json_value_or_none(*bytes).value_or(json());
  bool ok = true;
  ReportBranding b;
  if (v.is_object()) {
    b.company_name = text_member(v, "company_name", ok);
    b.logo_data_url = text_member(v, "logo_data_url", ok);
  } else if (v.is_array() && v.size() == 2) {
    // The two-element array form goes by position: ["North", null] gives the name North and no
    // logo.
    const json o = {{"company_name", v[0]}, {"logo_data_url", v[1]}};
    b.company_name = text_member(o, "company_name", ok);
    b.logo_data_url = text_member(o, "logo_data_url", ok);
  } else {
    ok = false;
  }
  return ok ? b : ReportBranding{};
}

Result<void> save_report_branding(const ReportEngineData& e, const ReportBranding& b) {
  std::string text;
  try {
    text = to_json(b).dump(2);
  } catch (const std::exception& ex) {
    return fail(AppError::Report("Failed to encode branding: {}", ex.what()));
  }
  if (auto w = mhl::write_file_atomically(e.branding_file, text); !w)
    return fail(AppError::Report("Failed to write branding: {}", w.error().detail()));
  return {};
}

std::string logo_media_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension comes with its dot, so ".JPG" becomes "jpg".
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

Result<ReportBranding> make_report_branding(const std::optional<std::string>& company_name,
                                            const std::optional<std::string>& logo_path) {
  ReportBranding b;
  if (!blank(logo_path)) {
    const fs::path path(*logo_path);
    // The user's own pick: a link is followed, an oversized file is never read into memory.
    auto bytes = base::read_bounded(path, {kMaxLogoBytes, base::LinkPolicy::Follow});
    if (!bytes && bytes.error().reason == base::BoundedReadError::Reason::TooLarge)
      return fail(AppError::Report("Logo image is too large (max 2MB)."));
    if (!bytes) return fail(AppError::Report("Failed to read logo: {}", bytes.error().cause()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // Base64 writes four characters for three bytes, so a logo of 2,097,152 bytes takes 2,796,204,
    // well within kMaxBrandingBytes when read back.
    b.logo_data_url =
        "data:" + logo_media_type(path) + ";base64," + crypto::base64_encode(std::span(data, bytes->size()));
  }
  if (!blank(company_name)) b.company_name = *company_name;
  return b;
}

}  // namespace holvex::report
