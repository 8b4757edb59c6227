// The "_mhl_chain.json" reader of the simple hash lists: the text itself, and the same bytes
// as a folder's chain file read through the bounded reader.
#include <cstdlib>

#include "mhl/simple_chain.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  const auto parsed = mhl::parse_simple_mhl_chain(text);
  const auto folder = fuzz::fresh_dir("chain");
  fuzz::put_file(folder / mhl::kSimpleMhlChainFile, text);
  const auto loaded = mhl::load_simple_mhl_chain(folder);
  if (loaded && parsed && loaded->mhl_files.size() != parsed->mhl_files.size()) std::abort();
  return 0;
}
