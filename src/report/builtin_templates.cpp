// The two templates built into the program: the page frame with the style of every report,
// and the ingest report that extends it.
#include "report/builtin_templates.hpp"

namespace holvex::report {

const char* const kBaseTemplate = R"TPL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{% block title %}Ingest Report{% endblock %}</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: 12px; color: #1a1a1a; line-height: 1.5; }
.container { max-width: 1000px; margin: 0 auto; padding: 20px; }
h1 { font-size: 22px; margin-bottom: 4px; }
h2 { font-size: 16px; color: #2563eb; border-bottom: 2px solid #2563eb; padding-bottom: 4px; margin: 20px 0 10px; }
h3 { font-size: 13px; margin: 12px 0 6px; }
table { width: 100%; border-collapse: collapse; font-size: 11px; margin-bottom: 12px; }
th, td { padding: 6px 8px; border: 1px solid #e5e7eb; text-align: left; vertical-align: top; }
th { background: #f3f4f6; font-weight: 600; }
tr:nth-child(even) { background: #f9fafb; }
tr.error-row { background: #fef2f2; }
.badge { display: inline-block; padding: 2px 8px; border-radius: 10px; font-size: 10px; font-weight: 600; text-transform: uppercase; }
.badge-pass { background: #dcfce7; color: #166534; }
.badge-warn { background: #fef3c7; color: #92400e; }
.badge-fail { background: #fee2e2; color: #991b1b; }
.summary-grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: 12px; margin-bottom: 12px; }
.summary-card { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; padding: 12px; }
.summary-card .label { font-size: 10px; color: #64748b; text-transform: uppercase; letter-spacing: 0.05em; }
.summary-card .value { font-size: 20px; font-weight: 700; color: #1e293b; }
.brand-bar { display: flex; align-items: center; gap: 12px; margin-bottom: 12px; }
.brand-logo { max-height: 48px; max-width: 240px; object-fit: contain; }
.brand-name { font-size: 16px; font-weight: 700; }
.header { display: flex; justify-content: space-between; align-items: flex-start; border-bottom: 1px solid #e5e7eb; padding-bottom: 12px; margin-bottom: 12px; }
.header-meta { font-size: 11px; color: #6b7280; }
.footer { text-align: center; font-size: 10px; color: #9ca3af; border-top: 1px solid #e5e7eb; padding-top: 8px; margin-top: 20px; }
.hash-text { font-family: 'SF Mono', 'Fira Code', monospace; font-size: 10px; word-break: break-all; }
.muted { color: #9ca3af; }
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
<div class="header">
  <div>
    <h1>Ingest Report</h1>
    <div class="header-meta"><strong>Card:</strong> {{ session.card_name }} ({{ session.card_format }})
      {%- if session.camera_model %} &bull; <strong>Camera:</strong> {{ session.camera_model }}{% endif %}
      {%- if session.operator_name %} &bull; <strong>Operator:</strong> {{ session.operator_name }}{% endif %}</div>
    <div class="header-meta"><strong>Date:</strong> {{ session.started_at }} &bull; <strong>Source:</strong> {{ session.source_path }}
      {%- if session.dest_path %} &bull; <strong>Dest:</strong> {{ session.dest_path }}{% endif %}</div>
  </div>
  <span class="badge badge-{{ summary.overall_status }}">{{ summary.overall_status }}</span>
</div>

<h2>Session Summary</h2>
<div class="summary-grid">
  <div class="summary-card"><div class="label">Total Clips</div><div class="value">{{ summary.total_clips }}</div></div>
  <div class="summary-card"><div class="label">Total Size</div><div class="value">{{ summary.total_size_human }}</div></div>
  <div class="summary-card"><div class="label">Verified</div><div class="value">{{ summary.clips_verified }}</div></div>
  <div class="summary-card"><div class="label">Errors</div><div class="value">{{ summary.clips_with_errors }}</div></div>
</div>
{%- if summary.qc_pass > 0 or summary.qc_warn > 0 or summary.qc_fail > 0 %}
<div class="summary-grid">
  <div class="summary-card"><div class="label">QC Pass</div><div class="value" style="color: #166534">{{ summary.qc_pass }}</div></div>
  <div class="summary-card"><div class="label">QC Warn</div><div class="value" style="color: #92400e">{{ summary.qc_warn }}</div></div>
  <div class="summary-card"><div class="label">QC Fail</div><div class="value" style="color: #991b1b">{{ summary.qc_fail }}</div></div>
  <div class="summary-card"></div>
</div>
{%- endif %}

<h2>Clip Details</h2>
<table>
  <thead>
    <tr><th>Clip Name</th><th>Codec</th><th>Resolution</th><th>FPS</th><th>Size</th><th>Timecode</th><th>Status</th></tr>
  </thead>
  <tbody>
  {%- for item in clips %}
    <tr{% if item.clip.error_message %} class="error-row"{% endif %}>
      <td><strong>{{ item.clip.clip_name }}</strong></td>
      <td>{{ item.clip.codec | default(value="—") }}</td>
      <td>{{ item.clip.resolution | default(value="—") }}</td>
      <td>{{ item.clip.fps | default(value="—") }}</td>
      <td>{{ item.clip.file_size_bytes }}</td>
      <td>{{ item.clip.timecode_in | default(value="—") }}</td>
      <td>{% if item.qc_result %}<span class="badge badge-{{ item.qc_result.overall_status }}">{{ item.qc_result.overall_status }}</span>{% else %}<span class="muted">—</span>{% endif %}</td>
    </tr>
  {%- endfor %}
  </tbody>
</table>
{% set has_checksums = false %}
{%- for item in clips %}{% if item.checksums | length > 0 %}{% set_global has_checksums = true %}{% endif %}{% endfor %}
{%- if has_checksums %}
<h2>Checksum Verification</h2>
<table>
  <thead>
    <tr><th>Clip</th><th>Algorithm</th><th>Source Hash</th><th>Dest Hash</th><th>Verified</th></tr>
  </thead>
  <tbody>
  {%- for item in clips %}{% for cs in item.checksums %}
    <tr{% if cs.mismatch %} class="error-row"{% endif %}>
      <td>{{ item.clip.clip_name }}</td>
      <td>{{ cs.algorithm }}</td>
      <td class="hash-text">{{ cs.source_hash }}</td>
      <td class="hash-text">{{ cs.dest_hash | default(value="—") }}</td>
      <td>{% if cs.mismatch %}<span class="badge badge-fail">MISMATCH</span>{% elif cs.verified %}<span class="badge badge-pass">OK</span>{% else %}<span class="muted">pending</span>{% endif %}</td>
    </tr>
  {%- endfor %}{% endfor %}
  </tbody>
</table>
{%- endif %}
{%- if session.notes %}
<h2>Notes</h2>
<p>{{ session.notes }}</p>
{%- endif %}
<div class="footer">Generated by Holvex v{{ app_version }} on {{ generated_at }}</div>
{% endblock %}
)TPL";

}  // namespace holvex::report
