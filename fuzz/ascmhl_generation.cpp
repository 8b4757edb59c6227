// The ASC MHL generation reader and writer: the input is the destination's earlier
// generation (listed in its chain with its true C4 id), read back while the next one is
// written for a copied file.
#include <chrono>

#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_generation.hpp"
#include "mhl/ascmhl_history.hpp"
#include "mhl/c4.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  const auto dest = fuzz::fresh_dir("dest");
  const auto history = dest / mhl::kAscMhlFolder;
  const std::string first = "0001_A001_2024-05-01_120322Z.mhl";
  fuzz::put_file(history / first, text);
  fuzz::put_file(history / mhl::kAscMhlChainFile, mhl::render_ascmhl_chain({{1, first, mhl::c4_id(text)}}));
  fuzz::put_file(dest / "Clips/A001C001.mov", "abc");
  const std::vector<mhl::AscMhlFile> files = {
      {"Clips/A001C001.mov",
       {{base::HashAlgorithm::Md5, "900150983cd24fb0d6963f7d28e17f72"},
        {base::HashAlgorithm::Xxh128, "06b05ab6733a618578af5f94892f3950"}},
       3,
       std::nullopt}};
  const mhl::AscMhlCreator creator{"0.2.1", "DIT", std::nullopt, "FP1", std::nullopt};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714564000));
  (void)mhl::ascmhl_history_has_card(dest, "FP1");
  (void)mhl::write_ascmhl_generation(dest, files, "transfer", creator, now);
  return 0;
}
