#pragma once
// The headless harness: one JSON request per line in, one JSON line per reply and per event out.
#include <iosfwd>

namespace holvex::app {

// Reads requests from `in` until end of input, then runs the exit handling. Returns the exit code.
int run_harness(std::istream& in, std::ostream& out);

}  // namespace holvex::app
