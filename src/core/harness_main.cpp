// holvex-harness: the program's services without the window, driven over stdin/stdout.
#include <iostream>

#include "core/harness.hpp"
#include "core/log.hpp"

int main() {
  holvex::core::log::console_to_stderr();
  std::ios::sync_with_stdio(false);
  return holvex::core::run_harness(std::cin, std::cout);
}
