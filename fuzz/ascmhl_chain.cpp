// The ASC MHL chain reader and the history checks built on it: the input is the chain file
// of a destination that holds one generation.
#include <chrono>

#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "scratch.hpp"

// Puts the input in place as the chain file beside one fixed generation, reads it, and passes the
// entries through the history checks, the lookup of earlier hashes, the reading of each listed
// generation and the chain writer. The results are dropped, so an input fails only by crashing or
// tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto dest = fuzz::fresh_dir("dest");
  const auto history = dest / mhl::kAscMhlFolder;
  fuzz::put_file(history / mhl::kAscMhlChainFile, fuzz::as_text(data, size));
  fuzz::put_file(history / "0001_A001_2024-05-01_120322Z.mhl",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">"
                 "<creatorinfo><comment>holvex-card:FP1 | card A001</comment></creatorinfo><hashes><hash>"
                 "<path size=\"3\">a.mov</path><md5 action=\"original\">900150983cd24fb0d6963f7d28e17f72</md5>"
                 "</hash></hashes></hashlist>\n");
  // Gives a chain entry whose path climbs out of the history folder a real file to reach.
  fuzz::put_file(dest / "outside.txt", "not a generation");
  const auto reading = mhl::read_ascmhl_chain_checked(history);
  (void)mhl::check_ascmhl_history(history, reading);
  (void)mhl::previous_hashes(history, reading.entries);
  (void)mhl::highest_generation_on_disk(history);
  (void)mhl::ascmhl_history_has_card(dest, "FP1");
  for (const auto& e : reading.entries) (void)mhl::read_listed_generation(history, e);
  (void)mhl::render_ascmhl_chain(reading.entries);
  return 0;
}
