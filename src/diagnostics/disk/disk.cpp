/*
 * Gathers the disk page's data and runs the disk repairs. The inventory has two routes, chosen by
 * whether the platform lists any storage volume: one turns those volumes into rows and counts
 * folders in this process, the other turns the JSON answers of two PowerShell scripts into the
 * same row types. Both routes share the placeholder rows and the breakdown filter, so callers see
 * one shape. The repair workers stand apart: where a drive is needed they first reduce the mount
 * point to a letter, then wait for the system tools and return success, message, output and
 * command text. No state is kept between calls.
 */
#include "diagnostics/disk/disk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "shell/process_runner/program_runner.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/paths.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::diagnostics {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kDash = "\xE2\x80\x94";  // "—"

// The pointer leads into `object` and is valid only as long as that value lives. Null covers a
// non-object, a missing key and a member that is not a string.
const std::string* text_of(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The fallback stands in for a missing or non-string member only; an empty string that is present
// is returned as it is.
std::string text_or(const Value& object, std::string_view key, std::string_view fallback) {
  const std::string* t = text_of(object, key);
  return t != nullptr ? *t : std::string(fallback);
}

// A row that carries a message in place of a volume. The sizes stay 0 and readOnly stays false, so
// read_only_notes passes over it.
DiskVolume placeholder(std::string identifier, std::string name, std::string detail) {
  DiskVolume v;
  v.identifier = std::move(identifier);
  v.mountPoint = std::string(kDash);
  v.name = std::move(name);
  v.format = std::string(kDash);
  v.smartStatus = "Unavailable";
  v.smartDetail = std::move(detail);
  return v;
}

// The drive letter of a Get-Volume row as UTF-8 text, when usable.
std::optional<std::string> letter_of(const Value& row) {
  if (!row.is_object()) return std::nullopt;
  const Value* d = row.find("DriveLetter");
  if (d == nullptr) return std::nullopt;
  // The letter can come as text or as a character code, and both forms end as the same UTF-8 text.
  if (d->is_string()) {
    if (d->as_string().empty()) return std::nullopt;
    return d->as_string();
  }
  if (d->is_uint()) {
    const std::uint64_t c = d->as_uint();
    // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form. A code
    // such as 67 passes and becomes "C".
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    std::string out;
    append_utf8(out, static_cast<char32_t>(c));
    return out;
  }
  return std::nullopt;
}

// The counter value's compact JSON, or the dash when the key is absent.
std::string counter_text(const Value& row, std::string_view key) {
  // The row must be an object. Callers ensure this, since a counter row is only collected after a
  // DeviceId was found in it.
  const Value* v = row.find(key);
  // Encoding keeps the JSON form: the number 3 prints as 3, the string "3" keeps its quotes, and a
  // member that is present but null prints as null, not as the dash.
  return v == nullptr ? std::string(kDash) : json::encode(*v);
}

struct HealthSummary {
  std::string status;
  std::string detail;
};

// The disks are not matched to the volume: each volume's detail lists all physical disks of the
// answer. The counter pointers lead into `out`, which must outlive the call.
HealthSummary physical_summary(const Value& out, const std::vector<std::pair<std::string, const Value*>>& counters,
                               const std::string& volume_health, const std::string& letter) {
  const Value* disks = out.find("PhysicalDisks");
  if (disks == nullptr || !disks->is_array() || disks->as_array().empty()) {
    // Without disk objects the volume's own health becomes the status; with them it appears only
    // in the detail text.
    const std::string status = volume_health.empty() ? "Unavailable" : volume_health;
    return {status, "Volume HealthStatus=" + status + " for " + letter + ":. No PhysicalDisk objects returned."};
  }
  HealthSummary s{"Healthy", {}};
  std::vector<std::string> texts;
  for (const Value& d : disks->as_array()) {
    const std::string name = text_or(d, "FriendlyName", "disk");
    const std::string id = text_or(d, "DeviceId", "?");
    const std::string health = text_or(d, "HealthStatus", "Unknown");
    const std::string media = text_or(d, "MediaType", "?");
    const std::string bus = text_or(d, "BusType", "?");
    // The status only gets worse. A warning replaces Healthy alone, so disks reported as Unhealthy
    // and then Warning still give Unhealthy.
    if (equals_ignore_ascii_case(health, "warning") && s.status == "Healthy") s.status = "Warning";
    if (equals_ignore_ascii_case(health, "unhealthy")) s.status = "Unhealthy";
    std::string text = name + " (id=" + id + ", " + media + "/" + bus + "): Health=" + health + "; ";
    const Value* counter = nullptr;
    // Searched from the back, so the last counter row wins when two share a DeviceId.
    for (auto it = counters.rbegin(); it != counters.rend(); ++it) {
      if (it->first == id) {
        counter = it->second;
        break;
      }
    }
    if (counter != nullptr) {
      text += "Wear=" + counter_text(*counter, "Wear") + "; Temp=" + counter_text(*counter, "Temperature") +
              "; PowerOnHours=" + counter_text(*counter, "PowerOnHours");
    } else {
      text += "Reliability counters Unavailable (common on USB bridges / some Boot Camp Apple SSDs).";
    }
    texts.push_back(std::move(text));
  }
  s.detail = "Volume HealthStatus=" + (volume_health.empty() ? std::string(kDash) : volume_health) +
             ". Physical disks: " + join(texts, " | ");
  return s;
}

// Clamped at 0, so a remaining figure larger than the size cannot show as negative use. A size of
// 100 GB with 40 GB remaining gives 60.
double used_of(double size, double remaining) { return std::max(size - remaining, 0.0) / kBytesPerGb; }

std::uint64_t target_bytes(const fs::path& root) {
  std::uint64_t sum = 0;
  std::size_t files = 0;
  // The target itself may be reached through a link; links below it are
  // not followed, and a folder that cannot be read is passed over.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Skip;
  platform::FolderWalk(root, options).run([&](const platform::WalkEntry& e) {
    // The limit is tested before an entry is counted, so at most 8,000 regular files enter the sum
    // and the walk stops at the next entry of any kind. For a larger folder the result is
    // therefore a partial sum.
    if (files >= kBreakdownFilesPerTarget) return platform::WalkStep::Stop;
    // Folders and other kinds neither add bytes nor use up the limit.
    if (e.kind == platform::EntryKind::Regular) {
      sum += e.size;
      ++files;
    }
    return platform::WalkStep::Continue;
  });
  return sum;
}

// The trimmed view points into the parameter, which ends with the call, so the result has to be a
// copy.
std::string trimmed(std::string text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace

double json_number_f64(const Value* value) {
  if (value == nullptr) return 0;
  // A double holds whole numbers exactly up to 2^53; larger byte counts are rounded, which does
  // not matter for figures shown in GB.
  if (value->is_uint()) return static_cast<double>(value->as_uint());
  if (value->is_int()) return static_cast<double>(value->as_int());
  if (value->is_float()) return value->as_float();
  if (value->is_string()) {
    // A decimal number, an explicit "+" allowed; "inf" and "nan" are none.
    std::string_view s = value->as_string();
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole string must be used up: "1e3" gives 1000, but "12 GB" gives 0. "1e999" is out of
    // range and also gives 0. from_chars does parse "inf" and "nan", so the finite test is what
    // turns them away.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) return 0;
    return out;
  }
  return 0;
}

// The result is never empty: a query that failed, a script that reported failure and an answer
// without usable volumes each give one placeholder row.
std::vector<DiskVolume> volumes_from_storage_query(const Result<Value>& answer) {
  if (!answer) {
    return {placeholder("unavailable", "Disk inventory",
                        "Unavailable: storage query failed (" + answer.error() + ").")};
  }
  const Value& out = *answer;
  const Value* ok = out.is_object() ? out.find("ok") : nullptr;
  // Only a JSON true counts as success; a missing ok or a string "true" does not. Passing this
  // test also proves that `out` is an object, which the later find calls need.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    return {placeholder("unavailable", "Disk inventory", "Unavailable: " + text_or(out, "__error", "unknown"))};
  }
  // The pointers lead into `answer`, so nothing is copied and they hold for the whole call. A list
  // rather than a map keeps duplicate ids in the script's order.
  std::vector<std::pair<std::string, const Value*>> counters;
  if (const Value* rel = out.find("Reliability"); rel != nullptr && rel->is_array()) {
    for (const Value& r : rel->as_array()) {
      if (const std::string* id = text_of(r, "DeviceId")) counters.emplace_back(*id, &r);
    }
  }
  std::vector<DiskVolume> rows;
  if (const Value* vols = out.find("Volumes"); vols != nullptr && vols->is_array()) {
    for (const Value& row : vols->as_array()) {
      const auto letter = letter_of(row);
      // A volume without a usable letter gets no row, since its name and mount point are built
      // from the letter.
      if (!letter) continue;
      DiskVolume v;
      const std::string* label = text_of(row, "FileSystemLabel");
      // A missing and an empty label read the same: letter C without a label gives "Local Disk
      // (C:)" and the mount point "C:\".
      v.name = (label != nullptr && !label->empty() ? *label : std::string("Local Disk")) + " (" + *letter + ":)";
      v.mountPoint = *letter + ":\\";
      const std::string* fsys = text_of(row, "FileSystem");
      v.format = fsys != nullptr ? *fsys : std::string(kDash);
      const std::string health = text_or(row, "HealthStatus", "");
      v.identifier = text_or(row, "UniqueId", *letter);
      // letter_of succeeded, so `row` is known to be an object here. A missing or unreadable size
      // counts as 0.
      const double size = json_number_f64(row.find("Size"));
      const double remaining = json_number_f64(row.find("SizeRemaining"));
      // One GB is 2^30 bytes here, so 536870912000 bytes show as 500.
      v.sizeGb = size / kBytesPerGb;
      v.usedGb = used_of(size, remaining);
      v.freeGb = remaining / kBytesPerGb;
      HealthSummary s = physical_summary(out, counters, health, *letter);
      v.smartStatus = std::move(s.status);
      v.smartDetail = std::move(s.detail);
      rows.push_back(std::move(v));
    }
  }
  if (rows.empty()) {
    rows.push_back(placeholder("none", "No volumes", "Unavailable: Get-Volume returned no drive-letter volumes."));
  }
  return rows;
}

void keep_and_sort_breakdown(std::vector<SpaceBreakdownEntry>& rows) {
  // Written as a negated >= so that a NaN size is dropped as well. 10485760 bytes are about 0.0098
  // GB and go; 11534336 bytes are about 0.0107 GB and stay.
  std::erase_if(rows, [](const SpaceBreakdownEntry& e) { return !(e.sizeGb >= kBreakdownMinGb); });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpaceBreakdownEntry& a, const SpaceBreakdownEntry& b) { return a.sizeGb > b.sizeGb; });
}

// Every failure gives an empty list. Unlike the volumes, the breakdown has no placeholder row to
// carry an error.
std::vector<SpaceBreakdownEntry> breakdown_from_output(const Result<Value>& answer) {
  std::vector<SpaceBreakdownEntry> rows;
  if (!answer || !answer->is_object()) return rows;
  const Value* entries = answer->find("Entries");
  if (entries == nullptr || !entries->is_array()) return rows;
  for (const Value& e : entries->as_array()) {
    SpaceBreakdownEntry row;
    row.label = text_or(e, "Label", "?");
    row.path = text_or(e, "Path", "?");
    // text_or accepts an entry that is not an object, but find needs one. Such an entry gets size
    // 0 and is then dropped by the minimum size.
    row.sizeGb = json_number_f64(e.is_object() ? e.find("Bytes") : nullptr) / kBytesPerGb;
    rows.push_back(std::move(row));
  }
  keep_and_sort_breakdown(rows);
  return rows;
}

std::vector<DiskVolume> volumes_from_platform(const std::vector<platform::StorageVolume>& volumes) {
  std::vector<DiskVolume> rows;
  for (const platform::StorageVolume& s : volumes) {
    DiskVolume v;
    const std::string mount = path_utf8(s.mount_point);
    v.identifier = s.source;
    v.mountPoint = mount;
    v.name = s.label.empty() ? "Local Disk (" + mount + ")" : s.label + " (" + mount + ")";
    v.format = s.fs_type;
    // Used: the blocks no free count holds (a reserve kept for the
    // administrator is free, not used); free: what this user may still write.
    const double size = static_cast<double>(s.total_bytes);
    v.sizeGb = size / kBytesPerGb;
    // Used and free need not add up to the size: with 100 GB in total, 30 free and 25 of those
    // available to this user, used is 70 and free is 25.
    v.usedGb = used_of(size, static_cast<double>(s.free_bytes));
    v.freeGb = static_cast<double>(s.available_bytes) / kBytesPerGb;
    v.readOnly = s.read_only;
    v.smartStatus = "Unavailable";
    v.smartDetail = "Volume HealthStatus=Unavailable for " + mount + ". No PhysicalDisk objects returned.";
    rows.push_back(std::move(v));
  }
  if (rows.empty()) {
    rows.push_back(placeholder("none", "No volumes", "Unavailable: Get-Volume returned no drive-letter volumes."));
  }
  return rows;
}

std::vector<std::string> read_only_notes(const std::vector<DiskVolume>& volumes) {
  std::vector<std::string> out;
  for (const DiskVolume& v : volumes) {
    // readOnly is set only by volumes_from_platform, so rows from the storage query give no notes.
    if (v.readOnly) out.push_back(v.name + " (" + v.mountPoint + ") \xE2\x80\x94 mounted read-only");
  }
  return out;
}

std::vector<BreakdownTarget> breakdown_targets() {
  std::vector<BreakdownTarget> out;
  // An unset and an empty variable both give an empty path, which breakdown_in_process skips. The
  // target keeps its place in the list.
  const auto env_path = [](std::string_view name) -> fs::path {
    const auto v = env_text(name);
    return v && !v->empty() ? utf8_path(*v) : fs::path();
  };
  const fs::path home = paths::user_home_dir();
  out.push_back({"User temp", env_path("TEMP")});
  // With no home folder the path stays empty. Joining onto an empty path would give the relative
  // "Downloads", and a folder under the current directory would be counted instead.
  out.push_back({"Downloads", home.empty() ? fs::path() : home / "Downloads"});
  out.push_back({"Desktop", home.empty() ? fs::path() : home / "Desktop"});
  out.push_back({"Documents", home.empty() ? fs::path() : home / "Documents"});
  out.push_back({"LocalAppData", env_path("LOCALAPPDATA")});
  out.push_back({"Windows Temp", utf8_path(join_windows_path({windows_root(), "Temp"}))});
  return out;
}

std::vector<SpaceBreakdownEntry> breakdown_in_process(const std::vector<BreakdownTarget>& targets) {
  std::vector<SpaceBreakdownEntry> rows;
  for (const BreakdownTarget& t : targets) {
    // Links are followed here as in target_bytes, so a target that is itself a link is tested by
    // what it leads to.
    if (t.path.empty() || !platform::exists(t.path, platform::Links::Followed)) continue;
    // Each target is counted on its own. Where one lies inside another its files count in both, so
    // the rows must not be added up to a total.
    rows.push_back({t.label, path_utf8(t.path), static_cast<double>(target_bytes(t.path)) / kBytesPerGb});
  }
  keep_and_sort_breakdown(rows);
  return rows;
}

DiskOverview disk_health_inventory() {
  DiskOverview o;
  const std::vector<platform::StorageVolume> volumes = platform::system_info().storage_volumes();
  // An empty list is the only sign that selects the scripts; the two routes are never mixed in one
  // overview.
  if (!volumes.empty()) {
    o.volumes = volumes_from_platform(volumes);
    o.spaceBreakdown = breakdown_in_process(breakdown_targets());
  } else {
    // The scripts run one after the other, so their time limits add up: 60 + 45 = 105 seconds in
    // the worst case. Callers must not be on a thread that has to stay responsive.
    o.volumes = volumes_from_storage_query(powershell_run(kStorageQueryScript, {}, kStorageQueryTimeoutSecs));
    o.spaceBreakdown = breakdown_from_output(powershell_run(kSpaceBreakdownScript, {}, kBreakdownTimeoutSecs));
  }
  // Needs the finished volume rows, so it comes after both routes. The time is taken last and
  // marks the end of the scan, not its start.
  o.ntfsReadOnly = read_only_notes(o.volumes);
  o.scannedAt = now_rfc3339_exact();
  return o;
}

DiskOverview disk_overview_task() {
  auto done = dispatch::join_blocking([] { return disk_health_inventory(); });
  if (done) return std::move(*done);
  // The overview of a failed task has no volume rows at all, not even a placeholder, which tells
  // it apart from a scan that found nothing.
  DiskOverview empty;
  empty.scannedAt = now_rfc3339_exact();
  return empty;
}

// ---- Repairs ---------------------------------------------------------------

std::optional<char> drive_letter_from_mount_point(std::string_view mount_point) {
  const std::string_view t = trim_unicode_white_space(mount_point);
  if (t.empty()) return std::nullopt;
  const char c = t.front();
  // Clearing bit 0x20 turns an ASCII lower-case letter into upper case: 'c' is 0x63 and becomes
  // 0x43, 'C'. The range test must come first, because the mask would change other characters too.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return static_cast<char>(c & ~0x20);
  return std::nullopt;
}

// The exit code is not looked at and a failure to start also comes back as text, so the caller can
// report the pass but not judge it by this result.
std::string run_chkdsk_pass(char letter, const std::vector<std::string>& switches) {
  std::vector<std::string> args{std::string(1, letter) + ":"};
  args.insert(args.end(), switches.begin(), switches.end());
  // Joined from the same list that is passed to the tool, so the text shows the switches that were
  // really used.
  const std::string header = "chkdsk " + join(args, " ");
  auto run = run_allowlisted_program(system32_dir("chkdsk.exe"), args, 900);
  if (!run) return header + " failed: " + run.error();
  return header + ":\n" + run->stdout_text + "\n" + run->stderr_text;
}

ActionResult disk_worker_outcome(const Result<ActionResult, dispatch::TaskFailure>& done) {
  if (done) return *done;
  // Detail and command stay empty, since the worker that would have filled them gave no result.
  return ActionResult{false, "Disk worker failed: " + done.error().describe(), "", ""};
}

ActionResult verify_volume_worker(std::string_view mount_point) {
  // Parsed before anything starts: from here on the commands hold a single letter from A to Z,
  // whatever text the caller passed.
  const auto letter = drive_letter_from_mount_point(mount_point);
  if (!letter) {
    return {false, "Could not parse drive letter from mount point.", "mount_point=" + std::string(mount_point),
            "Repair-Volume -Scan"};
  }
  const std::string l(1, *letter);
  const std::string command = "Repair-Volume -DriveLetter " + l + " -Scan";
  auto scan = powershell_run(kVolumeScanScript, {{"Letter", l}}, 600);
  // When the scan cannot be run at all the worker stops here, and chkdsk is not tried.
  if (!scan) return {false, "Volume scan failed to run.", scan.error(), command};
  // Each step guards the next: find needs an object, and as_bool needs a member that exists and is
  // a boolean.
  const bool ok = scan->is_object() && scan->find("ok") != nullptr && scan->find("ok")->is_bool() &&
                  scan->find("ok")->as_bool();
  const std::string scan_text = text_or(*scan, "Detail", "");
  const std::string error_text = text_or(*scan, "__error", "");
  std::string chkdsk;
  // Without switches chkdsk only reports and changes nothing. Its outcome goes into the detail
  // text; success is decided by the scan alone.
  auto run = run_allowlisted_program(system32_dir("chkdsk.exe"), {l + ":"}, 120);
  if (run) {
    chkdsk = "chkdsk " + l + ": (read-only, no /f):\n" + run->stdout_text + "\n" + run->stderr_text;
  } else {
    chkdsk = "chkdsk unavailable: " + run.error();
  }
  return {ok,
          ok ? "Volume scan finished for " + l + ":." : "Volume scan reported issues or failed for " + l + ":.",
          trimmed(scan_text + "\n" + error_text + "\n" + chkdsk), command};
}

ActionResult repair_volume_worker(std::string_view mount_point) {
  const auto letter = drive_letter_from_mount_point(mount_point);
  if (!letter) {
    return {false, "Could not parse drive letter from mount point.", "mount_point=" + std::string(mount_point),
            "Repair-Volume -SpotFix"};
  }
  const std::string l(1, *letter);
  const std::string command =
      "Repair-Volume -DriveLetter " + l + " -SpotFix; chkdsk " + l + ": /scan; chkdsk " + l + ": /scan /forceofflinefix";
  std::vector<std::string> parts;
  // Stays false unless the SpotFix script reports ok. The chkdsk passes below add text but cannot
  // change it.
  bool ok = false;
  auto fix = powershell_run(kVolumeSpotFixScript, {{"Letter", l}}, 900);
  if (!fix) {
    // Unlike in verify_volume_worker, a script that fails to run does not end the sequence; both
    // chkdsk passes still follow.
    parts.push_back("SpotFix failed to run: " + fix.error());
  } else {
    // Added even when empty, so the parts keep their order: SpotFix, the scan, the forced offline
    // fix and then the note.
    parts.push_back(text_or(*fix, "Detail", ""));
    ok = fix->is_object() && fix->find("ok") != nullptr && fix->find("ok")->is_bool() && fix->find("ok")->as_bool();
  }
  // The plain scan runs first and its text is kept apart from the second pass, which may queue
  // work for the next restart. The second runs whatever the first found.
  parts.push_back(run_chkdsk_pass(*letter, {"/scan"}));
  parts.push_back(run_chkdsk_pass(*letter, {"/scan", "/forceofflinefix"}));
  parts.push_back(
      "NOTE: chkdsk may have queued an offline repair for the next reboot (/forceofflinefix). VELK does not reboot the "
      "PC \xE2\x80\x94 complete any pending repair at next restart with the client if Windows prompts.");
  return {ok,
          ok ? "Volume repair sequence finished for " + l +
                   ": (SpotFix + chkdsk /scan [/forceofflinefix]). Review detail for reboot notes."
             : "Volume repair sequence reported failure for " + l + ": \xE2\x80\x94 see detail.",
          trimmed(join(parts, "\n\n")), command};
}

ActionResult sfc_scannow_worker() {
  auto run = run_allowlisted_program(system32_dir("sfc.exe"), {"/scannow"}, 3600);
  if (!run) return {false, "sfc failed to start.", run.error(), "sfc /scannow"};
  // Success means exit code 0 and nothing else; the output is passed on for reading but not
  // searched.
  const bool ok = run->code == 0;
  return {ok, ok ? "sfc /scannow finished." : "sfc /scannow reported issues or needs elevation.",
          trimmed(run->stdout_text + "\n" + run->stderr_text), "sfc /scannow"};
}

ActionResult dism_restore_health_worker() {
  // The command shown to the user is written apart from the argument list below, so a change to
  // one must be made in the other.
  constexpr std::string_view kCommand = "DISM /Online /Cleanup-Image /RestoreHealth";
  auto run = run_allowlisted_program(system32_dir("dism.exe"), {"/Online", "/Cleanup-Image", "/RestoreHealth"}, 3600);
  // No exit code exists when the tool did not start, so this case has its own message and carries
  // the start error as its detail.
  if (!run) return {false, "DISM failed to start.", run.error(), std::string(kCommand)};
  const bool ok = run->code == 0;
  return {ok,
          ok ? "DISM RestoreHealth finished."
             : "DISM RestoreHealth reported failure (network/WU or elevation may be required).",
          trimmed(run->stdout_text + "\n" + run->stderr_text), std::string(kCommand)};
}

// A fixed answer: no tool is started, and success is false so that callers do not show a snapshot
// as made.
ActionResult create_snapshot_answer() {
  return {false, "APFS snapshots are not applicable on Windows.",
          "NotApplicable: APFS snapshots are a macOS feature. Windows VSS snapshot tooling is not wired in this phase.",
          "n/a"};
}

ActionResult purge_tm_snapshots_answer() {
  return {false, "Time Machine local snapshots are not applicable on Windows.",
          "NotApplicable: tmutil local snapshots are macOS-only.", "n/a"};
}

}  // namespace velk::diagnostics
