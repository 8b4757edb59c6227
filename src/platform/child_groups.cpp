#include "platform/child_groups.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/bounded_read.hpp"

namespace holvex::platform {

namespace fs = std::filesystem;

namespace {

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  std::uint64_t start_ticks = 0;
};

// The first line of a small system file, or nothing.
std::optional<std::string> first_line(const fs::path& path) {
  auto text = base::read_bounded(path, {64 * 1024, base::LinkPolicy::Follow});
  if (!text) return std::nullopt;
  return text->substr(0, text->find('\n'));
}

std::optional<ProcStat> read_stat(pid_t pid) {
  auto line = first_line("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  const std::string& text = *line;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string s; fields >> s && f.size() < 20;) f.push_back(s);
  if (f.size() < 20) return std::nullopt;
  ProcStat st;
  st.state = f[0].empty() ? '?' : f[0][0];
  try {
    st.pgrp = static_cast<pid_t>(std::stol(f[2]));
    st.start_ticks = std::stoull(f[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

std::string boot_id() { return first_line("/proc/sys/kernel/random/boot_id").value_or(""); }

// Live members of a process group (zombies write nothing and are left out).
std::vector<std::pair<pid_t, ProcStat>> group_members(pid_t pgid) {
  std::vector<std::pair<pid_t, ProcStat>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    auto st = read_stat(static_cast<pid_t>(pid));
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') out.emplace_back(static_cast<pid_t>(pid), *st);
  }
  ::closedir(d);
  return out;
}

struct Entry {
  ChildGroup group;
  bool started = false;  // running its program (released and past its exec)
};

struct Registry {
  std::mutex mu;
  std::vector<Entry> groups;
  fs::path file;
  bool exiting = false;
  std::uint64_t own_start = 0;
  std::string boot;

  // Under mu. Answers why the file could not be written, or nothing.
  std::optional<std::string> write_file() {
    if (file.empty()) return std::nullopt;
    const fs::path tmp = file.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      if (!out) return std::error_code(errno, std::generic_category()).message();
      out << "holvex-child-groups 1\n";
      out << "owner " << ::getpid() << ' ' << own_start << '\n';
      out << "boot " << boot << '\n';
      // A child not yet running its program has no executable of its own yet: its line
      // names none, and the next start checks its start time alone.
      for (const auto& e : groups)
        out << "group " << e.group.pgid << ' ' << e.group.start_ticks << ' ' << e.group.exe << '\n';
      out.flush();
      if (!out) return std::string("the write failed");
    }
    // A rename is enough: a crash of this process leaves what the kernel holds, and a power
    // cut takes the children with it.
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
};

std::atomic<void (*)(SpawnStep, pid_t)> g_step_hook{nullptr};

void step(SpawnStep s, pid_t pid) {
  if (auto hook = g_step_hook.load()) hook(s, pid);
}

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: worker threads may spawn until the end
  return *r;
}

// The leader still alive with its recorded start time and executable; or no leader and
// every member started after it (a group id stays taken while any member lives, so such
// members can only be the recorded leader's).
bool still_ours(const ChildGroup& g, const std::vector<std::pair<pid_t, ProcStat>>& members) {
  if (members.empty()) return false;
  for (const auto& [pid, st] : members) {
    if (pid == g.pgid) return st.start_ticks == g.start_ticks && (g.exe.empty() || exe_of(pid) == g.exe);
  }
  return std::all_of(members.begin(), members.end(),
                     [&](const auto& m) { return m.second.start_ticks >= g.start_ticks; });
}

}  // namespace

bool group_has_live_members(pid_t pgid) { return !group_members(pgid).empty(); }

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  auto st = read_stat(pid);
  if (!st) return std::nullopt;
  return st->start_ticks;
}

Result<pid_t> spawn_registered_child(const std::function<Result<pid_t>()>& spawn, const std::function<void()>& release) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.exiting) return fail(AppError::Cancelled("Holvex is exiting"));
  HOLVEX_TRY(const pid_t pid, spawn());
  step(SpawnStep::Started, pid);
  Entry e;
  e.group.pgid = pid;
  e.group.start_ticks = process_start_ticks(pid).value_or(0);
  r.groups.push_back(std::move(e));
  if (auto why = r.write_file()) {
    // Unreleased, it has run nothing: it is ended and reaped here.
    r.groups.pop_back();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(AppError::Io("Cannot record the child process in {}: {}", r.file.string(), *why));
  }
  step(SpawnStep::Recorded, pid);
  release();
  return pid;
}

void note_child_program(pid_t pgid) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& e : r.groups) {
    if (e.group.pgid != pgid) continue;
    e.started = true;
    e.group.exe = exe_of(pgid);
    // Without it the line still holds (checked by its start time alone).
    if (!e.group.exe.empty()) (void)r.write_file();
  }
}

void set_spawn_step_hook(void (*hook)(SpawnStep, pid_t)) { g_step_hook.store(hook); }

void forget_child(pid_t pgid) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto before = r.groups.size();
  std::erase_if(r.groups, [&](const Entry& e) { return e.group.pgid == pgid; });
  // A line left behind costs nothing: the next start checks the group is still ours.
  if (r.groups.size() != before) (void)r.write_file();
}

std::vector<ChildGroup> live_child_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<ChildGroup> out;
  for (const auto& e : r.groups)
    if (e.started) out.push_back(e.group);
  return out;
}

void record_child_groups_in(const fs::path& file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.file = file;
  r.own_start = process_start_ticks(::getpid()).value_or(0);
  r.boot = boot_id();
  (void)r.write_file();
}

void end_child_groups() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.exiting = true;
  // The leaders are reaped by their run_process only after this, so no id here is reused yet.
  for (const auto& e : r.groups) ::kill(-e.group.pgid, SIGKILL);
}

void reset_child_groups_after_exit() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.exiting = false;
  r.file.clear();
}

std::vector<pid_t> end_groups_left_by(const fs::path& file, std::chrono::milliseconds wait) {
  std::vector<pid_t> ended;
  // The file is ours, but a damaged one must not make the start slow or large.
  auto text = base::read_bounded(file, {16 * base::kMiB});
  if (!text) return ended;
  std::istringstream in(std::move(*text));
  std::string line;
  if (!std::getline(in, line) || line != "holvex-child-groups 1") return ended;
  pid_t owner = 0;
  std::uint64_t owner_start = 0;
  std::string boot;
  std::vector<ChildGroup> groups;
  // At most a bounded number of lines is read: the file is ours, but a damaged one must not
  // make the start slow.
  for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "owner") {
      words >> owner >> owner_start;
    } else if (tag == "boot") {
      words >> boot;
    } else if (tag == "group") {
      ChildGroup g;
      if (!(words >> g.pgid >> g.start_ticks) || g.pgid <= 1) continue;
      std::getline(words >> std::ws, g.exe);
      groups.push_back(std::move(g));
    }
  }
  if (boot.empty() || boot != boot_id()) return ended;  // a reboot ended them all
  if (owner > 0 && owner != ::getpid() && process_start_ticks(owner) == owner_start) return ended;  // still running
  std::vector<ChildGroup> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& e : r.groups) live.push_back(e.group);
  }
  for (const auto& g : groups) {
    if (g.pgid == ::getpgrp()) continue;
    // A child this very process runs now (the file was this process's before a restart in
    // place) is not left over.
    if (std::any_of(live.begin(), live.end(),
                    [&](const ChildGroup& l) { return l.pgid == g.pgid && l.start_ticks == g.start_ticks; }))
      continue;
    if (!still_ours(g, group_members(g.pgid))) continue;
    if (::kill(-g.pgid, SIGKILL) == 0 || errno != ESRCH) ended.push_back(g.pgid);
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (pid_t pgid : ended) {
    while (!group_members(pgid).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ended;
}

}  // namespace holvex::platform
