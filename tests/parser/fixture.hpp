#pragma once
// Small card trees for the reader tests, written into temporary folders.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {

inline void write_file(const std::filesystem::path& p, const std::string& content = {}) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Writes every (relative path, content) pair below `root`.
inline void write_tree(const std::filesystem::path& root,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) write_file(root / rel, content);
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// Sets PATH for one scope.
class ScopedPath {
public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

private:
  std::optional<std::string> old_;
};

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
