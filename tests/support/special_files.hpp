#pragma once
// FIFOs, sockets and character devices where a card or a list expects a file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace holvex::test {

enum class SpecialFile { Fifo, Socket, CharDevice };

inline const char* special_file_kind(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo: return "FIFO";
    case SpecialFile::Socket: return "socket";
    case SpecialFile::CharDevice: return "character device";
  }
  return "";
}

// Makes one at `path` (a character device like /dev/zero). False when the system refuses:
// a device node needs the right to make one.
inline bool make_special_file(const std::filesystem::path& path, SpecialFile kind) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case SpecialFile::Fifo: return ::mkfifo(path.c_str(), 0644) == 0;
    case SpecialFile::CharDevice: return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    case SpecialFile::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof addr.sun_path) return false;
      std::memcpy(addr.sun_path, path.c_str(), path.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return ok;
    }
  }
  return false;
}

}  // namespace holvex::test
