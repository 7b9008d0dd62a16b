/*
 * Reads and writes the scan settings, decides whether a path is excluded, appends audit lines and
 * pulls macro data out of documents. Settings go through a strict parser whose failure turns into
 * defaults on load. Exclusion compares extensions first and then whole path components. The
 * document classes wrap the platform's compound-file reader and keep an entry list taken at
 * opening, while macro_containers returns raw document bytes held in memory.
 */
#include "scanning/scan_ext/scan_ext.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "formats/zip_archive.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/compound_file.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

const char* schedule_word(ScanSchedule s) {
  switch (s) {
    case ScanSchedule::Daily: return "daily";
    case ScanSchedule::Weekly: return "weekly";
    case ScanSchedule::Off: break;
  }
  return "off";
}

// Items are appended as they are checked, so `out` may be partly filled on failure; the parser
// then throws the whole settings object away.
bool read_string_list(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

}  // namespace

fs::path scan_ext_dir() { return paths::scan_ext_folder(); }

fs::path scan_ext_settings_path() { return scan_ext_dir() / "scan-ext-settings.json"; }

// Keys that are absent keep their defaults and unknown keys are ignored, but one known key with a
// wrong type or word rejects the entire text.
std::optional<ScanExtSettings> parse_scan_ext_settings(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  ScanExtSettings s;
  std::set<std::string, std::less<>> seen;
  for (const auto& member : parsed.value().as_object()) {
    const auto& key = member.first;
    const auto& v = member.second;
    // A repeated key is rejected, even an unknown one, rather than letting the last value win.
    if (!seen.insert(key).second) return std::nullopt;
    auto flag = [&](bool& out) {
      if (!v.is_bool()) return false;
      out = v.as_bool();
      return true;
    };
    bool ok = true;
    if (key == "scanArchives") {
      ok = flag(s.scan_archives);
    } else if (key == "scanScriptsMacros") {
      ok = flag(s.scan_scripts_macros);
    } else if (key == "scanRemovable") {
      ok = flag(s.scan_removable);
    } else if (key == "memoryScan") {
      ok = flag(s.memory_scan);
    } else if (key == "schedule") {
      if (!v.is_string()) return std::nullopt;
      const std::string& w = v.as_string();
      if (w == "off") s.schedule = ScanSchedule::Off;
      else if (w == "daily") s.schedule = ScanSchedule::Daily;
      else if (w == "weekly") s.schedule = ScanSchedule::Weekly;
      else return std::nullopt;
    } else if (key == "lastScanUnix") {
      // Null means no scan time is stored. A non-negative signed number is accepted as well, while
      // -1 or a fraction rejects the text.
      if (v.is_null()) s.last_scan_unix.reset();
      else if (v.is_uint()) s.last_scan_unix = v.as_uint();
      else if (v.is_int() && v.as_int() >= 0) s.last_scan_unix = static_cast<std::uint64_t>(v.as_int());
      else return std::nullopt;
    } else if (key == "exclusionPaths") {
      ok = read_string_list(v, s.exclusion_paths);
    } else if (key == "exclusionExtensions") {
      ok = read_string_list(v, s.exclusion_extensions);
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

ScanExtSettings scan_ext_settings_load() {
  // The limit is 16 * 1,048,576 = 16,777,216 bytes.
  auto text = read_file_bounded(scan_ext_settings_path(), 16u << 20);
  if (!text.ok()) return {};
  return parse_scan_ext_settings(text.value()).value_or(ScanExtSettings{});
}

// Key names and schedule words must stay in step with parse_scan_ext_settings, which ignores a key
// it does not know and rejects an unknown schedule word.
std::string scan_ext_settings_json(const ScanExtSettings& s) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("scanArchives").value(s.scan_archives);
  w.key("scanScriptsMacros").value(s.scan_scripts_macros);
  w.key("scanRemovable").value(s.scan_removable);
  w.key("memoryScan").value(s.memory_scan);
  w.key("schedule").value(schedule_word(s.schedule));
  w.key("lastScanUnix");
  if (s.last_scan_unix) w.value(*s.last_scan_unix);
  else w.null();
  w.key("exclusionPaths").begin_array();
  for (const auto& p : s.exclusion_paths) w.value(p);
  w.end_array();
  w.key("exclusionExtensions").begin_array();
  for (const auto& e : s.exclusion_extensions) w.value(e);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string file_extension_lower(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives nothing, while
  // "a.tar.GZ" gives "gz".
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return to_lower_ascii(ext);
}

// For example, "C:\a\..\b/./c" becomes "C:\", "b", "c", and "C:x" becomes "C:", "x".
std::vector<std::string> lexical_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Root: a drive prefix and/or a leading separator stay as the first component.
  std::string root;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    root.assign(path.substr(0, 2));
    i = 2;
  }
  if (i < path.size() && (path[i] == '/' || path[i] == '\\')) {
    root.push_back('\\');
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
  }
  if (!root.empty()) out.push_back(root);
  // Marks where the root ends so that ".." cannot remove it: "/../x" gives "\", "x". In a relative
  // path a surplus ".." is dropped, so "../x" gives just "x".
  const std::size_t fixed = out.size();
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (out.size() > fixed) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    i = j + 1;
  }
  return out;
}

namespace {

std::vector<std::string> normalised_components(std::string_view path) {
  fs::path canonical;
  if (!platform::canonical(utf8_path(path), canonical)) return lexical_components(canonical.string());
  return lexical_components(path);
}

}  // namespace

// Extension entries are compared without a dot, so "iso" matches "disk.ISO" but ".iso" does not.
// Unlike file_extension_lower, a leading dot counts here: ".env" has the extension "env".
bool is_scan_excluded(const fs::path& path, const ScanExtSettings& settings) {
  const std::string name = path.filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    const std::string ext = to_lower_ascii(std::string_view(name).substr(dot + 1));
    if (!ext.empty()) {
      for (const auto& e : settings.exclusion_extensions)
        if (equals_ignore_ascii_case(e, ext)) return true;
    }
  }
  // Returns before the path is normalised, which involves a call to the platform for the canonical
  // path.
  if (settings.exclusion_paths.empty()) return false;
  const auto p = normalised_components(path.string());
  for (const auto& entry : settings.exclusion_paths) {
    const auto e = normalised_components(entry);
    // An entry with no components would be a prefix of every path and exclude everything, so it is
    // passed over.
    if (e.empty() || e.size() > p.size()) continue;
    bool prefix = true;
    // Whole components are compared, case included: "/data/in" covers "/data/in/x" but not
    // "/data/inbox".
    for (std::size_t i = 0; i < e.size() && prefix; ++i) prefix = (e[i] == p[i]);
    if (prefix) return true;
  }
  return false;
}

// Loads and parses the settings for each call; a loop over many files should load them once and
// use the other overload.
bool is_scan_excluded(const fs::path& path) { return is_scan_excluded(path, scan_ext_settings_load()); }

std::string scan_ext_audit_line(std::uint64_t ts, std::string_view action, std::string_view kind,
                                std::string_view value, std::optional<std::string_view> reason) {
  json::Writer w;
  w.begin_object();
  w.key("ts").value(ts);
  w.key("action").value(action);
  w.key("kind").value(kind);
  w.key("value").value(value);
  // A missing reason is written as null, so each line carries the same five keys.
  w.key("reason");
  if (reason) w.value(*reason);
  else w.null();
  w.end_object();
  return w.take();
}

Status scan_ext_audit_append(std::string_view action, std::string_view kind, std::string_view value,
                             std::optional<std::string_view> reason) {
  const fs::path file = scan_ext_dir() / "scan-ext-audit.jsonl";
  if (file.has_parent_path()) {
    if (auto ec = platform::create_directories(file.parent_path())) return err(file.parent_path().string() + ": " + ec.message());
  }
  return append_line(file, scan_ext_audit_line(unix_now_secs(), action, kind, value, reason));
}

// `pos_` moves past an entry before it is tested, so the next call resumes after the last match
// and a finished search keeps returning nothing. The entries are held by reference and must
// outlive this object.
std::optional<std::string> MacroStreamPaths::next() {
  while (pos_ < entries_.size()) {
    const CompoundEntry& e = entries_[pos_++];
    if (e.type != CompoundEntry::Type::Stream) continue;
    const std::string lower = to_lower_ascii(e.path);
    // The whole path is tested, so a stream such as "Macros/VBA/dir" matches through its parent
    // storages. The path is returned in its original case.
    if (lower.find("vba") != std::string::npos || lower.find("macro") != std::string::npos) return e.path;
  }
  return std::nullopt;
}

std::vector<std::string> macro_stream_paths(const std::vector<CompoundEntry>& entries) {
  std::vector<std::string> out;
  MacroStreamPaths it(entries);
  while (auto p = it.next()) out.push_back(std::move(*p));
  return out;
}

// --- Compound documents ---------------------------------------------------------

namespace {

std::vector<CompoundEntry> entries_of(const platform::CompoundStorage& storage) {
  std::vector<CompoundEntry> entries;
  entries.push_back({"", CompoundEntry::Type::Root});
  for (const auto& node : storage.nodes())
    entries.push_back({node.path, node.storage ? CompoundEntry::Type::Storage : CompoundEntry::Type::Stream});
  return entries;
}

// The whole stream, when it holds at most `max_bytes`.
Result<std::string> read_whole(platform::CompoundStream& stream, std::uint64_t max_bytes) {
  // An oversized stream is an error, not a shortened result, and is refused before memory is set
  // aside for it.
  if (stream.size() > max_bytes) return err("stream larger than " + std::to_string(max_bytes) + " bytes");
  std::string out(static_cast<std::size_t>(stream.size()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = stream.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + done, out.size() - done));
    if (!n.ok()) return err(n.error());
    // A stream that ends before its stated size is a failure; otherwise the rest of the buffer
    // would pass as zero bytes. An empty stream skips the loop and gives an empty string.
    if (n.value() == 0) return err("stream could not be read");
    done += n.value();
  }
  return out;
}

}  // namespace

Result<CompoundFile> CompoundFile::open(const fs::path& path) {
  auto storage = platform::compound_files().open_file(path);
  if (!storage.ok()) return err(storage.error());
  CompoundFile out;
  // The entries must be taken before the storage is moved out of the result on the next line.
  out.entries_ = entries_of(*storage.value());
  out.storage_ = std::move(storage.value());
  return out;
}

Result<CompoundFile::Stream> CompoundFile::open_stream(std::string_view path) const {
  auto stream = storage_->open_stream(path);
  if (!stream.ok()) return err(stream.error());
  Stream s;
  // The size is read while the result still holds the stream, since the next line moves it away.
  s.size_ = stream.value()->size();
  s.input_ = std::move(stream.value());
  return s;
}

Result<std::size_t> CompoundFile::Stream::read(std::span<std::uint8_t> out) { return input_->read(out); }

Result<CompoundDocument> CompoundDocument::open(std::string bytes) {
  auto storage = platform::compound_files().open_bytes(std::move(bytes));
  if (!storage.ok()) return err(storage.error());
  CompoundDocument doc;
  doc.entries_ = entries_of(*storage.value());
  doc.storage_ = std::move(storage.value());
  return doc;
}

Result<std::string> CompoundDocument::read_stream(std::string_view path, std::uint64_t max_bytes) const {
  auto stream = storage_->open_stream(path);
  if (!stream.ok()) return err(stream.error());
  return read_whole(*stream.value(), max_bytes);
}

// The leading bytes decide the format, not the file's extension. A file with neither signature
// gives an empty list, not an error.
Result<std::vector<std::string>> macro_containers(const fs::path& path, std::uint64_t max_bytes) {
  auto bytes = read_regular_file_bounded(path, max_bytes, platform::LinkAtPath::Follow);
  if (!bytes.ok()) return err(bytes.error());
  static constexpr unsigned char kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  const std::string& b = bytes.value();
  std::vector<std::string> out;
  if (b.size() >= 8 && std::memcmp(b.data(), kOle, 8) == 0) {
    out.push_back(b);
    return out;
  }
  if (b.size() >= 4 && b.compare(0, 4, "PK\x03\x04") == 0) {
    // The members named ...vbaProject.bin of an Office Open XML file, in
    // the order of their names; one larger than `max_bytes` or unreadable
    // is left out.
    platform::OpenedFile file = platform::open_regular_for_read(path);
    if (!file.ok()) return err(file.error.message());
    auto zip = zip::Archive::open(file.fd.get());
    if (!zip.ok()) return err(zip.error());
    // The map puts the results in name order whatever their order in the archive, and emplace
    // keeps the first of two members with the same name.
    std::map<std::string, std::string> found;
    while (true) {
      auto member = zip.value().next();
      // An error while stepping through the archive fails the whole call, whereas a problem with a
      // single member below only skips that member.
      if (!member.ok()) return err(member.error());
      if (!member.value()) break;
      const zip::Member& m = *member.value();
      const std::string lower = to_lower_ascii(m.name);
      static constexpr std::string_view kName = "vbaproject.bin";
      // The stated size is checked before a buffer of that size is allocated.
      // "word/vbaProject.bin" passes the name test.
      if (m.is_folder() || !lower.ends_with(kName) || m.record.uncompressed > max_bytes) continue;
      auto source = zip.value().open_member(m);
      if (!source.ok()) continue;
      std::string data(static_cast<std::size_t>(m.record.uncompressed), '\0');
      auto got = formats::read_full(*source.value(), std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
      // A member that yields fewer bytes than it states is dropped, so no zero-padded data is
      // returned.
      if (!got.ok() || got.value() != data.size()) continue;
      found.emplace(m.name, std::move(data));
    }
    for (auto& [name, data] : found) out.push_back(std::move(data));
  }
  return out;
}

}  // namespace velk
