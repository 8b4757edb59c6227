#pragma once
// The page's side of the command bridge: the script injected into the front end, the
// messages it posts and the scripts that carry replies and events back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/dispatch.hpp"

namespace holvex::shell {

// Defines window.__HOLVEX__ = {invoke(cmd, args) -> Promise, listen(event, fn) -> unlisten}.
std::string_view bridge_init_script();

// One call posted by the page: {"id": N, "cmd": "...", "args": {...}}.
struct BridgeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  json args = json::object();
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Settles call `id` in the page.
std::string reply_script(std::uint64_t id, const bridge::Reply& reply);
// Hands an event to the page's current listeners; nothing when the payload is not JSON.
std::optional<std::string> event_script(std::string_view name, std::string_view payload_json);

}  // namespace holvex::shell
