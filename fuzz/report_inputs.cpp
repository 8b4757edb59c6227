// What a report is made from that can come from outside: a stored custom template (the
// template dialect's reader and renderer) and the branding file beside the database. Input:
// the template text, then "\n--\n", then the branding file's bytes. The template renders
// against a context shaped as a session report's, under a step budget small enough for the
// fuzzer's time limit; the built-in report renders with the branding read.
#include <cstdlib>

#include "report/engine.hpp"
#include "report/generate.hpp"
#include "report/queries.hpp"
#include "report/template.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

const report::ReportEngineData& engine() {
  static const report::ReportEngineData* e = [] {
    auto loaded = report::load_report_engine(fuzz::fresh_dir("report"));
    if (!loaded) std::abort();
    return new report::ReportEngineData(std::move(*loaded));
  }();
  return *e;
}

report::SessionReportData session() {
  report::SessionReportData d;
  d.session.id = "s1";
  d.session.card_name = "A001";
  d.session.card_format = "Sony XDCAM";
  d.session.operator_name = "DIT";
  d.session.started_at = "2026-12-17T18:00:00Z";
  d.session.status = "completed";
  d.session.source_path = "/media/A001";
  d.session.total_clips = 1;
  report::ReportClipEntry clip;
  clip.clip.id = "c1";
  clip.clip.session_id = "s1";
  clip.clip.clip_name = "A001C001";
  clip.clip.file_path = "A001C001.MXF";
  d.clips.push_back(clip);
  d.summary.total_clips = 1;
  d.generated_at = "2026-12-17T18:10:00Z";
  d.app_version = "0.0.0";
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [source, branding_file] = fuzz::split_once(fuzz::as_text(data, size), "\n--\n");
  const auto& e = engine();
  fuzz::put_file(e.branding_file, branding_file);
  // The context is built once; only the branding read changes from input to input.
  static const json fixed = report::report_context(session());
  const auto branding = report::load_report_branding(e);
  json context = fixed;
  const json branding_json = json::parse(to_json_text(report::to_json(branding)));
  context["branding"] = branding_json;
  context["report"]["branding"] = branding_json;
  const report::RenderLimits limits{200'000, 4u << 20};
  report::TemplateSet set = e.templates;
  if (set.add_template("custom_report.html", source)) {
    auto html = set.render("custom_report.html", context, limits);
    if (html && html->size() > limits.max_output_bytes) std::abort();
  }
  if (!branding.company_name && !branding.logo_data_url) return 0;
  // The built-in report writes the branding escaped: no markup of the file's reaches the page.
  auto html = e.templates.render("default_report.html", context);
  if (!html) std::abort();
  for (const auto& text : {branding.company_name, branding.logo_data_url})
    if (text && text->find("<script") != std::string::npos && html->find("<script") != std::string::npos)
      std::abort();
  if (branding.logo_data_url && branding.logo_data_url->find("\" onerror") != std::string::npos &&
      html->find("\" onerror") != std::string::npos)
    std::abort();
  return 0;
}
