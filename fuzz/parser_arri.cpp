// The ARRI reader: the input is the card's ALE table beside one MXF clip.
#include "parser/arri.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto card = fuzz::fresh_dir("card");
  fuzz::put_file(card / "A001R1AB/A001.ALE", fuzz::as_text(data, size));
  fuzz::put_file(card / "A001R1AB/A001C001_200101_R1AB/A001C001_200101_R1AB.mxf", "xxxx");
  fuzz::put_file(card / "A001R1AB/A001C002.0000001.ari", "ab");
  (void)parser::parse_arri_card(card);
  return 0;
}
