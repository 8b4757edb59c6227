#pragma once
// One process logger: standard output and a size-capped file, lines
// "time [source] [level] message". Each source is a named spdlog logger sharing the sinks.
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace holvex::base::log {

inline constexpr std::size_t kMaxLogFileBytes = 40000;

// Sends console lines to standard error instead of standard output (the harness keeps
// standard output for its replies). Call before anything logs.
void console_to_stderr();
// Sets up the console sink and, when `log_dir` is not empty, the log file in it.
void init(const std::filesystem::path& log_dir);
// The logger for a source such as "holvex_lib::db::migrations" (created on first use).
std::shared_ptr<spdlog::logger> logger(std::string_view source);
// Holds a source at a level other than Info (applies to loggers made before and after).
void set_source_level(std::string_view source, spdlog::level::level_enum level);
// The log file in use, empty when there is none.
std::filesystem::path log_file();

// The log file's sink: at `max_bytes` the file becomes "<path>.1" (one kept) and a new one
// starts. init() uses it with kMaxLogFileBytes.
spdlog::sink_ptr make_file_sink(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace holvex::base::log
