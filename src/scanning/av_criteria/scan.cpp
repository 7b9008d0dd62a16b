/*
 * Walks the given roots, judges the files that qualify and hands detections to the response code.
 * full_scan_walk sets up one Walk whose counters, deadline and places serve all the roots, so a
 * limit reached under one root ends the whole scan. For each file live_scan_check first sorts out
 * the program's own files and the stores of removed items, then Walk::judge classifies it and
 * responds. The remaining functions write and recognise the program's launch agent, describe the
 * host, find newly attached drives and check exclusion extensions.
 */
#include "scanning/av_criteria/scan.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include <velk/platform/build_target.h>
#include <velk/platform/clock.h>
#include <velk/platform/process_identity.h>

#include "scanning/av_criteria/respond.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/scan_modes/profiles.h"
#include "scanning/scan_router/scan_router.h"
#include "scanning/self_exclude/self_exclude.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/path_within.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"
#include "velk/removal/confirm.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Serves both the size test and the bounded read, so a file that grows between the two is still
// not read beyond it.
constexpr std::uint64_t kPlistMaxBytes = 8192;

// Whole names are compared, ignoring ASCII case. A drive root has no file name and is therefore
// never skipped here.
bool is_skipped_folder_name(const fs::path& folder) {
  const fs::path name = folder.filename();
  if (name.empty()) return false;
  const std::string lower = to_lower_ascii(name.string());
  return lower == "system volume information" || lower == "$recycle.bin" || lower == "node_modules" ||
         lower == "winsxs";
}

struct Walk {
  FullScanLimits limits;
  // Must stay declared above lookups: members are initialised in declaration order, and lookups
  // reads places.self.
  LiveScanPlaces places = live_scan_places();
  // The scan settings and the program's identity, read once for the walk.
  ScanLookups lookups{scan_ext_settings_load(), places.self};
  std::chrono::steady_clock::time_point deadline;
  FullScanReport report;
  bool no_access = false;

  // Asked before each entry, so with a limit of 20,000 the 20,000th file is still scanned and the
  // next entry stops the walk. If nothing follows that file, capped stays false.
  bool must_stop() {
    if (platform::clock().monotonic_now() >= deadline || report.scanned >= limits.file_limit) {
      report.capped = true;
      return true;
    }
    return false;
  }

  // The counters stop at their highest value; wrapping round to zero would make a huge scan look
  // empty.
  static void add(std::uint64_t& c) {
    if (c != UINT64_MAX) ++c;
  }
  static void add(std::uint32_t& c) {
    if (c != UINT32_MAX) ++c;
  }

  void judge(const fs::path& file) {
    auto cause = classify_respond_detection(file, lookups);
    if (!cause.ok()) {
      std::fprintf(stderr, "%s%s: %s\n", kFullScanLinePrefix, std::string(kNoAccessText).c_str(),
                   file.string().c_str());
      // A file that cannot be judged does not end the walk. It only adds a sentence to the summary
      // at the end.
      no_access = true;
      return;
    }
    if (!cause.value()) return;
    add(report.detections);
    bool quarantined = false;
    // A Windows system file is counted but not handed to the response. For others
    // respond_to_detection classifies the file anew, and quarantined is true only if it left its
    // path. Each detection thus ends either in remediated or in left_in_place.
    if (!is_windows_system_path(file)) quarantined = respond_to_detection(file).quarantined;
    if (quarantined) {
      add(report.remediated);
      // The move may have made a store that did not exist before.
      places = live_scan_places();
    } else {
      const DetectionCause& c = *cause.value();
      report.left_in_place.push_back({file.string(), c.rule, c.family, c.rule_author});
    }
  }

  // False means the whole scan must stop; a folder that is merely passed over returns true, so the
  // next root still gets its turn.
  bool folder(const fs::path& dir, std::uint32_t level) {
    if (must_stop()) return false;
    if (level > limits.depth_limit) return true;
    if (is_skipped_folder_name(dir)) return true;
    // This machine's kernel and device trees (/proc, /sys, /dev, /run) hold
    // nothing to judge and never end ("/proc/self/root" leads back to "/").
    if (scan_modes::is_skipped_folder(dir)) return true;
    // Depth first down to the depth limit; a link is never followed (it is
    // counted as skipped), a folder that cannot be listed is passed over.
    platform::WalkOptions options;
    // Only the starting folder may be a link; the links below it are not followed.
    options.root_link = platform::Links::Followed;
    options.links = platform::Links::NotFollowed;
    options.errors = platform::WalkErrors::Skip;
    // The level test above keeps this unsigned subtraction from wrapping. With a depth limit of 24
    // and level 0 the walk gets 25.
    options.max_depth = std::size_t{limits.depth_limit - level} + 1;
    bool stopped = false;
    (void)platform::FolderWalk(dir, options).run([&](const platform::WalkEntry& e) {
      if (must_stop()) {
        // The result of run is discarded, so this flag is what carries the stop out of the
        // callback.
        stopped = true;
        return platform::WalkStep::Stop;
      }
      const fs::path& entry = e.path;
      if (e.kind == platform::EntryKind::Link) {
        // Links count as skipped but not as seen, so seen need not equal scanned plus skipped.
        add(report.skipped);
        return platform::WalkStep::Continue;
      }
      if (e.kind == platform::EntryKind::Folder) {
        if (is_skipped_folder_name(entry) || scan_modes::is_skipped_folder(entry)) return platform::WalkStep::SkipFolder;
        return platform::WalkStep::Continue;
      }
      add(report.seen);
      std::uintmax_t size = 0;
      // The size is looked at only after file_size has succeeded. Empty files have no content to
      // judge and count as skipped.
      if (e.kind != platform::EntryKind::Regular || platform::file_size(entry, size) || size == 0) {
        add(report.skipped);
        return platform::WalkStep::Continue;
      }
      if (live_scan_check(entry, size, places) == LiveScanVerdict::Skip) {
        add(report.skipped);
        return platform::WalkStep::Continue;
      }
      // Counted before judging, so a file that turns out to be unreadable still uses up part of
      // the file limit.
      add(report.scanned);
      // A one-millisecond pause after every 32nd file gives other work a turn; 20,000 files make
      // 625 pauses.
      if (report.scanned % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      judge(entry);
      return platform::WalkStep::Continue;
    });
    return !stopped;
  }

 private:
  static constexpr std::string_view kNoAccessText = "Couldn't check: no access";
};

bool is_current_executable(const fs::path& program) {
  const fs::path self = platform::process_identity().executable_path();
  if (self.empty()) return false;
  return platform::same_file(program, self);
}

}  // namespace

FullScanReport full_scan_walk(const std::vector<fs::path>& roots, const FullScanLimits& limits) {
  Walk w;
  w.limits = limits;
  // The budget is at least one second: a value of 0 would put the deadline at the start and stop
  // the walk before its first entry.
  w.deadline = platform::clock().monotonic_now() + std::chrono::seconds(std::max<std::uint64_t>(limits.time_budget_secs, 1));
  for (const fs::path& root : roots) {
    if (!w.folder(root, 0)) break;
  }
  FullScanReport& r = w.report;
  r.summary = fmt::format("full scan seen={} scanned={} skipped={} detections={} remediated={} capped={}", r.seen,
                          r.scanned, r.skipped, r.detections, r.remediated, r.capped ? "true" : "false");
  if (w.no_access) r.summary += " Couldn't check: no access.";
  return r;
}

LiveScanPlaces live_scan_places() {
  LiveScanPlaces places;
  places.self = self_identity();
  // The quarantine is every store that holds removed items: the quarantine
  // root, the engine-item vault (which may lie elsewhere) and the removal
  // library's hold folder. Their own copies must never be judged again.
  for (const fs::path& store : {paths::quarantine_root(), paths::av_quarantine_root(), removal::hold_folder()}) {
    // A store without a canonical form is kept as configured. That is why judge refreshes the
    // places after a move, when a new store may have gained one.
    if (!store.empty()) places.stores.push_back(canonical_path(store).value_or(store));
  }
  return places;
}

// Works out the places again on each call, which suits a single file; a walk passes in its own.
LiveScanVerdict live_scan_check(const fs::path& path, std::uint64_t size) {
  return live_scan_check(path, size, live_scan_places());
}

LiveScanVerdict live_scan_check(const fs::path& path, std::uint64_t size, const LiveScanPlaces& places) {
  if (self_binary_match(path)) return LiveScanVerdict::Skip;
  if (self_launch_agent_paths(path)) return LiveScanVerdict::Skip;
  // The file's canonical form serves both the self test and the stores.
  const std::optional<fs::path> canonical = canonical_path(path);
  if (is_self_path(path, canonical, places.self)) return LiveScanVerdict::Skip;
  for (const fs::path& store : places.stores) {
    // Compared in canonical form where there is one, so a path that reaches a store through a link
    // is recognised too.
    if (path_within(canonical.value_or(path), store)) return LiveScanVerdict::Skip;
  }
  std::string header;
  if (auto start = read_file_start(path, 8); start.ok()) header.assign(start->begin(), start->end());
  (void)route_with_header(path.string(), size, header);
  return LiveScanVerdict::Scan;
}

bool is_windows_system_path(const fs::path& path) { return is_under_windows_root(utf8_lossy(path.string())); }

// self_launch_agent_paths compares a whole file with this text, so changing even a blank here
// makes launch agents written earlier unrecognisable.
std::string launch_agent_plist(std::string_view program) {
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += fmt::format("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"{}\">\n", kPlistSystemId);
  t += "<plist version=\"1.0\">\n<dict>\n";
  t += fmt::format("  <key>Label</key><string>{}</string>\n", kLaunchAgentLabel);
  t += "  <key>ProgramArguments</key>\n  <array>\n";
  t += fmt::format("    <string>{}</string>\n", program);
  t += "    <string>--resident</string>\n  </array>\n";
  t += "  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n</dict>\n</plist>\n";
  return t;
}

std::optional<std::string> plist_program_argument(std::string_view text) {
  const std::size_t key = text.find("<key>ProgramArguments</key>");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  // 8 is the length of "<string>", so the value starts right after the tag.
  const std::size_t start = open + 8;
  const std::size_t close = text.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = trim_white_space(text.substr(start, close - start));
  // The explicit length of 3 keeps the NUL in the set; without it the literal would end there and
  // the set would be empty. A value holding markup characters is refused as well.
  if (value.empty() || value.find_first_of(std::string_view("\0<>", 3)) != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

bool self_launch_agent_paths(const fs::path& path) {
  if (path.filename().string() != std::string(kLaunchAgentLabel) + ".plist") return false;
  bool in_agents = false;
  for (const fs::path& part : path.parent_path()) {
    if (equals_ignore_ascii_case(part.string(), "LaunchAgents")) in_agents = true;
  }
  if (!in_agents) return false;
  platform::EntryKind kind = platform::EntryKind::Missing;
  // Links are refused as well as folders, so the file at this path must itself hold the text.
  if (platform::kind(path, platform::Links::NotFollowed, kind) || kind == platform::EntryKind::Missing ||
      kind == platform::EntryKind::Folder || kind == platform::EntryKind::Link) {
    return false;
  }
  std::uintmax_t size = 0;
  if (platform::file_size(path, size) || size < 1 || size > kPlistMaxBytes) return false;
  auto text = read_file_bounded(path, kPlistMaxBytes);
  if (!text || !is_valid_utf8(*text)) return false;
  const auto program = plist_program_argument(*text);
  if (!program || !is_current_executable(utf8_path(*program))) return false;
  // Name, folder and program are not enough: the text is rebuilt for the program found and must
  // match to the byte, so an edited launch agent is scanned like other files.
  return *text == launch_agent_plist(*program);
}

HostDescriptor host_os_descriptor() {
  const posture::AntivirusProducts av = posture::antivirus_products_check();
  HostDescriptor d;
  d.os = std::string(platform::build_target().os);
  d.defender = posture::defender_status_check(av);
  d.observed_at = now_rfc3339(0, false);
  return d;
}

// Drives that went away are not reported. With D: and E: now and D: before, the answer is E:, and
// an empty previous set makes every current root new.
std::vector<fs::path> new_removable_roots(const std::set<fs::path>& current, const std::set<fs::path>& previous) {
  std::vector<fs::path> out;
  for (const fs::path& root : current) {
    if (!previous.contains(root)) out.push_back(root);
  }
  return out;
}

Result<std::string> validate_exclusion_extension(std::string_view submitted) {
  std::string_view t = trim_white_space(submitted);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  const std::string norm = to_lower_ascii(t);
  // After trimming, " .TXT" becomes "txt" and passes, while "tar.gz" fails on its inner dot. The
  // length is counted in bytes, from 1 to 16.
  bool plain = !norm.empty() && norm.size() <= 16 && norm != "*";
  for (char c : norm) plain = plain && is_ascii_alnum(c);
  if (plain) return norm;
  (void)scan_ext_audit_append("reject", "extension", submitted, std::string_view(kBadExclusionExtension));
  return err(kBadExclusionExtension);
}

}  // namespace velk
