// Scan-extension settings ("scan-ext-settings.json"), the exclusion test that
// every content scan applies, the audit log of exclusion changes and the
// search for macro streams in compound documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/compound_file.h"

namespace velk {

enum class ScanSchedule { Off, Daily, Weekly };

struct ScanExtSettings {
  bool scan_archives = true;
  bool scan_scripts_macros = true;
  bool scan_removable = true;
  bool memory_scan = false;
  ScanSchedule schedule = ScanSchedule::Off;
  std::optional<std::uint64_t> last_scan_unix;
  std::vector<std::string> exclusion_paths;
  std::vector<std::string> exclusion_extensions;
};

// VELK_SCAN_EXT_DIR when set (created with its parents; a failure is
// ignored), else the resident runtime folder.
std::filesystem::path scan_ext_dir();
std::filesystem::path scan_ext_settings_path();

// The stored settings; the defaults when the file is missing, unreadable or
// malformed in any way. Never fails.
ScanExtSettings scan_ext_settings_load();
// The settings read from `text`, or nothing when it is not a valid record.
std::optional<ScanExtSettings> parse_scan_ext_settings(std::string_view text);
// Two-space-indented JSON, keys in stored order.
std::string scan_ext_settings_json(const ScanExtSettings& settings);

// True when the stored settings exclude `path` (read afresh on every call).
bool is_scan_excluded(const std::filesystem::path& path);
bool is_scan_excluded(const std::filesystem::path& path, const ScanExtSettings& settings);

// The extension after the last dot of the file name, ASCII lower case;
// empty when there is none or it is not valid UTF-8.
std::string file_extension_lower(const std::filesystem::path& path);

// Lexical clean-up: keeps the root, drops "." and lets ".." remove the
// component before it. Both "/" and "\" separate components; a drive prefix
// ("C:") stays part of the first component.
std::vector<std::string> lexical_components(std::string_view path);

// --- Audit log ----------------------------------------------------------------

// Appends {"ts","action","kind","value","reason"} and a line feed to
// "scan-ext-audit.jsonl" in the scan-extension folder.
Status scan_ext_audit_append(std::string_view action, std::string_view kind, std::string_view value,
                             std::optional<std::string_view> reason);
// The line written for one entry (without the line feed).
std::string scan_ext_audit_line(std::uint64_t ts, std::string_view action, std::string_view kind,
                                std::string_view value, std::optional<std::string_view> reason);

// --- Macro streams --------------------------------------------------------------

// One entry of a compound document, in the reader's depth-first order.
struct CompoundEntry {
  enum class Type { Root, Storage, Stream };
  std::string path;  // storage names joined with "/" from the root
  Type type = Type::Stream;
};

// Yields, one at a time, the path of each stream whose lower-cased path
// contains "vba" or "macro".
class MacroStreamPaths {
 public:
  explicit MacroStreamPaths(const std::vector<CompoundEntry>& entries) : entries_(entries) {}
  std::optional<std::string> next();

 private:
  const std::vector<CompoundEntry>& entries_;
  std::size_t pos_ = 0;
};
std::vector<std::string> macro_stream_paths(const std::vector<CompoundEntry>& entries);

// An opened compound (OLE) document: its entries and the streams' bytes.
class CompoundDocument {
 public:
  // Opens an OLE document held in `bytes`.
  static Result<CompoundDocument> open(std::string bytes);
  const std::vector<CompoundEntry>& entries() const { return entries_; }
  // The bytes of the stream at `path`, at most `max_bytes` of them.
  Result<std::string> read_stream(std::string_view path, std::uint64_t max_bytes) const;

 private:
  std::shared_ptr<const platform::CompoundStorage> storage_;
  std::vector<CompoundEntry> entries_;
};

// A compound (OLE) file read from disk as it is needed: its entries, and
// each stream read in pieces.
class CompoundFile {
 public:
  class Stream {
   public:
    // Up to out.size() bytes; 0 at the end; a failure is a text.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    std::uint64_t size() const { return size_; }

   private:
    friend class CompoundFile;
    std::shared_ptr<platform::CompoundStream> input_;
    std::uint64_t size_ = 0;
    std::uint64_t done_ = 0;
  };

  // A file that is not a compound file (a wrong signature, fewer than 512
  // bytes) is a failure with the reader's text.
  static Result<CompoundFile> open(const std::filesystem::path& path);
  const std::vector<CompoundEntry>& entries() const { return entries_; }
  Result<Stream> open_stream(std::string_view path) const;

 private:
  std::shared_ptr<const platform::CompoundStorage> storage_;
  std::vector<CompoundEntry> entries_;
};

// The compound documents holding a document's macros: the file itself when
// it is an OLE file (.doc, .xls, vbaProject.bin), or every zip member whose
// name ends in "vbaProject.bin" (ignoring case) for an Office Open XML file.
// Each is read up to `max_bytes`.
Result<std::vector<std::string>> macro_containers(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace velk
