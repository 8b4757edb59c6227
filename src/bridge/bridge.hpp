#pragma once
// The shell side of the command bridge: every call is queued on one command thread, in
// arrival order, so synchronous commands never run on the window's thread.
#include <functional>
#include <memory>

#include "base/runtime.hpp"

namespace holvex::bridge {

class Dispatcher;
struct PendingCall;

class Bridge {
public:
  explicit Bridge(Dispatcher& dispatcher);
  ~Bridge();

  // Names beginning "plugin:" are the shell's own; without a router they are refused.
  using ShellRouter = std::function<void(PendingCall)>;
  void set_shell_router(ShellRouter router);

  // Queues the call; its reply callback runs exactly once, on whichever thread answers.
  void invoke(PendingCall call);

  // Runs the call now on the calling thread (used by the command thread itself).
  void invoke_here(PendingCall call);

  void stop();

private:
  Dispatcher& dispatcher_;
  ShellRouter router_;
  base::SerialExecutor command_thread_;
};

}  // namespace holvex::bridge
