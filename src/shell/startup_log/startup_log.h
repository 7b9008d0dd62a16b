#pragma once
// Start-up log: a small per-user text file (<LocalAppData>/VELK/logs/startup.log)
// in which every process of the program records how it started and what went
// wrong before a window could show anything. Every operation is best-effort:
// nothing here throws or reports an error to the caller.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/startup_log/panic.h"

namespace velk {

// Size at which the log is rotated when a process starts (0x80000).
inline constexpr std::uint64_t kStartupLogRotateBytes = 524'288;
// Rotated files that remain after pruning.
inline constexpr std::size_t kStartupLogKeepRotated = 5;

// <LocalAppData>/VELK/logs/startup.log, resolved afresh on every call; nothing
// is created. nullopt when the per-user local data folder is unknown.
std::optional<std::filesystem::path> startup_log_path();

// Replaces the process-wide stored path (filled once at process start).
void startup_log_store_path(std::optional<std::filesystem::path> path);

// Appends "[<local time %Y-%m-%dT%H:%M:%S%.3f%z>] " + message + "\n" with one
// O_APPEND write. Safe from any thread and any process, also from a panic
// handler. The folder is never created here; when the file cannot be opened
// the line is dropped.
void startup_log_write(std::string_view message);

// Run once per process before its first line: creates the log's folder, and
// when the log has reached kStartupLogRotateBytes renames it to
// "startup-%Y%m%d%H%M%S.log" (local time) and prunes the rotated files of that
// pattern down to the newest kStartupLogKeepRotated.
void rotate_startup_log(const std::filesystem::path& log_path);

// True for "<stem>-" + 14 ASCII digits + ".log", the names rotation produces.
bool is_rotated_log_name(std::string_view file_name, std::string_view stem);

// The line startup_log_write appends for `message` at the current time.
std::string startup_log_line(std::string_view message);

// The log of another program of the product, beside startup.log:
// <LocalAppData>/VELK/logs/<file_name>. nullopt as startup_log_path.
std::optional<std::filesystem::path> startup_log_path_named(std::string_view file_name);

// The argument list as the first log line shows it:
// ["a", "b\\c", "tab\there"], each argument escaped.
std::string format_argument_list(const std::vector<std::string>& args);

// "startup begin version=… exe=… args=[…]" for the whole argument list
// (program name first); a program adds what it has to say after it.
std::string startup_begin_text(const std::vector<std::string>& args);

// Writes "PANIC at <location>: <message>" to the start-up log and runs
// `previous`.
void log_panic_hook(const PanicReport& report, const PanicHook& previous);

// The start of the log, once per process: stores `path` as the log's path,
// installs log_panic_hook (keeping the previous hook inside it), routes fatal
// errors to it, rotates the log (when there is a path) and writes the line
// `first_line` makes. False, and nothing done, when the log was begun before.
bool startup_log_begin(std::optional<std::filesystem::path> path, const std::function<std::string()>& first_line);

}  // namespace velk
