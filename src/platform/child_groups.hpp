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

#include "base/error.hpp"

namespace holvex::platform {

struct ChildGroup {
  pid_t pgid = 0;                 // the leader's pid
  std::uint64_t start_ticks = 0;  // the leader's start time since boot (/proc/<pid>/stat)
  std::string exe;                // the leader's program (empty until it runs it)
};

// The start time since boot of a live process, in clock ticks (absent when it is gone).
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// Called by run_process for each child, with the registry's lock held throughout: `spawn`
// starts the child in a group of its own, held at its gate before its program, and answers
// its pid; once the child is in the file, `release` lets it run its program. A child whose
// parent dies before the release never runs its program, so none runs unrecorded. Answers
// the pid; a Cancelled error when the program is exiting (nothing was started then), an IO
// error when the child could not be recorded (it was ended unreleased, and reaped).
Result<pid_t> spawn_registered_child(const std::function<Result<pid_t>()>& spawn, const std::function<void()>& release);
// Once the child runs its program: its executable joins the record.
void note_child_program(pid_t pgid);
void forget_child(pid_t pgid);

// The steps of a spawn a test can stop a process at (to kill it there): the child started and
// not yet recorded, or recorded and not yet released.
enum class SpawnStep { Started, Recorded };
// For tests only: called on the spawning thread at each step. Null: none.
void set_spawn_step_hook(void (*hook)(SpawnStep step, pid_t pid));

// Whether any process of the group is alive (a zombie is not).
bool group_has_live_members(pid_t pgid);

// Every child group running its program, in start order.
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
