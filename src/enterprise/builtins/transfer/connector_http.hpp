#pragma once
// The web calls of the delivery connectors: one request with a fresh client, a connect limit,
// a stall limit and the web connector deadline on the whole exchange (a file upload, which
// may take hours, has the hand-off deadline instead), JSON bodies, bearer tokens, and the
// reading of an answer into a JSON value.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
// The most of a peer's reply read: a longer one is cut there and its start kept, so a reply
// of any length costs no more memory than this.
inline constexpr std::size_t kConnectorReplyReadBytes = std::size_t{16} << 20;
// The most of a peer's reply a result keeps; a longer one is said to be cut, with its size.
inline constexpr std::size_t kConnectorReplyKeptBytes = std::size_t{64} << 10;
// A text of a reply (an id, an address) longer than this is taken as none.
inline constexpr std::size_t kConnectorReplyTextBytes = 4096;

// A peer's answer to a connector request: its status and body (lossy UTF-8), whether the read
// cut the body at kConnectorReplyReadBytes and the size the peer gave it then (its
// Content-Length), or else the size of the whole body.
struct ConnectorAnswer {
  long status = 0;
  std::string body;
  bool cut = false;
  std::optional<std::uint64_t> size;
};

// A request with the connectors' limits; the error of an expired deadline names it.
http::Request connector_request(std::string method, std::string url);

// The Internal error of a call that could not be made or completed.
AppError connector_transport_error(std::string_view cause);

// Sends the request; a failure to connect, send or read the whole body (a cut at the read
// bound aside) is connector_transport_error's.
Result<ConnectorAnswer> send_connector_request(const http::Request& request);

// A status from 200 to 299 gives the body's JSON value (an empty body an empty object, a
// body that is not JSON an object holding it under `body`); any other status fails with
// "HTTP endpoint returned <status>: <body>" (the body's first 4 KiB).
Result<json> read_connector_response(long status, std::string_view body);
// The same for an answer; a 2xx body the read cut is no JSON and answers as
// connector_reply_body does.
Result<json> read_connector_answer(const ConnectorAnswer& answer);

// A reply's body as a result keeps it: {"body": the text} when the text was read whole and is
// no longer than kConnectorReplyKeptBytes, else {"body": its first 64 KiB (whole characters),
// "body_bytes": its size (null when not known), "body_cut": saying so}.
json connector_reply_body(std::string_view text, bool cut, std::optional<std::uint64_t> size);
// A reply's value as a result keeps it: itself when its text fits in kConnectorReplyKeptBytes,
// else connector_reply_body of its text.
json connector_reply_for_result(const json& reply);
// A member of a reply that is a string of at most kConnectorReplyTextBytes bytes.
std::optional<std::string> connector_reply_text(const json& reply, const char* key);

// POSTs the value as compact JSON (keys in byte order) with "Content-Type: application/json"
// and, with a token, "Authorization: Bearer <token>", and reads the answer.
Result<json> send_connector_json_request(std::string_view url, const json& body, const std::optional<std::string>& token);

}  // namespace holvex::enterprise
