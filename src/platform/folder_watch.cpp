/*
 * Turns inotify events for one folder into handler calls. start() opens the inotify descriptor and
 * an eventfd, adds the folder and only then launches the thread. There run() polls both
 * descriptors and cuts each read into events, which deliver() maps to on_change or on_error.
 * stop() sets a flag, writes the eventfd and joins. The State is shared between the FolderWatch
 * object and the thread, so it outlives whichever ends first.
 */
#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/io.hpp"

namespace holvex::platform {

struct FolderWatch::State {
  std::filesystem::path folder;
  FolderWatchHandlers handlers;
  base::UniqueFd inotify;
  base::UniqueFd wake;  // an eventfd: stop() writes it
  // Set once by stop() and not cleared again, so a stopped watch cannot be restarted.
  std::atomic<bool> stopping{false};
  // Has to be joined or detached before the State is destroyed, since destroying a joinable
  // std::thread ends the program.
  std::thread thread;

  void report_error(std::string_view what) {
    if (handlers.on_error && !stopping.load()) handlers.on_error(what);
  }

  void deliver(const inotify_event& ev) {
    // Overflow events, like those about the folder itself below, carry no name, so they are
    // handled before the `len` test that would drop them.
    if (ev.mask & IN_Q_OVERFLOW) {
      report_error("event queue overflowed: some changes were not reported");
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      report_error("the watched folder " + folder.string() + " was removed or moved");
      return;
    }
    if (ev.len == 0 || !handlers.on_change) return;
    // The kernel pads the name with null bytes up to `len`, so its real end has to be searched
    // for.
    const std::string name(ev.name, ::strnlen(ev.name, ev.len));
    if (name.empty()) return;
    FolderChange c{FolderChangeKind::Modified, folder / name, (ev.mask & IN_ISDIR) != 0};
    if (ev.mask & IN_CREATE) c.kind = FolderChangeKind::Created;
    else if (ev.mask & IN_DELETE) c.kind = FolderChangeKind::Removed;
    else if (ev.mask & IN_MOVED_FROM) c.kind = FolderChangeKind::RenamedFrom;
    else if (ev.mask & IN_MOVED_TO) c.kind = FolderChangeKind::RenamedTo;
    else if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) c.kind = FolderChangeKind::Modified;
    else return;
    if (!stopping.load()) handlers.on_change(c);
  }

  void run() {
    // Large enough for many events with the longest names.
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
    while (!stopping.load()) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        report_error(std::string("poll failed: ") + base::os_error_text(errno));
        return;
      }
      // Checked before the inotify descriptor, so a stop is not held up by waiting events. The
      // eventfd is not read back because the thread ends here.
      if (fds[1].revents != 0 || stopping.load()) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        report_error("the inotify descriptor failed");
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t got = ::read(inotify.get(), buf.data(), buf.size());
      if (got < 0) {
        // The descriptor is non-blocking, so a read with nothing to fetch gives EAGAIN and the
        // loop goes back to poll.
        if (errno == EINTR || errno == EAGAIN) continue;
        report_error(std::string("read failed: ") + base::os_error_text(errno));
        return;
      }
      // Records vary in length: the header is 16 bytes, and the name "a.txt" is padded to 16, so
      // the next event starts at offset 32. Advancing by sizeof alone would read the name as an
      // event.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (off > got) break;
        deliver(*ev);
        // After a stop from within the handler, the events left in the buffer are dropped.
        if (stopping.load()) return;
      }
    }
  }
};

FolderWatch::FolderWatch(std::shared_ptr<State> s) : s_(std::move(s)) {}

std::expected<std::unique_ptr<FolderWatch>, FolderWatchError> FolderWatch::start(const std::filesystem::path& folder,
                                                                                 FolderWatchHandlers handlers) {
  // The folder and handlers must be in place before the thread starts, since it reads them without
  // a lock. Failures up to that point are returned, not sent to on_error.
  auto s = std::make_shared<State>();
  s->folder = folder;
  s->handlers = std::move(handlers);
  s->inotify = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!s->inotify) return std::unexpected(FolderWatchError{FolderWatchError::Stage::Create, base::os_error_text(errno)});
  s->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake) return std::unexpected(FolderWatchError{FolderWatchError::Stage::Create, base::os_error_text(errno)});
  // IN_ONLYDIR makes adding the watch fail when the path is not a folder. IN_CLOSE_WRITE is used
  // without IN_MODIFY, so a file written in many pieces is reported when it is closed, not at each
  // write.
  constexpr std::uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  if (::inotify_add_watch(s->inotify.get(), folder.c_str(), mask) < 0)
    return std::unexpected(FolderWatchError{FolderWatchError::Stage::Watch, base::os_error_text(errno)});
  // The thread holds the state too: stopped from a handler, it finishes on its own.
  s->thread = std::thread([s] { s->run(); });
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(s)));
}

const std::filesystem::path& FolderWatch::folder() const { return s_->folder; }

void FolderWatch::stop() {
  // The exchange lets one call do the shutdown, so the destructor does nothing after an explicit
  // stop().
  if (!s_ || s_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  // The eventfd refuses a write only when its count is full, and then the thread is woken already.
  (void)base::write_all(s_->wake.get(), &one, sizeof one);
  if (s_->thread.joinable()) {
    // A thread cannot join itself. When a handler calls stop(), the thread is detached, and its
    // own reference keeps the State alive until run() returns.
    if (s_->thread.get_id() == std::this_thread::get_id()) s_->thread.detach();
    else s_->thread.join();
  }
}

FolderWatch::~FolderWatch() { stop(); }

}  // namespace holvex::platform
