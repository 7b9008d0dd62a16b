/*
 * Turns event kinds into words and back, takes the base name and lower-case extension out of a
 * path, and builds file events. The path helpers chain: classification asks for the extension,
 * which asks for the base name, and one of the two builders picks its event kind from the
 * resulting class. No mutable state is kept, so calls need no order.
 */
#include "velk/behavior/event.h"

#include <array>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::behavior {
namespace {

// Position is the mapping: the word at index i belongs to the enumerator with value i, so
// reordering one side alone breaks both conversions.
constexpr std::array<std::string_view, kEventKindCount> kKindWords = {
    "process_start", "process_exit", "image_load",  "remote_thread",  "process_memory_write", "apc_queue",
    "file_write",    "file_rename",  "file_delete", "registry_write", "network_connect",      "handle_open"};

constexpr std::array<std::string_view, 19> kRansomExtensions = {
    "encrypted", "locked", "crypted", "crypt", "cry",   "locky", "zepto",  "cerber", "onion", "wncry",
    "wcry",      "aaa",    "abc",     "xyz",   "zzz",   "micro", "dharma", "arena",  "ryuk"};

constexpr std::array<std::string_view, 29> kDocumentExtensions = {
    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "txt", "rtf", "odt", "ods", "odp", "csv", "jpg", "jpeg",
    "png", "gif",  "bmp", "tif",  "tiff", "mp3", "mp4", "mov", "zip", "7z",  "sql", "md",  "json", "xml"};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view kind_word(EventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindWords.size() ? kKindWords[i] : std::string_view{};
}

std::optional<EventKind> kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

// The result is a view into path and lives no longer than it. Trailing separators go first, so
// "a/b/" gives "b", and a path of separators alone gives "".
std::string_view file_basename(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  const std::string_view trimmed = path.substr(0, end);
  const std::size_t sep = trimmed.find_last_of("/\\");
  return sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
}

std::string file_extension_lower(std::string_view path) {
  const std::string_view name = file_basename(path);
  // The last dot decides: "a.tar.gz" gives "gz", ".ssh" gives "ssh", and "name." gives an empty
  // extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return to_lower_ascii(name.substr(dot + 1));
}

std::string_view classify_file_extension(std::string_view path) {
  const std::string ext = file_extension_lower(path);
  if (holds(kRansomExtensions, ext)) return "ransom_extension";
  if (holds(kDocumentExtensions, ext)) return "document";
  return "other";
}

BehaviorEvent file_change_event(std::string_view path, bool renamed, std::uint64_t ts_ms) {
  BehaviorEvent e;
  // Classified from the full path, before the cut below can remove the extension.
  const bool ransom = classify_file_extension(path) == "ransom_extension";
  // A ransom extension counts as a rename even when renamed is false: a plain write to "a.locked"
  // becomes FileRename.
  e.kind = renamed || ransom ? EventKind::FileRename : EventKind::FileWrite;
  e.path = std::string(cut_at_char_boundary(path, kEventPathMaxBytes));
  e.ts_ms = ts_ms;
  e.platform = kPlatformWindows;
  return e;
}

BehaviorEvent decoy_file_event(std::string_view path, bool renamed, std::uint64_t ts_ms) {
  BehaviorEvent e;
  e.kind = renamed ? EventKind::FileRename : EventKind::FileWrite;
  // Kept at full length, because is_target in fanout.cpp compares whole paths for equality.
  e.path = std::string(path);
  e.ts_ms = ts_ms;
  e.platform = kPlatformWindows;
  return e;
}

}  // namespace velk::behavior
