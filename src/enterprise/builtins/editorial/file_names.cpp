/*
 * Finds a name suffix that is free for a whole set of files, by looking alone or by creating the
 * files. The claim takes its candidate from the search, then creates the set file by file; a name
 * taken in between sends it back to search again.
 */
#include "enterprise/builtins/editorial/file_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/utf8.hpp"

namespace holvex::enterprise::editorial {

std::string free_suffix(const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names) {
  for (unsigned n = 1;; ++n) {
    std::string suffix;
    if (n > 1) suffix.append("_").append(std::to_string(n));
    bool taken = false;
    for (const auto& p : names(suffix))
      if (base::path_exists_no_follow(p)) {
        taken = true;
        break;
      }
    if (!taken) return suffix;
  }
}

Result<std::string> claim_free_suffix(
    const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names) {
  for (;;) {
    const std::string suffix = free_suffix(names);
    std::vector<std::filesystem::path> made;
    const auto release = [&] {
      for (const auto& m : made) ::unlink(m.c_str());
    };
    bool taken = false;
    for (const auto& p : names(suffix)) {
      // O_EXCL makes the check and the creation one step, so of two exports trying the same name
      // just one succeeds.
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        // Saved before release(), whose unlink calls may change errno.
        const int err = errno;
        release();
        if (err == EEXIST) {
          taken = true;  // made meanwhile by another export: the next suffix
          break;
        }
        return fail(AppError::Workflow("Failed to create editorial export file {}: {}", base::path_to_utf8_lossy(p),
                                       base::os_error_text(err)));
      }
      ::close(fd);
      // Listed after its own open succeeded, so release() removes no file that another export
      // made.
      made.push_back(p);
    }
    if (!taken) return suffix;
  }
}

}  // namespace holvex::enterprise::editorial
