// holvex-harness: the program's services without the window, driven over stdin/stdout.
#include <iostream>

#include "app/harness.hpp"
#include "base/log.hpp"

int main() {
  holvex::base::log::console_to_stderr();
  std::ios::sync_with_stdio(false);
  return holvex::app::run_harness(std::cin, std::cout);
}
