#pragma once
// ARRI cards: MXF clips and ARRIRAW frame sequences joined with the camera's ALE tables.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

struct ArriMxf {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
};
struct ArriSequence {
  std::string name;
  std::filesystem::path first_frame_path;
  std::uint64_t total_size = 0;
  std::uint32_t frame_count = 0;
};
using ArriMedia = std::variant<ArriMxf, ArriSequence>;

using AleRow = std::map<std::string, std::string>;
struct AleTable {
  std::vector<AleRow> rows;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
};

// The ALE files in `folder`: each table's camera facts, and of its rows the last one of each
// clip named in `clip_names`, with only the columns a clip takes.
void read_ale_tables(const std::filesystem::path& folder, const std::set<std::string>& clip_names,
                     std::vector<AleTable>& out);
void collect_arri_media(const std::filesystem::path& folder, std::vector<ArriMedia>& out);
Result<model::CardParseResult> parse_arri_card(const std::filesystem::path& root);

}  // namespace holvex::parser
