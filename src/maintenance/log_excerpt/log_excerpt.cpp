#include "maintenance/log_excerpt/log_excerpt.h"

#include <filesystem>
#include <system_error>

#include "velk/platform/folder_walk.h"
#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kExcerptLimit = 524'288;
constexpr std::size_t kLines = 60;

std::string could_not_read(std::string_view why) { return "Could not read: " + std::string(why); }

// The resolved path as text the guard can read: on Windows the system
// answers the long form "\\?\C:\...", whose prefix is dropped (a resolved
// "\\?\UNC\..." keeps its "\\" and is refused).
std::string resolved_text(const fs::path& resolved) {
  std::string text = path_utf8(resolved);
  if (text.starts_with("\\\\?\\") && !starts_with_ignore_ascii_case(text.substr(4), "UNC\\")) text.erase(0, 4);
  return text;
}

}  // namespace

std::vector<LogPreset> log_presets() {
  return {
      {"Errors / warnings", ""},
      {"Application Error", "Application Error"},
      {"Windows Update", "WindowsUpdateClient"},
      {"Defender", "Microsoft-Windows-Windows Defender"},
      {"Disk", "disk"},
  };
}

bool in_crash_report_words(std::string_view path) {
  std::string norm = to_lower_full(path);
  for (char& c : norm) {
    if (c == '/') c = '\\';
  }
  if (norm.starts_with("\\\\")) return false;
  if (norm.find("..") != std::string::npos) return false;
  for (std::string_view folder : {"\\wer\\", "\\crashdumps\\", "\\windows error reporting\\"}) {
    if (norm.find(folder) != std::string::npos) return true;
  }
  return false;
}

std::string first_lines(std::string_view text) {
  std::string out;
  std::size_t taken = 0;
  std::size_t start = 0;
  while (taken < kLines && start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (last && line.empty() && taken > 0) break;  // a final line feed ends the text, it opens no line
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (taken > 0) out += '\n';
    out += line;
    ++taken;
    if (last) break;
    start = end + 1;
  }
  return out;
}

PanicExcerpt logs_panic_excerpt(std::string_view path) {
  const fs::path p = utf8_path(path);
  std::string name = path_utf8(p.filename());
  PanicExcerpt r{name.empty() ? std::string(path) : name, std::string(path), ""};
  // 1.-2. By its words, then again with every link resolved, so that a link
  // in a crash folder leads nowhere else.
  if (!in_crash_report_words(path)) {
    r.excerpt = std::string(kOutsideCrashFolders);
    return r;
  }
  // 3. Metadata.
  platform::EntryKind kind = platform::EntryKind::Missing;
  const std::error_code ec = platform::kind(p, platform::Links::Followed, kind);
  if (ec || kind == platform::EntryKind::Missing) {
    r.excerpt = could_not_read((ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message());
    return r;
  }
  fs::path resolved;
  if (auto e = platform::canonical_path(p, resolved)) {
    r.excerpt = could_not_read(e.message());
    return r;
  }
  if (!in_crash_report_words(resolved_text(resolved))) {
    r.excerpt = std::string(kOutsideCrashFolders);
    return r;
  }
  const bool minidump_name = to_lower_ascii(r.name).ends_with(".dmp");
  if (kind == platform::EntryKind::Folder) {
    // A folder has no text to show; it answers as its read would.
    platform::FileInfo info;
    const std::uint64_t size = platform::stat_path(resolved, info) ? 0 : info.size;
    if (size == 0) r.excerpt = "File empty.";
    else if (minidump_name && size <= kExcerptLimit)
      r.excerpt = "Binary minidump (" + r.name + ") \xE2\x80\x94 open in WinDbg / Visual Studio. VELK does not parse dump stacks.";
    else r.excerpt = could_not_read(std::make_error_code(std::errc::is_a_directory).message());
    return r;
  }
  // 4.-7. At most one byte past the limit of a regular file, whatever its
  // metadata said.
  auto bytes = read_regular_file_start(resolved, kExcerptLimit + 1);
  if (!bytes) {
    r.excerpt = could_not_read(bytes.error() == std::errc::invalid_argument ? std::string(kNotARegularFile)
                                                                           : bytes.error().message());
    return r;
  }
  std::string text;
  if (bytes->size() > kExcerptLimit) {
    text = utf8_lossy(std::string_view(*bytes).substr(0, kExcerptLimit));
  } else if (bytes->empty()) {
    r.excerpt = "File empty.";
    return r;
  } else if (minidump_name) {
    r.excerpt = "Binary minidump (" + r.name + ") \xE2\x80\x94 open in WinDbg / Visual Studio. VELK does not parse dump stacks.";
    return r;
  } else if (!is_valid_utf8(*bytes)) {
    r.excerpt = could_not_read("stream did not contain valid UTF-8");
    return r;
  } else {
    text = std::move(*bytes);
  }
  // 8. The first lines.
  std::string lines = first_lines(text);
  r.excerpt = lines.empty() ? "File empty or unreadable." : std::move(lines);
  return r;
}

}  // namespace velk::maintenance
