#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace holvex::test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Close-on-exec: a child another thread starts meanwhile must not hold the file open for
  // writing (a script written here could then not be run: "Text file busy").
  // A file that cannot be written is left as it is, as the stream this replaced did.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) write_file(root / rel, content);
}

void write_file_atomically(const fs::path& p, std::string_view content) {
  const fs::path tmp = p.string() + ".tmp";
  write_file(tmp, content);
  fs::rename(tmp, p);
}

std::string read_file(const fs::path& p) {
  // In blocks: a character at a time is slow in the sanitizer build.
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace holvex::test
