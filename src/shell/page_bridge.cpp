/*
 * Carries calls, replies and events between the page and native code. The injected script posts
 * each call as JSON text with an id, parse_bridge_message checks that text, and reply_script
 * builds the JavaScript that settles the promise waiting under the same id. Events go one way, by
 * name, to whichever handlers are registered at that moment.
 */
#include "shell/page_bridge.hpp"

#include <fmt/format.h>

#include "base/json_reader.hpp"

namespace holvex::shell {

namespace {

// The early return matters because the property is not configurable: defining it twice would
// throw. A call is put in `pending` before it is posted, so its reply finds it; a reply for an
// unknown id is ignored. Each listen wraps its handler in a new entry, so one function registered
// twice runs twice and is removed separately. emit walks a copy, letting handlers unlisten while
// it runs.
constexpr std::string_view kInitScript = R"JS((() => {
  if (window.__HOLVEX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.holvex;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) { reject("The native bridge is not available in this page"); return; }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject("Command arguments are not JSON: " + (e && e.message ? e.message : String(e)));
        return;
      }
      pending.set(id, { resolve, reject });
      channel.postMessage(text);
    });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler };
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
    };
  }
  function reply(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__HOLVEX__", {
    value: Object.freeze({ invoke, listen, __reply: reply, __event: emit }),
    writable: false,
    configurable: false,
  });
})();)JS";

}  // namespace

std::string_view bridge_init_script() { return kInitScript; }

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = base::parse_json_text(text, AppError::Kind::Internal);
  if (!parsed || !parsed->value.is_object()) return fail(AppError::Internal("Bridge message is not a JSON object"));
  json& msg = parsed->value;
  auto id = msg.find("id");
  // The id must be a non-negative integer; -1, 1.5 and "1" are refused.
  if (id == msg.end() || !id->is_number_unsigned()) return fail(AppError::Internal("Bridge message has no call id"));
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return fail(AppError::Internal("Bridge message has no command name"));
  BridgeMessage m;
  m.id = id->get<std::uint64_t>();
  m.cmd = cmd->get<std::string>();
  // Without "args" the default empty object stays; a value of any JSON type is passed on
  // unchecked.
  if (auto args = msg.find("args"); args != msg.end()) m.args = std::move(*args);
  return m;
}

// Malformed reply text still rejects the call, whatever reply.ok says, so its promise doesn't stay
// pending. The leading && makes the script do nothing in a page that lacks the bridge object.
std::string reply_script(std::uint64_t id, const bridge::Reply& reply) {
  // JSON text is also a JavaScript expression; anything else must not reach the page as code.
  if (!json::accept(reply.json_text))
    return fmt::format("window.__HOLVEX__&&window.__HOLVEX__.__reply({},false,\"Internal error: malformed reply\");", id);
  // Id 7, ok, with {"n":1} ends in __reply(7,true,{"n":1}).
  return fmt::format("window.__HOLVEX__&&window.__HOLVEX__.__reply({},{},{});", id, reply.ok ? "true" : "false",
                     reply.json_text);
}

std::optional<std::string> event_script(std::string_view name, std::string_view payload_json) {
  if (!json::accept(payload_json)) return std::nullopt;
  // The name is written as a JSON string, so quotes in it cannot end the literal.
  return fmt::format("window.__HOLVEX__&&window.__HOLVEX__.__event({},{});", to_json_text(json(std::string(name))),
                     payload_json);
}

}  // namespace holvex::shell
