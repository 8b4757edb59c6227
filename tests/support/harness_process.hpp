#pragma once
// Drives build/holvex-harness as a child process: requests in, reply and event lines out.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/folders.hpp"

namespace holvex::test {

class HarnessProcess {
public:
  // Starts the harness with HOLVEX_DATA_DIR = data_dir and the extra environment.
  // `wrapper` is prepended to the command line (e.g. {"setpriv", "--reuid", "65534", ...}).
  explicit HarnessProcess(const std::filesystem::path& data_dir,
                          std::map<std::string, std::string> env = {},
                          std::vector<std::string> wrapper = {});
  ~HarnessProcess();

  // Sends a command and waits for its reply line (events seen meanwhile are kept).
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The reply's value exactly as the harness wrote it (key order kept): the text after
  // "ok": or "err":.
  std::string call_text(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends any request object (an "id" is added) and waits for its reply line.
  nlohmann::json request(nlohmann::json req, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends a command with "no_wait" (the harness goes on to the next request at once) and
  // answers its id; `reply_to` waits for that reply later.
  long send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json reply_to(long id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends one line as it is (no id added) and waits for the reply to a line the harness could
  // not read (its id null).
  nlohmann::json request_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Calls the command again and again until `done` holds for its reply: a wait on a state
  // instead of a fixed pause. False when the time is up.
  bool call_until(const std::string& cmd, const nlohmann::json& args,
                  const std::function<bool(const nlohmann::json& reply)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The payload of the next event of that name (one seen earlier counts), or nothing.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every event line seen so far, in order.
  const std::vector<nlohmann::json>& events() const { return events_; }

  // Closes standard input and waits for the exit code.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Closes standard input and waits until the harness has exited on its own: its main thread
  // has ended (the kernel may still hold a thread of it inside a file system that does not
  // answer, and the exit code with it). False when the time is up first; reap it with
  // wait_exit.
  bool quit_within(std::chrono::milliseconds timeout);
  // Waits for the exit code with standard input left open (after a signal, say); -1, with the
  // harness killed, when the time is up first.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill_hard();  // SIGKILL, then reap
  // Stops the harness (SIGSTOP) again and again, each time until `holds` has looked at what
  // it left (on disk, say), and leaves it stopped once `holds` is true: a kill that follows
  // lands exactly in that state, however fast the harness runs. False, with the harness
  // running, when it exited or the time was up first.
  bool stop_when(const std::function<bool()>& holds, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  pid_t pid() const { return pid_; }
  // What the harness wrote on standard error (logs), after finish() or kill_hard().
  std::string stderr_text() const { return stderr_text_; }

private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  void drain_stderr();
  // Reads event lines and standard error until `deadline`, so the child never blocks on a
  // full pipe.
  void pump(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_buf_;
  std::string stderr_text_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> event_taken_;
  std::deque<nlohmann::json> replies_;
  // Replies that came while another reply was awaited, by id.
  std::map<long, std::pair<nlohmann::json, std::string>> early_replies_;
  long write_request(nlohmann::json req);
  // Writes one line to the harness; throws, saying how it ended, when its input is closed.
  void write_line(const std::string& line);
  long next_id_ = 1;
  std::string last_line_;
  int exit_code_ = -1;
};

// A reply line's value: {"ok": v} -> v; {"err": s} -> throws nothing, see is_err().
inline bool is_ok(const nlohmann::json& reply) { return reply.contains("ok"); }
inline std::string err_of(const nlohmann::json& reply) {
  return reply.contains("err") && reply["err"].is_string() ? reply["err"].get<std::string>() : std::string();
}

}  // namespace holvex::test
