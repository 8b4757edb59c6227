/*
 * Moves each invoked call to the command thread, then picks the shell router or the dispatcher by
 * its name, replying with a failure when neither can take it.
 */
#include "bridge/bridge.hpp"

#include "bridge/dispatch.hpp"

#include <fmt/format.h>

namespace holvex::bridge {

Bridge::Bridge(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

// Queued calls use `this`, so the thread is stopped before the members go.
Bridge::~Bridge() { stop(); }

void Bridge::set_shell_router(ShellRouter router) { router_ = std::move(router); }

void Bridge::invoke(PendingCall call) {
  auto shared = std::make_shared<PendingCall>(std::move(call));
  command_thread_.post([this, shared] { invoke_here(std::move(*shared)); });
}

void Bridge::invoke_here(PendingCall call) {
  if (call.name.starts_with("plugin:")) {
    if (router_) {
      router_(std::move(call));
    } else {
      call.reply(Reply::failure(fmt::format("Command {} not allowed by ACL", call.name)));
    }
    return;
  }
  // Passed without a move, so the reply is still usable for an unknown name.
  if (!dispatcher_.dispatch(call)) {
    call.reply(Reply::failure(fmt::format("Command {} not found", call.name)));
  }
}

void Bridge::stop() { command_thread_.stop(); }

}  // namespace holvex::bridge
