#pragma once
// Small card trees for the reader tests, written into temporary folders with the test kit.
#include <filesystem>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

inline const model::ClipInfo* find_clip(const std::vector<model::ClipInfo>& clips, const std::string& name) {
  for (const auto& c : clips)
    if (c.name == name) return &c;
  return nullptr;
}

inline std::vector<std::string> clip_names(const std::vector<model::ClipInfo>& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c.name);
  return out;
}

}  // namespace holvex::test
