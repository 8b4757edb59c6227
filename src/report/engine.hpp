#pragma once
// The report service: the built-in templates, the reports folder and the station's
// branding (a company name and a logo) kept in report_branding.json beside that folder.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "report/queries.hpp"
#include "report/template.hpp"

namespace holvex::report {

// Logos larger than this are refused unread.
inline constexpr std::uintmax_t kMaxLogoBytes = 2'097'152;
// The branding file holds the logo as a data URL and a name; a report page is text.
inline constexpr std::uint64_t kMaxBrandingBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxReportHtmlBytes = 64ull << 20;

struct ReportEngineData {
  TemplateSet templates;  // never changed after start-up; renders work on copies
  std::filesystem::path reports_dir;
  std::filesystem::path branding_file;
};

class ReportEngine {
public:
  static constexpr const char* service_name = "ReportEngine";

  explicit ReportEngine(ReportEngineData data) : data_(std::move(data)) {}

  // Runs fn(ReportEngineData&) under the engine's lock (taken after the Database lock).
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<ReportEngineData&>())) {
    std::lock_guard lock(mu_);
    return fn(data_);
  }

private:
  std::mutex mu_;
  ReportEngineData data_;
};

// "base.html" then "default_report.html".
Result<TemplateSet> build_report_templates();
// The templates, the "reports" folder (created) and the branding file's path.
Result<ReportEngineData> load_report_engine(const std::filesystem::path& app_data_dir);

// The stored branding; a missing or unreadable file is the empty branding.
ReportBranding load_report_branding(const ReportEngineData& e);
// Replaces the file through a temporary file and a rename, so a crash keeps the old one.
Result<void> save_report_branding(const ReportEngineData& e, const ReportBranding& b);
// The branding `set_report_branding` stores: the logo read into a data URL (at most
// kMaxLogoBytes, checked before reading), blank texts as absent.
Result<ReportBranding> make_report_branding(const std::optional<std::string>& company_name,
                                            const std::optional<std::string>& logo_path);

// "data:image/png;base64,…" from the extension (jpg, jpeg, webp, svg; anything else png).
std::string logo_media_type(const std::filesystem::path& path);

}  // namespace holvex::report
