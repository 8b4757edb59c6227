// The Canon XF reader: the input is a clip folder's XML metadata. (The EOS layout reads
// its media through ffprobe, which is not fuzzed here.)
#include "parser/canon.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto card = fuzz::fresh_dir("card");
  const auto clip = card / "CONTENTS/CLIPS001/A001C001_240501AB";
  fuzz::put_file(clip / "A001C001_240501AB.MXF", "12345");
  fuzz::put_file(clip / "A001C001_240501ABM01.XML", fuzz::as_text(data, size));
  (void)parser::parse_canon_card(card);
  return 0;
}
