#pragma once
// A folder standing in for a camera card, listed as a fixture volume (HOLVEX_VOLUMES_FILE),
// with a data folder for the harness and destination folders beside it, all in one
// temporary folder. Built in steps:
//
//   CardFixture f;                                 // an empty Sony XDCAM card "A001", listed
//   f.clip("C0001.MXF", std::string(1000, 'x'));   // or f.clips(3, 1000)
//   const auto dest = f.destination("ssd1");
//   HarnessProcess h(f.data, f.env());
//   ... start_drive_watcher, wait for "card-identified", then wait_for_card(h, id)
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace holvex::test {

class HarnessProcess;

class CardFixture {
public:
  // The card's volume entry: label "A001", serial "1A2B3C4D", exFAT, 64 GiB with 1 GiB free.
  CardFixture();

  // Writes one file into the card's clip folder (XDROOT/Clip) and records it in `files`.
  CardFixture& clip(const std::string& name, const std::string& content);
  // `count` clip files of `size` bytes: C1000.MXF, C1001.MXF, ... filled with 'a', 'b', ...
  CardFixture& clips(int count, std::size_t size);
  // A folder beside the card (made when missing), e.g. a destination drive.
  std::filesystem::path destination(const std::string& name) const;

  // Lists the card in the volumes file, or lists nothing (the card "leaves"). The file is
  // replaced atomically: the watcher never reads half of it.
  void list(bool listed);

  // The harness environment pointing the volume list at the fixture file.
  std::map<std::string, std::string> env() const;
  // Whether the harness made its database in `data`.
  bool has_database() const;

  TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  const std::filesystem::path card = dir.path() / "A001";
  const std::filesystem::path volumes = dir.path() / "volumes.json";
  std::vector<std::string> files;  // relative paths written on the card, in order
};

// Polls get_cards until the card with this id is listed: the watcher stores its record just
// after "card-identified". False when the time is up.
bool wait_for_card(HarnessProcess& h, const std::string& card_id,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace holvex::test
