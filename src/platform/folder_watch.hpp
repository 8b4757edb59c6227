#pragma once
// Watches one folder's own entries (not its subfolders) with inotify on a thread of its own,
// which sleeps in poll() until the kernel or stop() wakes it. Handlers run on that thread,
// one notification after another.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace holvex::platform {

enum class FolderChangeKind : std::uint8_t {
  Created,      // a new entry (file or folder)
  Modified,     // contents written and closed, or attributes changed
  Removed,      // deleted
  RenamedFrom,  // moved out or renamed: the old name
  RenamedTo,    // moved in or renamed: the new name
};

struct FolderChange {
  FolderChangeKind kind;
  std::filesystem::path path;  // the folder joined with the entry's name
  bool is_dir = false;
};

struct FolderWatchHandlers {
  std::function<void(const FolderChange&)> on_change;
  // A fault of the watcher itself (a lost event queue, the folder gone); watching goes on
  // where it still can. May be empty.
  std::function<void(std::string_view description)> on_error;
};

struct FolderWatchError {
  enum class Stage : std::uint8_t { Create, Watch };
  Stage stage;              // making the watcher, or adding the folder to it
  std::string description;  // the system's text
};

class FolderWatch {
public:
  static std::expected<std::unique_ptr<FolderWatch>, FolderWatchError> start(const std::filesystem::path& folder,
                                                                             FolderWatchHandlers handlers);
  // Stops and waits for the thread (unless called from a handler).
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::filesystem::path& folder() const;
  // No handler is called once this returns (from a handler: once that handler returns).
  void stop();

  struct State;

private:
  explicit FolderWatch(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace holvex::platform
