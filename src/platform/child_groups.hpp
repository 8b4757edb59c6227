#pragma once
// The process groups of the children run_process started and has not reaped yet. They are
// ended when the program exits, and, when a file is named, kept in it so that the next start
// can end what a run killed or crashed left behind (before it runs any job again, so no two
// processes write one output).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace holvex::platform {

struct ChildGroup {
  pid_t pgid = 0;                 // the leader's pid
  std::uint64_t start_ticks = 0;  // the leader's start time since boot (/proc/<pid>/stat)
  std::string exe;                // the leader's executable when it was recorded
};

// The start time since boot of a live process, in clock ticks (absent when it is gone).
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// Called by run_process around each child, with the registry's lock held across the spawn
// (`spawn` answers the new pid, or -1): a spawn that races the exit is refused. Answers the
// pid, or -1 when the program is exiting (nothing was started then).
pid_t spawn_registered_child(const std::function<pid_t()>& spawn);
void forget_child(pid_t pgid);

// Whether any process of the group is alive (a zombie is not).
bool group_has_live_members(pid_t pgid);

// Every live child group, in start order.
std::vector<ChildGroup> live_child_groups();

// Keeps the live groups in `file` from now on (rewritten at each change, through a temporary
// file and a rename). An empty path stops that.
void record_child_groups_in(const std::filesystem::path& file);

// Ends every live child group at once (SIGKILL) and refuses later spawns: the exit's step.
// Safe to call more than once.
void end_child_groups();
// Undoes that refusal and stops keeping the file: for a process that goes on after its exit
// handling ran (a test of it).
void reset_child_groups_after_exit();

// Reads a file left by an earlier run and ends each group in it that is still that run's
// (same boot, the leader's start time and executable, or a leaderless group whose members
// all started after it), then waits, at most `wait`, for them to be gone. Nothing is done
// while the run that wrote the file is still alive. Answers the groups ended.
std::vector<pid_t> end_groups_left_by(const std::filesystem::path& file,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace holvex::platform
