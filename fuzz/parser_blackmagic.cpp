// The Blackmagic reader: the input is a .braw clip's JSON sidecar.
#include "parser/blackmagic.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto card = fuzz::fresh_dir("card");
  fuzz::put_file(card / "A001_C001.braw", "raw");
  fuzz::put_file(card / "A001_C001.sidecar", fuzz::as_text(data, size));
  (void)parser::parse_blackmagic_card(card);
  return 0;
}
