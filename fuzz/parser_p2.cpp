// The Panasonic P2 reader: the input is one clip's CONTENTS/CLIP metadata, a second clip
// sharing nothing with it.
#include "parser/p2.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto card = fuzz::fresh_dir("card");
  fuzz::put_file(card / "CONTENTS/CLIP/0001AB.XML", fuzz::as_text(data, size));
  fuzz::put_file(card / "CONTENTS/VIDEO/0001AB.MXF", "1");
  fuzz::put_file(card / "CONTENTS/CLIP/0002CD.XML", fuzz::as_text(data, size));
  fuzz::put_file(card / "CONTENTS/VIDEO/0002CD.MXF", "22");
  (void)parser::parse_p2_card(card);
  return 0;
}
