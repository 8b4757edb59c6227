#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"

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

Result<json> send_connector_json_request(std::string_view url, const json& body, const std::optional<std::string>& token) {
  http::Request r = connector_request("POST", std::string(url));
  r.headers.emplace_back("Content-Type", "application/json");
  if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
  r.body = to_json_text(body);
  auto answer = http::send(r);
  if (!answer) return fail(connector_transport_error(answer.error()));
  return read_connector_response(answer->status, base::utf8_lossy(answer->body));
}

}  // namespace holvex::enterprise
