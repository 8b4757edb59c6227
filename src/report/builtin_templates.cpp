// The two templates built into the program: the page frame with the style of every report,
// and the ingest report that extends it.
#include "report/builtin_templates.hpp"

namespace holvex::report {

// The PDF is drawn by wkhtmltopdf, whose WebKit lays out no grid or flex box: rows of cards
// and the header are tables. The report's long tables come in page-sized parts, each with
// its head, since that WebKit repeats no head on a new page.
const char* const kBaseTemplate = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{% block title %}Ingest Report{% endblock %}</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; -webkit-box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'DejaVu Sans', sans-serif; font-size: 12px; color: #1a1a1a; line-height: 1.5; }
.container { max-width: 1000px; margin: 0 auto; padding: 20px; }
h1 { font-size: 22px; margin-bottom: 4px; }
h2 { font-size: 16px; color: #2563eb; border-bottom: 2px solid #2563eb; padding-bottom: 4px; margin: 20px 0 10px; page-break-after: avoid; }
h3 { font-size: 13px; margin: 12px 0 6px; page-break-after: avoid; }
table { width: 100%; border-collapse: collapse; font-size: 11px; margin-bottom: 12px; }
thead { display: table-header-group; }
tfoot { display: table-row-group; }
tr, td, th { page-break-inside: avoid; }
th, td { padding: 6px 8px; border: 1px solid #e5e7eb; text-align: left; vertical-align: top; }
th { background: #f3f4f6; font-weight: 600; }
tr:nth-child(even) { background: #f9fafb; }
tr.error-row { background: #fef2f2; }
td.num { text-align: right; white-space: nowrap; }
td.nowrap { white-space: nowrap; }
/* The file table keeps to the page: its columns share the width, long names and codecs break. */
table.clips { table-layout: fixed; }
table.clips th:nth-child(1) { width: 24%; }
table.clips th:nth-child(2) { width: 16%; }
table.clips th:nth-child(3) { width: 9%; }
table.clips th:nth-child(4) { width: 5%; }
table.clips th:nth-child(5) { width: 11%; }
table.clips th:nth-child(6) { width: 8%; }
table.clips th:nth-child(7) { width: 8%; }
table.clips td { word-wrap: break-word; }
.badge { display: inline-block; padding: 2px 8px; border-radius: 10px; font-size: 10px; font-weight: 600; text-transform: uppercase; }
.badge-pass { background: #dcfce7; color: #166534; }
.badge-warn { background: #fef3c7; color: #92400e; }
.badge-fail { background: #fee2e2; color: #991b1b; }
table.summary-grid { table-layout: fixed; width: 100%; border-collapse: separate; border-spacing: 8px 0; margin-bottom: 12px; page-break-inside: avoid; }
table.summary-grid td { width: 20%; }
.summary-card { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; padding: 12px; }
td.summary-blank { border: none; background: none; }
.summary-card .label { font-size: 10px; color: #64748b; text-transform: uppercase; letter-spacing: 0.05em; }
.summary-card .value { font-size: 20px; font-weight: 700; color: #1e293b; }
.brand-bar { margin-bottom: 12px; }
.brand-bar img, .brand-bar div { display: inline-block; vertical-align: middle; margin-right: 12px; }
.brand-logo { max-height: 48px; max-width: 240px; }
.brand-name { font-size: 16px; font-weight: 700; }
table.header { border-collapse: collapse; border-bottom: 1px solid #e5e7eb; margin-bottom: 12px; }
table.header td { border: none; padding: 0 0 12px 0; }
table.header td.header-status { text-align: right; width: 1%; white-space: nowrap; }
.header-meta { font-size: 11px; color: #6b7280; }
.footer { text-align: center; font-size: 10px; color: #9ca3af; border-top: 1px solid #e5e7eb; padding-top: 8px; margin-top: 20px; }
.hash-text { font-family: 'SF Mono', 'Fira Code', 'DejaVu Sans Mono', monospace; font-size: 10px; word-break: break-all; word-wrap: break-word; }
.muted { color: #9ca3af; }
.page-break { page-break-before: always; height: 0; }
{% block extra_styles %}{% endblock %}
</style>
</head>
<body>
<div class="container">
{% block content %}{% endblock %}
</div>
</body>
</html>
)TPL";

// The numbers in the batch calls are rows per page: `first` for a part that shares its page with
// what stands above, `size` for later ones. Without findings, 50 clips are asked for as 22, then
// up to 36, so 22 and 28. With 10 findings the session is not short: clips start a new page and
// the first part may have 36. With 4 findings and 8 clips everything flows on, and checksums begin
// with 6 rows instead of 24. Changing row height or font size means changing these numbers.
// set_global is needed because a plain set inside a loop is lost after each pass.
const char* const kDefaultReportTemplate = R"TPL({% extends "base.html" %}
{% block title %}Ingest Report — {{ session.card_name }}{% endblock %}
{% block content %}
{%- if branding.logo_data_url or branding.company_name %}
<div class="brand-bar">
  {%- if branding.logo_data_url %}
  <img class="brand-logo" src="{{ branding.logo_data_url }}" alt="logo">
  {%- endif %}
  {%- if branding.company_name %}
  <div class="brand-name">{{ branding.company_name }}</div>
  {%- endif %}
</div>
{%- endif %}
<table class="header"><tr>
  <td>
    <h1>Ingest Report</h1>
    <div class="header-meta"><strong>Card:</strong> {{ session.card_name }} ({{ session.card_format }})
      {%- if session.camera_model %} &bull; <strong>Camera:</strong> {{ session.camera_model }}{% endif %}
      {%- if session.operator_name %} &bull; <strong>Operator:</strong> {{ session.operator_name }}{% endif %}</div>
    <div class="header-meta"><strong>Date:</strong> {{ session.started_at | local_time }}
      {%- if session.completed_at %} &bull; <strong>Completed:</strong> {{ session.completed_at | local_time }}{% endif %}</div>
    <div class="header-meta"><strong>Source:</strong> {{ session.source_path }}
      {%- if session.dest_path %} &bull; <strong>Dest:</strong> {{ session.dest_path }}{% endif %}</div>
  </td>
  <td class="header-status"><span class="badge badge-{{ summary.overall_status }}">{{ summary.overall_status }}</span></td>
</tr></table>

<h2>Session Summary</h2>
<table class="summary-grid"><tr>
  <td class="summary-card"><div class="label">Clips</div><div class="value">{{ summary.total_clips }}</div></td>
  <td class="summary-card"><div class="label">Files</div><div class="value">{{ summary.total_files }}</div></td>
  <td class="summary-card"><div class="label">Total Size</div><div class="value">{{ summary.total_size_bytes | filesize }}</div></td>
  <td class="summary-card"><div class="label">Files Verified</div><div class="value">{{ summary.clips_verified }}</div></td>
  <td class="summary-card"><div class="label">Files with Errors</div><div class="value">{{ summary.clips_with_errors }}</div></td>
</tr></table>
<table class="summary-grid"><tr>
  <td class="summary-card"><div class="label">Total Duration</div><div class="value">{{ summary.total_duration_secs | duration | default(value="—") }}</div></td>
  {%- if summary.qc_pass > 0 or summary.qc_warn > 0 or summary.qc_fail > 0 %}
  <td class="summary-card"><div class="label">QC Pass</div><div class="value" style="color: #166534">{{ summary.qc_pass }}</div></td>
  <td class="summary-card"><div class="label">QC Warn</div><div class="value" style="color: #92400e">{{ summary.qc_warn }}</div></td>
  <td class="summary-card"><div class="label">QC Fail</div><div class="value" style="color: #991b1b">{{ summary.qc_fail }}</div></td>
  {%- else %}
  <td class="summary-blank"></td><td class="summary-blank"></td><td class="summary-blank"></td>
  {%- endif %}
  <td class="summary-blank"></td>
</tr></table>

{#- The old WebKit of wkhtmltopdf repeats no table head and may split a row at a page end:
    each table is cut into page-sized parts, each part starts a page and has its head. A
    short session keeps its tables together on the first page. #}
{%- set short_session = clips | length <= 8 and findings | length <= 4 %}
{%- if findings | length > 0 %}
<h2>Errors and QC Findings</h2>
{%- set first_part = true %}
{%- for part in findings | batch(size=26, first=14) %}
{%- if not first_part %}<div class="page-break"></div>{% endif %}
<table class="findings">
  <thead>
    <tr><th>Clip</th><th>Check</th><th>Result</th><th>Reason</th></tr>
  </thead>
  <tbody>
  {%- for finding in part %}
    <tr{% if finding.severity == "fail" %} class="error-row"{% endif %}>
      <td><strong>{{ finding.clip_name }}</strong></td>
      <td>{{ finding.check_name }}</td>
      <td>{% if finding.kind == "copy" %}<span class="badge badge-fail">error</span>{% else %}<span class="badge badge-{{ finding.severity }}">{{ finding.severity }}</span>{% endif %}</td>
      <td>{{ finding.message }}</td>
    </tr>
  {%- endfor %}
  </tbody>
</table>
{%- set_global first_part = false %}
{%- endfor %}
{%- if short_session %}
{%- set clip_first = 22 %}
{%- else %}
<div class="page-break"></div>
{%- set clip_first = 36 %}
{%- endif %}
{%- else %}
{%- set clip_first = 22 %}
{%- endif %}

<h2>Clip Details</h2>
{%- set first_part = true %}
{%- for part in clips | batch(size=36, first=clip_first) %}
{%- if not first_part %}<div class="page-break"></div>{% endif %}
<table class="clips">
  <thead>
    <tr><th>Clip Name</th><th>Codec</th><th>Resolution</th><th>FPS</th><th>Timecode</th><th>Duration</th><th>Size</th><th>Copy</th><th>Status</th></tr>
  </thead>
  <tbody>
  {%- for item in part %}
    <tr{% if item.clip.error_message %} class="error-row"{% endif %}>
      <td><strong>{{ item.clip.clip_name }}</strong></td>
      <td>{{ item.clip.codec | default(value="—") }}</td>
      <td class="nowrap">{{ item.clip.resolution | default(value="—") }}</td>
      <td>{{ item.clip.fps | default(value="—") }}</td>
      <td class="nowrap">{{ item.clip.timecode_in | default(value="—") }}</td>
      <td class="num">{{ item.clip.duration_frames | duration(fps=item.clip.fps) | default(value="—") }}</td>
      <td class="num">{{ item.clip.file_size_bytes | filesize }}</td>
      <td>{% if item.clip.error_message %}<span class="badge badge-fail">error</span>{% elif item.clip.verified_at %}<span class="badge badge-pass">verified</span>{% else %}<span class="muted">{{ item.clip.status }}</span>{% endif %}</td>
      <td>{% if item.qc_result %}<span class="badge badge-{{ item.qc_result.overall_status }}">{{ item.qc_result.overall_status }}</span>{% else %}<span class="muted">—</span>{% endif %}</td>
    </tr>
  {%- endfor %}
  </tbody>
</table>
{%- set_global first_part = false %}
{%- endfor %}
{%- if checksum_rows | length > 0 %}
{%- if short_session %}
{%- set checksum_first = 6 %}
{%- else %}
<div class="page-break"></div>
{%- set checksum_first = 24 %}
{%- endif %}
<h2>Checksum Verification</h2>
{%- set first_part = true %}
{%- for part in checksum_rows | batch(size=24, first=checksum_first) %}
{%- if not first_part %}<div class="page-break"></div>{% endif %}
<table class="checksums">
  <thead>
    <tr><th>Clip</th><th>Algorithm</th><th>Source Hash</th><th>Dest Hash</th><th>Verified</th></tr>
  </thead>
  <tbody>
  {%- for cs in part %}
    <tr{% if cs.mismatch %} class="error-row"{% endif %}>
      <td>{{ cs.clip_name }}</td>
      <td>{{ cs.algorithm }}</td>
      <td class="hash-text">{{ cs.source_hash }}</td>
      <td class="hash-text">{{ cs.dest_hash | default(value="—") }}</td>
      <td>{% if cs.mismatch %}<span class="badge badge-fail">MISMATCH</span>{% elif cs.verified %}<span class="badge badge-pass">OK</span>{% else %}<span class="muted">pending</span>{% endif %}</td>
    </tr>
  {%- endfor %}
  </tbody>
</table>
{%- set_global first_part = false %}
{%- endfor %}
{%- endif %}
{%- if session.notes %}
<h2>Notes</h2>
<p>{{ session.notes }}</p>
{%- endif %}
<div class="footer">Generated by Holvex v{{ app_version }} on {{ generated_at | local_time }}</div>
{% endblock %}
)TPL";

}  // namespace holvex::report
