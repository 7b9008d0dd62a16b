// The behaviour event: one observation of one process doing one thing, as the
// rule engine, the decoy fan-out and the mosk engine read it, with its twelve
// kinds and the small path functions the producers and the engines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::behavior {

// The byte stored in an event's `kind`.
enum class EventKind : std::uint8_t {
  ProcessStart = 0,
  ProcessExit = 1,
  ImageLoad = 2,
  RemoteThread = 3,
  ProcessMemoryWrite = 4,
  ApcQueue = 5,
  FileWrite = 6,
  FileRename = 7,
  FileDelete = 8,
  RegistryWrite = 9,
  NetworkConnect = 10,
  HandleOpen = 11,
};

inline constexpr std::size_t kEventKindCount = 12;

// "process_start", ..., "handle_open"; the empty text for a byte outside the
// twelve codes.
std::string_view kind_word(EventKind kind);
// The kind of an exact (case-sensitive) kind word.
std::optional<EventKind> kind_from_word(std::string_view word);

// The platform byte of an event produced on Windows.
inline constexpr std::uint8_t kPlatformWindows = 1;

// A text the producer does not know is empty, a number 0.
struct BehaviorEvent {
  EventKind kind = EventKind::ProcessStart;
  std::uint64_t ts_ms = 0;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string image;
  std::string parent_image;
  std::string cmdline;
  bool is_signed = false;  // `signed`
  std::string signer;
  std::uint32_t target_pid = 0;
  std::string target_image;
  std::string path;
  std::string access;
  std::string registry_key;
  std::string registry_value;
  std::string protocol;
  std::uint16_t remote_port = 0;
  std::string operation;
  std::optional<double> entropy;
  std::uint8_t platform = 0;
};

// The event acts on another process: `target_pid` is set and is not `pid`.
inline bool is_cross_process(const BehaviorEvent& e) { return e.target_pid != 0 && e.target_pid != e.pid; }

// The last component of a path, after trailing "/" and "\" are removed; the
// case is kept. A text of separators only gives the empty text.
std::string_view file_basename(std::string_view path);
// The part of file_basename after its last ".", ASCII lower-cased; empty when
// the name has no "." or ends with one (".bashrc" gives "bashrc").
std::string file_extension_lower(std::string_view path);
// "ransom_extension", "document" or "other".
std::string_view classify_file_extension(std::string_view path);

// The longest event path the watcher passes on, in bytes.
inline constexpr std::size_t kEventPathMaxBytes = 1024;

// The event the realtime watcher builds for one changed file (created,
// modified or renamed): `file_rename` for a rename or a ransom extension,
// else `file_write`; the path cut to kEventPathMaxBytes at a character
// boundary; platform Windows; everything else empty.
BehaviorEvent file_change_event(std::string_view path, bool renamed, std::uint64_t ts_ms);
// The extra event the watcher offers the decoy fan-out for the same file
// while the decoy layer is active: the kind from the rename alone and the
// path whole.
BehaviorEvent decoy_file_event(std::string_view path, bool renamed, std::uint64_t ts_ms);

}  // namespace velk::behavior
