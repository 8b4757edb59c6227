// What the delivery adapters read from outside: the transfer and BXF requests of an action's
// payload, the BXF settings, a bridge command's output (the external job id), a web
// service's answer (JSON, the BXF id) and a MASV create answer's upload entries.
#include "base/json_reader.hpp"
#include "enterprise/builtins/transfer/bxf_message.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "enterprise/builtins/transfer/kit.hpp"
#include "enterprise/builtins/transfer/masv.hpp"
#include "enterprise/builtins/transfer/request.hpp"
#include "hostile_replies.hpp"
#include "scratch.hpp"

namespace {

void feed(std::string_view text) {
  using namespace holvex;
  const auto half = text.size() / 2;
  (void)enterprise::extract_external_job_id(text.substr(0, half), text.substr(half));
  (void)enterprise::command_diagnostics("archive.lto", 0, text, text);
  (void)enterprise::find_bxf_external_id(text);
  if (auto answer = enterprise::read_connector_response(200, text)) {
    (void)enterprise::match_masv_upload_urls(*answer, {"/card/A001C003.mov", "/card/A001C004.mov"});
    (void)enterprise::parse_transfer_job_request(*answer);
    if (auto bxf = base::read_json_value<enterprise::BxfDispatchRequest>(*answer, {AppError::Kind::Workflow, true}))
      (void)enterprise::build_bxf_message(*bxf, {});
    (void)base::read_json_value<enterprise::BxfProfileSettings>(*answer, {AppError::Kind::Workflow});
    (void)to_json_text(enterprise::connector_reply_for_result(*answer));
  }
  enterprise::ConnectorAnswer cut{200, std::string(text), true, std::nullopt};
  if (auto answer = enterprise::read_connector_answer(cut)) (void)to_json_text(enterprise::connector_reply_for_result(*answer));
}

}  // namespace

HOLVEX_FUZZ_REPLY_READER(feed, with_hostile_json_replies)
