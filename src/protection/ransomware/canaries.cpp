/*
 * Plants bait files in folders under the user's home, watches for changes and queues a report when
 * a bait file is touched or the velocity tracker fires. run_ransomware_canaries occupies its
 * thread until told to stop: it plants first, then hands the finished table to the watcher's
 * callback. That table is not changed afterwards, so the callback reads it without a lock, while
 * the velocity tracker is shared by the whole process and guarded by its mutex. Reports go to the
 * pending-hit queue in the runtime folder.
 */
#include "protection/ransomware/canaries.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "protection/resident/pending_hits.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/scan_ext/notify.h"
#include "support/env.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/thread_name.h"

namespace velk::ransomware {
namespace fs = std::filesystem;

namespace {

// Mixed into every token so that canary tokens never collide with another
// digest of the same inputs (15 bytes).
constexpr std::string_view kTokenDomain = "velk-canary-v1|";
// The prefix is part of what is hashed, so changing even one byte of it changes every token.
static_assert(kTokenDomain.size() == 15);

constexpr std::array<std::string_view, 19> kRansomExtensions = {
    "encrypted", "locked", "crypted", "crypt", "cry",   "locky", "zepto",  "cerber", "onion", "wncry",
    "wcry",      "aaa",    "abc",     "xyz",   "zzz",   "micro", "dharma", "arena",  "ryuk"};
constexpr std::array<std::string_view, 29> kDocumentExtensions = {
    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "txt", "rtf", "odt", "ods", "odp", "csv", "jpg", "jpeg",
    "png", "gif",  "bmp", "tif",  "tiff", "mp3", "mp4", "mov", "zip", "7z",  "sql", "md",  "json", "xml"};

constexpr std::chrono::milliseconds kStopPoll{500};

bool in_list(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_windows_system_location(const fs::path& p) { return is_under_windows_root(utf8_lossy(p.string())); }

// Queues one ransomware report unless the same path and rule are already
// queued; the notice is shown only for a new entry.
void report(const fs::path& path, std::string_view rule) {
  const fs::path runtime = resident_runtime_dir();
  const std::string text = utf8_lossy(path.string());
  // Path and rule are compared together, so one file can be queued twice: once for the mass change
  // and once as a tripped canary.
  for (const PendingResidentHit& queued : read_pending_hits(runtime))
    if (queued.path == text && queued.rule == rule) return;
  PendingResidentHit hit{text, std::string(rule), std::string(kRansomwareFamily), std::nullopt,
                         rfc3339_exact(platform::clock().wall_now(), false)};
  if (pending_hit_append(runtime, hit).ok()) notify_harmful_found(path);
}

// The auto-respond steps for a behaviour hit; the outcome is not kept.
void contain_ransomware_extension(const fs::path& path) {
  if (is_system_or_forbidden_path(path)) return;
  // A target that can't be classified is treated like one that is not eligible: nothing is
  // contained.
  auto explicit_hit = classify_respond_target(path);
  if (explicit_hit.ok() && explicit_hit.value()) (void)auto_contain(path, kContainLabel);
}

// Writes one canary without following a link in its place: a link (or a
// folder, a device) there is left alone. False when the file cannot be
// written.
enum class Planted { Yes, LeftAlone, Failed };
// A regular file already under the name is replaced, so each start leaves a fresh token. LeftAlone
// is kept apart from Failed because the caller goes on after the first and stops after the second.
Planted write_canary(const fs::path& path, std::string_view content) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(path, kind)) return Planted::Failed;
  if (kind != platform::EntryKind::Missing && kind != platform::EntryKind::Regular) return Planted::LeftAlone;
  // The new file is renamed over the name, which replaces the name itself and
  // never writes through a link that appeared meanwhile.
  return atomic_write(path, content).ok() ? Planted::Yes : Planted::Failed;
}

}  // namespace

fs::path canary_base_folder() {
  // A variable that is set but empty counts as unset; with neither usable, the base is the current
  // folder.
  if (auto v = env_value("USERPROFILE"); v && !v->empty()) return utf8_path(*v);
  if (auto v = env_value("HOME"); v && !v->empty()) return utf8_path(*v);
  return ".";
}

std::string canary_token(const fs::path& path, std::chrono::system_clock::time_point now, std::uint32_t pid) {
  Sha256 h;
  h.update(kTokenDomain);
  h.update(utf8_lossy(path.string()));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time fills the low 8 of 16 bytes, lowest byte first, and the rest stay zero. For n = 258
  // the bytes are 02 01 and then fourteen zeros. Times before the epoch count as 0.
  std::array<std::uint8_t, 16> time_le{};
  const std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  for (int i = 0; i < 8; ++i) time_le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(time_le);
  std::array<std::uint8_t, 4> pid_le{};
  // Fixed byte order again, so the token doesn't depend on the machine: pid 4660 (0x1234) gives 34
  // 12 00 00.
  for (int i = 0; i < 4; ++i) pid_le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(pid >> (8 * i));
  h.update(pid_le);
  const Digest32 d = h.finish();
  return to_hex(d);
}

std::string canary_content(std::string_view folder, std::string_view name, std::string_view token) {
  std::string s = "VELK canary bait \xE2\x80\x94 do not encrypt\nfolder=";
  s += folder;
  s += "\nname=";
  s += name;
  s += "\ntoken_sha256=";
  s += token;
  s += "\nIf this file is modified, renamed, deleted, or truncated, ransomware response fires.\n";
  return s;
}

CanaryTable plant_canaries(const fs::path& base) {
  CanaryTable table;
  const std::uint32_t pid = platform::process_identity().pid();
  for (std::string_view folder : kCanaryFolders) {
    const fs::path dir = base / utf8_path(folder);
    // The first folder or file that fails ends the planting, and the canaries written so far are
    // still returned and watched.
    if (platform::create_directories(dir)) return table;
    for (std::string_view name : kCanaryNames) {
      const fs::path path = dir / utf8_path(name);
      const std::string token = canary_token(path, platform::clock().wall_now(), pid);
      const Planted planted = write_canary(path, canary_content(folder, name, token));
      if (planted == Planted::Failed) return table;
      // Only files written here enter the table, so an entry left alone can't trip the canary
      // rule. The key is the normalised path, and on_canary_folder_event must normalise in the
      // same way to find it.
      if (planted == Planted::Yes)
        table[path.lexically_normal()] = Canary{path, token, std::string(folder)};
    }
  }
  return table;
}

ExtensionClass classify_extension(const fs::path& path) {
  const std::string name = to_lower_ascii(path.filename().string());
  // Tested on the whole name before the document list, so "report.docx.LOCKED" is ransomware. The
  // character before the ending must be a dot: in "unlocked" it is "n", so that name doesn't
  // match. The bare name ".locked" does, although path.extension() would be empty for it.
  for (std::string_view r : kRansomExtensions)
    if (name.size() > r.size() && name.ends_with(r) && name[name.size() - r.size() - 1] == '.')
      return ExtensionClass::RansomwareExtension;
  const std::string ext = path.extension().string();
  // Covers names without an extension and those ending in a lone dot.
  if (ext.size() <= 1 || !is_valid_utf8(ext)) return ExtensionClass::Other;
  if (in_list(to_lower_ascii(std::string_view(ext).substr(1)), kDocumentExtensions)) return ExtensionClass::Document;
  return ExtensionClass::Other;
}

// One state for the whole process, created on first use. Lock its mutex before touching the
// tracker.
VelocityState& velocity_state() {
  static VelocityState state;
  return state;
}

void on_canary_folder_event(const CanaryTable& canaries, const platform::FileWatchItem& item) {
  using platform::FileChange;
  if (item.is_error()) return;
  const FileChange kind = item.event.kind;
  if (kind != FileChange::Create && kind != FileChange::Modify && kind != FileChange::Remove) return;
  for (const fs::path& path : item.event.paths) {
    const ExtensionClass cls = classify_extension(path);
    const bool system_location = is_windows_system_location(path);
    VelocityVerdict verdict;
    {
      // The lock covers only the tracker's update. Containing and reporting below work on files
      // and would hold up other callers if done under it.
      VelocityState& state = velocity_state();
      std::lock_guard lock(state.mutex);
      verdict = record_velocity_change(state.tracker, 0, VelocityEvent{path, platform::clock().monotonic_now(), cls});
    }
    if (verdict.fired) {
      // Containment needs all three conditions, and the preferences are loaded only once the first
      // two hold. The report below is queued whichever way this goes.
      if (cls == ExtensionClass::RansomwareExtension && !system_location &&
          load_resident_prefs().background_auto_quarantine)
        contain_ransomware_extension(path);
      report(path, kMassEncryptionRule);
    }
    // Independent of the velocity verdict: a single change to a planted file is enough.
    if (canaries.contains(path.lexically_normal())) report(path, kCanaryTrippedRule);
  }
}

void run_ransomware_canaries(const std::atomic<bool>& stop) {
  // Only the exact value "1" turns the canaries off; "true" or "0" leaves them on.
  if (env_value(kCanaryDisableVariable) == std::optional<std::string>("1")) return;
  platform::name_this_thread(kCanaryThread);
  const fs::path base = canary_base_folder();
  // Planted before the watcher exists, so that writing the canaries doesn't itself look like an
  // attack. The callback holds its own share of the table, which keeps it alive as long as the
  // callback.
  auto table = std::make_shared<const CanaryTable>(plant_canaries(base));
  auto watcher = platform::file_watch().create(
      [table](const platform::FileWatchItem& item) { on_canary_folder_event(*table, item); });
  if (!watcher.ok()) return;
  for (std::string_view folder : kWatchedCanaryFolders) {
    const fs::path dir = base / utf8_path(folder);
    // Missing folders are skipped, and a folder that can't be watched doesn't keep the others from
    // being watched.
    if (platform::kind(dir, platform::Links::Followed) == platform::EntryKind::Folder) (void)watcher.value()->watch(dir, false);
  }
  while (!stop.load()) std::this_thread::sleep_for(kStopPoll);
  watcher.value()->stop();
}

// Both branches return an error, so a caller can't take the answer for a network that was cut off;
// the flag only selects the wording.
Status network_killswitch_statement(bool privileged, std::uint32_t pid) {
  const std::string id = std::to_string(pid);
  if (!privileged)
    return err("network killswitch honest-absent for pid=" + id +
               ": no CAP_NET_ADMIN / Network Extension / minifilter helper wired");
  return err("killswitch privilege flag set but helper IPC not wired (pid=" + id + ") \xE2\x80\x94 Unavailable");
}

}  // namespace velk::ransomware
