// The .cube 3D LUT parser, and the same bytes imported from a file through the bounded reader
// the import uses: both must agree.
#include <cstdlib>

#include "lut/mod.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  const auto parsed = lut::parse_cube_lut(text);
  const auto file = fuzz::fresh_dir("lut") / "look.cube";
  fuzz::put_file(file, text);
  const auto loaded = lut::load_cube_file(file);
  // Under the file bound the file adds only the UTF-8 check to what the parser decides.
  if (size <= lut::kMaxLutFileBytes && loaded && !parsed) std::abort();
  if (loaded && parsed && loaded->size != parsed->size) std::abort();
  return 0;
}
