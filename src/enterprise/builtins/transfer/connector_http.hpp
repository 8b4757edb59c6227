#pragma once
// The web calls of the delivery connectors: one request with a fresh client, a connect limit,
// a stall limit and the web connector deadline on the whole exchange (a file upload, which
// may take hours, has the hand-off deadline instead), JSON bodies, bearer tokens, and the
// reading of an answer into a JSON value.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::http {
struct Request;
}  // namespace holvex::http

namespace holvex::enterprise {

inline constexpr std::chrono::seconds kConnectorConnectLimit{30};
inline constexpr std::chrono::seconds kConnectorStallLimit{120};

// A request with the connectors' limits; the error of an expired deadline names it.
http::Request connector_request(std::string method, std::string url);

// The Internal error of a call that could not be made or completed.
AppError connector_transport_error(std::string_view cause);

// A status from 200 to 299 gives the body's JSON value (an empty body an empty object, a
// body that is not JSON an object holding it under `body`); any other status fails with
// "HTTP endpoint returned <status>: <body>" (the body's first 4 KiB).
Result<json> read_connector_response(long status, std::string_view body);

// POSTs the value as compact JSON (keys in byte order) with "Content-Type: application/json"
// and, with a token, "Authorization: Bearer <token>", and reads the answer.
Result<json> send_connector_json_request(std::string_view url, const json& body, const std::optional<std::string>& token);

}  // namespace holvex::enterprise
