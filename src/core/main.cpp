// holvex: until the desktop window exists the program runs headless, like the harness.
#include <iostream>

#include "core/harness.hpp"
#include "core/log.hpp"

int main() {
  holvex::core::log::console_to_stderr();
  std::cerr << "Holvex " << HOLVEX_VERSION << " (headless): one JSON request per line on standard input.\n";
  return holvex::core::run_harness(std::cin, std::cout);
}
