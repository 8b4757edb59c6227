#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"

#include <charconv>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

http::Request connector_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = kConnectorConnectLimit;
  r.total_timeout = base::deadlines::kWebConnectorCall;
  r.deadline_name = "the web connector deadline";
  r.stall_bytes_per_sec = 1;
  r.stall_time = kConnectorStallLimit;
  // A reply longer than the bound keeps its start (and says so); one broken off fails.
  r.max_body_bytes = kConnectorReplyReadBytes;
  r.answer_broken_body = true;
  r.keep_body_start = true;
  const std::atomic<bool>* cancel = action_cancel_flag();
  const std::atomic<bool>* stop = action_stop_flag();
  if (cancel || stop)
    r.aborted = [cancel, stop] { return (cancel && cancel->load()) || (stop && stop->load()); };
  return r;
}

AppError connector_transport_error(std::string_view cause) {
  // A cancel of the job ends its request: that is the job's end, not the peer's failure.
  if (action_interrupted()) return action_interrupted_error();
  return AppError::Internal("HTTP request failed: {}", cause);
}

Result<ConnectorAnswer> send_connector_request(const http::Request& request) {
  auto sent = http::send(request);
  if (!sent) return fail(connector_transport_error(sent.error()));
  ConnectorAnswer answer;
  answer.status = sent->status;
  // Kept whole up to the bound: only a body that outgrew it is answered with an error beside.
  answer.cut = !sent->body_error.empty() && sent->body.size() == request.max_body_bytes;
  if (!sent->body_error.empty() && !answer.cut) return fail(connector_transport_error(sent->body_error));
  if (!answer.cut) {
    answer.size = sent->body.size();
  } else if (const auto length = sent->find_header("Content-Length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n > sent->body.size()) answer.size = n;
  }
  answer.body = base::utf8_lossy(sent->body);
  return answer;
}

Result<json> read_connector_response(long status, std::string_view body) {
  if (status < 200 || status > 299)
    return fail(AppError::Workflow("HTTP endpoint returned {}: {}", status, http::error_body_text(body)));
  if (is_blank(body)) return json::object();
  // A value nested deeper than the reader takes would crash whatever copies or writes it
  // later (the job's result, the delivery record): it is no answer to keep.
  if (auto deep = base::refuse_deep_json_text(body, AppError::Kind::Workflow); !deep)
    return fail(AppError::Workflow("HTTP endpoint reply could not be read: {}", deep.error().detail()));
  auto value = base::json_value_or_none(body);
  if (!value) return json{{"body", std::string(body)}};
  return std::move(*value);
}

Result<json> read_connector_answer(const ConnectorAnswer& answer) {
  if (answer.cut && answer.status >= 200 && answer.status <= 299)
    return connector_reply_body(answer.body, true, answer.size);
  return read_connector_response(answer.status, answer.body);
}

json connector_reply_body(std::string_view text, bool cut, std::optional<std::uint64_t> size) {
  if (!cut && text.size() <= kConnectorReplyKeptBytes) return json{{"body", std::string(text)}};
  const std::string kept = base::size_limit_text(kConnectorReplyKeptBytes);
  const std::string whole = size ? fmt::format("{} bytes", *size)
                                 : "more than " + base::size_limit_text(kConnectorReplyReadBytes);
  return json{{"body", std::string(base::utf8_prefix(text, kConnectorReplyKeptBytes))},
              {"body_bytes", size ? json(*size) : json(nullptr)},
              {"body_cut", fmt::format("The reply was cut: its first {} of {} are kept", kept, whole)}};
}

json connector_reply_for_result(const json& reply) {
  // Already cut by the read: its body is the reply's first 64 KiB.
  if (reply.is_object() && reply.size() == 3 && reply.contains("body_bytes") && reply.contains("body_cut") &&
      reply.contains("body") && reply["body"].is_string() && reply["body"].get_ref<const std::string&>().size() <= kConnectorReplyKeptBytes)
    return reply;
  // A reply that was no JSON is cut as the text it was.
  if (reply.is_object() && reply.size() == 1 && reply.contains("body") && reply["body"].is_string()) {
    const auto& text = reply["body"].get_ref<const std::string&>();
    return connector_reply_body(text, false, text.size());
  }
  std::string text = to_json_text(reply);
  if (text.size() <= kConnectorReplyKeptBytes) return reply;
  return connector_reply_body(text, true, text.size());
}

std::optional<std::string> connector_reply_text(const json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > kConnectorReplyTextBytes) return std::nullopt;
  return text;
}

Result<json> send_connector_json_request(std::string_view url, const json& body, const std::optional<std::string>& token) {
  http::Request r = connector_request("POST", std::string(url));
  r.headers.emplace_back("Content-Type", "application/json");
  if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
  r.body = to_json_text(body);
  HOLVEX_TRY(const ConnectorAnswer answer, send_connector_request(r));
  return read_connector_answer(answer);
}

}  // namespace holvex::enterprise
