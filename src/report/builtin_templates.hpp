#pragma once
// The built-in templates: "base.html" (the frame and style) and "default_report.html".
namespace holvex::report {

extern const char* const kBaseTemplate;
extern const char* const kDefaultReportTemplate;

}  // namespace holvex::report
