// The .cube 3D LUT parser.
#include "lut/mod.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::lut::parse_cube_lut(holvex::fuzz::as_text(data, size));
  return 0;
}
