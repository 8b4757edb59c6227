// The RED reader: the input is the RMD sidecar of a clip's first segment.
#include "parser/red.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto card = fuzz::fresh_dir("card");
  const auto clip = card / "A001_0101XY.RDM/A001_C002_0101XY.RDC";
  fuzz::put_file(clip / "A001_C002_0101XY_001.R3D", "a");
  fuzz::put_file(clip / "A001_C002_0101XY_001.RMD", fuzz::as_text(data, size));
  fuzz::put_file(clip / "A001_C002_0101XY_002.R3D", "bb");
  (void)parser::parse_red_card(card);
  return 0;
}
