/*
 * Gives each named source its own spdlog logger over one shared list of sinks: a console and, once
 * init() has been given a folder, a log file limited in size. The shared state sits behind one
 * mutex, which guards the sink list, the file path and the levels held per source. Loggers may be
 * asked for before init(), since the console sink is built on first need and the file is handed
 * later to the loggers already registered. The choice of standard error counts only until that
 * console sink exists.
 */
#include "base/log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace holvex::base::log {

namespace {

// A file sink that keeps each file under its size limit by rotation: the full file becomes
// "<name>.1" (the one kept before it goes), and a new file starts. The start-up and crash
// lines of a long run therefore survive in the older file instead of being emptied away.
class CappedFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  CappedFileSink(std::filesystem::path path, std::size_t max_bytes) : path_(std::move(path)), max_(max_bytes) {
    open();
    if (written_ > max_) rotate();
  }
  ~CappedFileSink() override {
    if (file_) std::fclose(file_);
  }
  CappedFileSink(const CappedFileSink&) = delete;
  CappedFileSink& operator=(const CappedFileSink&) = delete;

protected:
  // Rotates before a line that would pass the limit, so a line is never split between files. With
  // a limit of 40000 and 39950 bytes written, an 80-byte line would make 40030 and so opens the
  // new file. A line longer than the limit still goes whole into an empty file. The base class
  // holds its mutex around this call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!file_) return;
    if (written_ > 0 && written_ + buf.size() > max_) rotate();
    // Rotation reopens the file and may fail, leaving no handle.
    if (!file_) return;
    std::fwrite(buf.data(), 1, buf.size(), file_);
    written_ += buf.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

private:
  void open() {
    file_ = std::fopen(path_.c_str(), "ab");
    written_ = 0;
    if (file_) {
      // In append mode the position before the first write need not be the end, so ftell would not
      // give the existing size without this seek.
      std::fseek(file_, 0, SEEK_END);
      written_ = static_cast<std::size_t>(std::ftell(file_));
    }
  }
  void rotate() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::filesystem::path older = path_;
    older += ".1";
    std::error_code ec;
    std::filesystem::rename(path_, older, ec);
    if (ec) std::filesystem::remove(path_, ec);  // never grow past the limit
    open();
  }
  std::filesystem::path path_;
  std::size_t max_;
  std::FILE* file_ = nullptr;
  std::size_t written_ = 0;
};

struct State {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::filesystem::path file;
  bool initialised = false;
  bool use_stderr = false;
  // Kept for sources that have no logger yet; logger() looks here when it creates one.
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels;
};

State& state() {
  static State s;
  return s;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ [%n] [%^%l%$] %v";

void ensure_console(State& s) {
  if (s.initialised) return;
  if (s.use_stderr) s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  else s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  s.initialised = true;
}

}  // namespace

void console_to_stderr() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.use_stderr = true;
}

void init(const std::filesystem::path& log_dir) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  ensure_console(s);
  // The first folder given wins: a later call with another one keeps the file in use.
  if (!log_dir.empty() && s.file.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    s.file = log_dir / "holvex.log";
    s.sinks.push_back(make_file_sink(s.file, kMaxLogFileBytes));
    // Existing loggers pick up the file too.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = s.sinks; });
  }
  for (auto& sink : s.sinks)
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  spdlog::flush_every(std::chrono::seconds(1));
}

std::shared_ptr<spdlog::logger> logger(std::string_view source) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::string name(source);
  // The mutex is held from this lookup to register_logger, which throws on a name already
  // registered, so two threads asking for a new source cannot both create it.
  if (auto l = spdlog::get(name)) return l;
  ensure_console(s);
  auto l = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  auto lvl = s.levels.find(name);
  l->set_level(lvl == s.levels.end() ? spdlog::level::info : lvl->second);
  // Info and above reach the file at once; lower levels wait for the periodic flush started in
  // init().
  l->flush_on(spdlog::level::info);
  for (auto& sink : l->sinks())
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  spdlog::register_logger(l);
  return l;
}

void set_source_level(std::string_view source, spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.levels[std::string(source)] = level;
  if (auto l = spdlog::get(std::string(source))) l->set_level(level);
}

spdlog::sink_ptr make_file_sink(const std::filesystem::path& path, std::size_t max_bytes) {
  return std::make_shared<CappedFileSink>(path, max_bytes);
}

std::filesystem::path log_file() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.file;
}

}  // namespace holvex::base::log
