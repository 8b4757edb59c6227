#pragma once
// SIGTERM and SIGINT as a request to quit: their handler only writes the signal's number to a
// pipe, and the program's loop reads it there and runs its ordinary exit handling.
#include <optional>

#include "base/error.hpp"

namespace holvex::platform {

// Installs the handlers (once per process; later calls answer the same pipe) and answers the
// pipe's read end, non-blocking and closed on exec. Children get the default handlers back
// at exec.
Result<int> stop_signal_fd();

// The number of a signal that came and was not taken yet, without waiting.
std::optional<int> take_stop_signal(int fd);

}  // namespace holvex::platform
