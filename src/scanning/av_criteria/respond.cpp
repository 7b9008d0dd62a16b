/*
 * Decides whether a file that looks harmful may run and, if the resident preferences say so, moves
 * it into quarantine. respond_to_detection turns away system and guarded paths, asks the rules and
 * then the engine, and ends in auto_contain or a detect-only answer. auto_contain looks up startup
 * entries, moves the file, and reports it contained only once it is gone from its path. The
 * Windows root list is shared by the whole process, built once and read under its mutex.
 * Quarantine and engine are reached through replaceable services whose defaults are defined here.
 */
#include "scanning/av_criteria/respond.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "protection/resident/resident_bootstrap.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/sets/sets.h"
#include "scanning/av_service/av_service.h"
#include "scanning/rules/rules.h"
#include "shell/process_runner/program_runner.h"
#include "support/paths.h"
#include "vantrel/engine/av_service.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/file_security.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_identity.h"
#include "velk/preexec/policy.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Compared with the lower-cased last path component of a command's first word. The extension is
// not stripped there, so each host is listed with and without it.
constexpr std::array<std::string_view, 14> kLauncherHosts = {
    "cmd",     "cmd.exe",     "powershell", "powershell.exe", "pwsh",     "pwsh.exe",     "wscript",
    "wscript.exe", "cscript", "cscript.exe", "rundll32",       "rundll32.exe", "start", "start.exe"};

constexpr std::array<std::string_view, 8> kProtectedEntryNames = {
    "windefend", "mpssvc", "samss", "dcomlaunch", "schedule", "velk-antivirus", "securityhealth", "wscsvc"};

constexpr std::string_view kRegExe = "C:\\Windows\\System32\\reg.exe";
constexpr std::string_view kRunKeyPath = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// auto_contain uses this both as the limit for reg.exe and to recognise the timeout note in its
// error text, so the two must stay the same value.
constexpr std::uint64_t kRegTimeoutSecs = 30;

// Decodes one UTF-8 code point at `i` (advancing it); malformed bytes decode
// as themselves so that they are never taken for white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three. A
  // stray continuation byte matches none of the patterns and counts as one byte.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, which keeps the reads below
  // inside the view.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // A wrong continuation byte undoes the sequence: only the lead byte is consumed, and the bytes
    // after it are decoded on their own.
    if ((b & 0xC0) != 0x80) {
      len = 1;
      cp = b0;
      break;
    }
    // Each continuation byte adds six bits. For E3 80 80 the value goes from 0x3 to 0xC0 to
    // 0x3000, the ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool gone_from(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  // Failing to read the entry is not proof that it is gone, so an error answers false. Links are
  // not followed: a link left at the path still counts as present.
  if (platform::kind(p, platform::Links::NotFollowed, kind)) return false;
  return kind == platform::EntryKind::Missing;
}

// Compares whole components rather than characters, so "/usr/lib/x" begins with "/usr" but
// "/usrlocal" does not.
bool components_begin_with(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (qi->empty()) continue;
    if (pi == p.end() || *pi != *qi) return false;
  }
  return true;
}

// This machine's own system locations: "/" guards only itself, the others
// everything below them.
bool under_host_system_location(const fs::path& path) {
  // The path is tested both as written and with its links resolved, and a match of either form is
  // enough. A relative path has no written form to test and is judged by its canonical form alone.
  std::vector<fs::path> forms;
  if (path.is_absolute()) forms.push_back(path.lexically_normal());
  fs::path canonical;
  if (!platform::weakly_canonical(path, canonical) && canonical.is_absolute()) forms.push_back(canonical);
  for (const fs::path& loc : platform::folders().system_locations()) {
    const fs::path l = loc.lexically_normal();
    for (const fs::path& f : forms) {
      // Every absolute path here starts with the root, so a prefix test against it would match
      // them all; hence the test for equality.
      if (l == l.root_path()) {
        if (f == l) return true;
      } else if (components_begin_with(f, l)) {
        return true;
      }
    }
  }
  return false;
}

// A text made only of separators comes back empty, which the caller has to handle.
std::string strip_trailing_separators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

struct WindowsRoots {
  std::mutex mutex;
  std::vector<std::string> roots;
};

WindowsRoots& shared_windows_roots() {
  static WindowsRoots r;
  return r;
}

void build_windows_roots() {
  // The Windows folder as the platform reports it. This machine has no NT
  // device names to add (QueryDosDeviceW), so the folder itself is the root.
  std::vector<std::string> roots;
  std::string folder = strip_trailing_separators(windows_root());
  // An empty folder, or one of 260 characters or more, adds no root, so the finished list can be
  // empty.
  if (!folder.empty() && folder.size() < 260) roots.push_back(folder);
  WindowsRoots& shared = shared_windows_roots();
  // The list is prepared before the lock is taken, so the mutex is held only while the shared copy
  // is replaced.
  std::lock_guard lock(shared.mutex);
  shared.roots.clear();
  for (auto& r : roots)
    if (!r.empty()) shared.roots.push_back(std::move(r));
}

RespondOutcome base_outcome(const fs::path& path) {
  RespondOutcome o;
  o.path = path.string();
  return o;
}

}  // namespace

fs::path default_quarantine_root() { return paths::quarantine_root(); }

namespace {

// Moves go into a quarantine set; paths are judged by the quarantine path
// guard.
class SetQuarantine final : public QuarantineService {
 public:
  bool is_protected_path(std::string_view path) override { return ::velk::quarantine::is_protected_path(path); }
  fs::path quarantine_root() override { return default_quarantine_root(); }
  QuarantineMoveResult batch_move(const std::vector<std::string>& paths, std::string_view module,
                                  std::string_view reason) override {
    // Copies the quarantine's own result into the service's type. auto_contain depends on
    // batch_id, since it joins that id to the quarantine root to find the moved files.
    const ReclaimResult moved = ::velk::quarantine::quarantine_batch_move(paths, module, reason);
    QuarantineMoveResult r;
    r.ok = moved.ok;
    r.summary = moved.summary;
    r.detail = moved.detail;
    r.command = moved.command;
    r.batch_id = moved.batchId;
    r.bytes_moved = moved.bytesMoved;
    return r;
  }
};

class ServiceCoreEngine final : public DetectionEngine {
 public:
  Result<ScanOutcome> scan(const fs::path& path) override { return scanning::av_service_scan(path); }
  // The epoch of the engine's verdict cache stands in for the version.
  std::uint64_t definitions_version() override { return engine::cached_verdicts_epoch(); }
};

}  // namespace

template <>
QuarantineService& default_service<QuarantineService>() {
  // A function-local static is built on first use, safely even when threads race for it, so the
  // returned reference stays good until the program exits.
  static SetQuarantine q;
  return q;
}
template <>
DetectionEngine& default_service<DetectionEngine>() {
  static ServiceCoreEngine e;
  return e;
}

// Returns a copy taken under the lock, so callers can go through it without holding the mutex. The
// build runs once per process; a later change of the Windows folder is not picked up.
std::vector<std::string> windows_roots() {
  static std::once_flag once;
  std::call_once(once, build_windows_roots);
  WindowsRoots& shared = shared_windows_roots();
  std::lock_guard lock(shared.mutex);
  return shared.roots;
}

bool is_under_windows_root(std::string_view path) {
  const std::vector<std::string> roots = windows_roots();
  // A path that names something here is judged in its canonical form; one
  // whose own metadata cannot be read (as every Windows path on this
  // machine) is judged as given.
  std::string text(path);
  const fs::path p{utf8_path(text)};
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (!platform::kind(p, platform::Links::NotFollowed, kind) && kind != platform::EntryKind::Missing) {
    fs::path canonical;
    if (platform::canonical(p, canonical)) return false;
    text = canonical.string();
  }
  return preexec::protected_under_roots(text, roots);
}

// One match among the three tests is enough. respond_to_detection and classify_respond_detection
// both ask this before anything else, so they neither scan nor move a path that matches.
bool is_system_or_forbidden_path(const fs::path& path) {
  const std::string text = path.string();
  return is_under_windows_root(text) || quarantine_service().is_protected_path(text) ||
         under_host_system_location(path);
}

// Gives a form for comparing text only; the disk is not consulted. Quotes are stripped from both
// ends whether or not they pair up, so "C:/Tools/Run.EXE" in quotes becomes c:\tools\run.exe. Only
// ASCII letters are lower-cased.
std::string normalize_command_path(std::string_view text) {
  std::string s(trim_unicode_white_space(text));
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  s = s.substr(b, e - b);
  std::replace(s.begin(), s.end(), '/', '\\');
  return to_lower_ascii(s);
}

// Two empty paths are not the same path, so a blank word or a blank target never counts as a
// launch.
bool same_command_path(std::string_view a, std::string_view b) {
  const std::string na = normalize_command_path(a), nb = normalize_command_path(b);
  return !na.empty() && na == nb;
}

// A quoted part joins the text next to it: a"b c"d is the single word ab cd. An unclosed quote
// takes the rest of the command, and an empty pair of quotes alone gives no word.
std::vector<std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    // Inside quotes bytes are copied unchanged, the other kind of quote included. Working by bytes
    // is fine here because an ASCII quote never occurs inside a multi-byte UTF-8 character.
    if (quote != 0) {
      if (c == quote) quote = 0;
      else cur.push_back(c);
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(command, i);
    if (is_unicode_white_space(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it must be cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.append(command.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> run_entries_launching(std::string_view reg_output, std::string_view target) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= reg_output.size()) {
    std::size_t nl = reg_output.find('\n', pos);
    if (nl == std::string_view::npos) nl = reg_output.size();
    // Trimming also removes the carriage return that Windows tools put before the newline.
    const std::string_view line = trim_unicode_white_space(reg_output.substr(pos, nl - pos));
    pos = nl + 1;
    // "<name>    REG_<TYPE>    <data>": the name may hold blanks, so the type
    // word is the first blank-preceded word that begins with "REG_".
    std::size_t type_at = std::string_view::npos;
    // Starts at 1 because a blank must come before the type word. In "Updater    REG_SZ
    // C:\a.exe" the name fills 0 to 6, four blanks follow, and type_at becomes 11. The bound i + 4
    // keeps the comparison inside the line.
    for (std::size_t i = 1; i + 4 <= line.size(); ++i) {
      if (is_ascii_space(line[i - 1]) && line.compare(i, 4, "REG_") == 0) {
        type_at = i;
        break;
      }
    }
    // Blank lines and the line naming the key have no type word and drop out here.
    if (type_at == std::string_view::npos) continue;
    const std::string_view name = trim_unicode_white_space(line.substr(0, type_at));
    if (name.empty()) continue;
    std::size_t type_end = type_at;
    while (type_end < line.size() && !is_ascii_space(line[type_end])) ++type_end;
    const std::string lower_name = to_lower_ascii(name);
    // Only the first word of the name is looked up, so "SecurityHealth Tray" is tested as
    // "securityhealth". With no blank in the name, find_first_of gives npos and the minimum picks
    // the whole length.
    const std::string first_word = lower_name.substr(0, std::min(lower_name.size(), lower_name.find_first_of(" \t")));
    if (std::find(kProtectedEntryNames.begin(), kProtectedEntryNames.end(), first_word) != kProtectedEntryNames.end())
      continue;
    if (lower_name.find("\\microsoft\\") != std::string::npos) continue;
    const std::string_view command = trim_unicode_white_space(line.substr(type_end));
    if (command.empty()) continue;
    const std::string lower_cmd = to_lower_ascii(command);
    // Commands that are commented out start nothing. The blank after "rem" matters: without it
    // "remote.exe" would be taken for a comment.
    if (lower_cmd == "rem" || lower_cmd.rfind("rem ", 0) == 0 || command.substr(0, 2) == "::" ||
        command.front() == '#')
      continue;
    const std::vector<std::string> words = split_command_words(command);
    if (words.empty()) continue;
    // The direct case: the entry starts the target itself. The words have already lost their
    // quotes, so a quoted path with blanks compares as one piece.
    bool launches = same_command_path(words[0], target);
    if (!launches) {
      std::string first = words[0];
      const auto cut = first.find_last_of("\\/");
      const std::string file = to_lower_ascii(cut == std::string::npos ? first : first.substr(cut + 1));
      if (std::find(kLauncherHosts.begin(), kLauncherHosts.end(), file) != kLauncherHosts.end()) {
        // A launcher host hides the real program among its arguments. In "cmd.exe /c C:\a.exe" the
        // word "/c" is passed over as a switch and C:\a.exe is compared with the target.
        for (std::size_t k = 1; k < words.size() && !launches; ++k) {
          const std::string& w = words[k];
          if (w.empty() || w[0] == '-' || w[0] == '/') continue;
          launches = same_command_path(w, target);
        }
      }
    }
    // The name is reported in its original spelling; the lower-cased copy served only the tests
    // above.
    if (launches) out.push_back("run_key:" + std::string(name));
  }
  return out;
}

bool apply_protected_dacl(const fs::path& path) {
  const std::string sid = platform::process_identity().user_sid();
  // Without a user SID the descriptor cannot be written, and the file mode is left alone as well.
  if (sid.empty()) return false;
  // "D:P" cuts off inherited entries. The user gets read, write, delete and read-control but no
  // execute right, while SYSTEM and the Administrators group get full access.
  const std::string sddl = "D:P(A;;FRFWSDRC;;;" + sid + ")(A;;FA;;;SY)(A;;FA;;;BA)";
  if (platform::file_security().apply_dacl_sddl(path, sddl, true).ok()) return true;
  // Without security descriptors the stored copy is made owner-only.
  return platform::file_security().set_mode(path, 0600).ok();
}

Result<std::optional<DetectionCause>> classify_respond_detection(const fs::path& path) {
  return classify_respond_detection(path, scan_lookups());
}

Result<std::optional<DetectionCause>> classify_respond_detection(const fs::path& path, const ScanLookups& lookups) {
  using Found = std::optional<DetectionCause>;
  if (is_system_or_forbidden_path(path)) return Found{};
  // Links are followed, so a link to a regular file is judged by its target. Folders and missing
  // files are answered as no detection, not as a failure.
  if (platform::kind(path, platform::Links::Followed) != platform::EntryKind::Regular) return Found{};
  auto hits = scan_content(path, 3, lookups);
  // A rules failure goes to the caller as an error and not as "no detection", because
  // respond_to_detection then falls back on the engine.
  if (!hits.ok()) return err(hits.error());
  if (!hits.value().empty()) {
    const ThreatHit& first = hits.value().front();
    return Found{DetectionCause{first.rule, first.family, first.rule_author}};
  }
  // The engine is asked only when the rules found nothing. Only a prevention counts as an explicit
  // detection; an inconclusive outcome or an engine failure does not.
  auto outcome = detection_engine().scan(path);
  if (outcome.ok()) {
    if (const auto* prevention = std::get_if<ScanPrevention>(&outcome.value())) {
      return Found{DetectionCause{prevention->reason, "engine", std::nullopt}};
    }
  }
  return Found{};
}

Result<bool> classify_respond_target(const fs::path& path) {
  auto cause = classify_respond_detection(path);
  if (!cause.ok()) return err(cause.error());
  return cause.value().has_value();
}

// execution keeps its default "allow". respond_to_detection also starts from this for a file
// nobody could judge and then changes it to "deny".
RespondOutcome respond_outcome_allow(std::string path, std::string detail) {
  RespondOutcome o;
  o.path = std::move(path);
  o.detail = std::move(detail);
  return o;
}

// The file may not run but stays where it is, so quarantined and safe_state keep their default
// false.
RespondOutcome respond_detect_only(std::string path) {
  RespondOutcome o;
  o.path = std::move(path);
  o.detection = true;
  o.execution = "deny";
  o.detail = "detect-only: auto-contain is off";
  return o;
}

RespondOutcome respond_to_detection(const fs::path& path) {
  if (is_system_or_forbidden_path(path))
    return respond_outcome_allow(path.string(), "refused: Windows system or forbidden path");
  auto explicit_hit = classify_respond_target(path);
  if (!explicit_hit.ok()) {
    // The rules could not judge the file: the engine decides, and a file
    // nobody could judge does not run.
    auto outcome = detection_engine().scan(path);
    if (!outcome.ok() || std::holds_alternative<ScanInconclusive>(outcome.value())) {
      RespondOutcome o = respond_outcome_allow(path.string(), explicit_hit.error());
      o.execution = "deny";
      return o;
    }
    // An outcome that is neither inconclusive nor clean, such as a prevention, leaves this branch
    // and is contained or reported like a rule detection.
    if (std::holds_alternative<ScanClean>(outcome.value()))
      return respond_outcome_allow(path.string(), explicit_hit.error());
  } else if (!explicit_hit.value()) {
    return respond_outcome_allow(path.string(), "not an explicit detection — left in place");
  }
  if (load_resident_prefs().background_auto_quarantine) return auto_contain(path, "explicit-detection");
  return respond_detect_only(path.string());
}

RespondOutcome auto_contain(const fs::path& path, std::string_view reason) {
  const std::string target = path.string();
  RespondOutcome o = base_outcome(path);
  // Set before anything can fail, so that every early return below still denies execution.
  o.detection = true;
  o.execution = "deny";

  // The Run key is only read, never changed. A failed query is noted in persistence_refused and
  // does not hold up the move.
  auto run = run_allowlisted_program(kRegExe, {"query", std::string(kRunKeyPath)}, kRegTimeoutSecs);
  if (!run.ok()) {
    o.persistence_refused.push_back(run.error());
  } else if (run.value().code == -1 && run.value().stderr_text.ends_with(timeout_note(kRegTimeoutSecs))) {
    o.persistence_refused.push_back(timeout_note(kRegTimeoutSecs));
  } else {
    o.persistence_reported = run_entries_launching(run.value().stdout_text, target);
  }

  QuarantineService& q = quarantine_service();
  const QuarantineMoveResult moved = q.batch_move({target}, "threat_detection", reason);
  // Without an id the set's folder cannot be found, so the outcome stays uncontained even though
  // the move reported success.
  if (moved.ok && !moved.batch_id) {
    o.detail = "quarantine move did not return a batch";
    return o;
  }
  // A set id with the file gone from its path is a success even when the move
  // reported a failure; a file still present (or unreadable for any reason
  // other than its absence) is not contained.
  const bool gone = gone_from(path);
  if (!moved.batch_id || !gone) {
    o.detail = moved.summary + (moved.detail.empty() ? std::string() : " " + moved.detail);
    return o;
  }
  const fs::path set_dir = q.quarantine_root() / utf8_path(*moved.batch_id);
  // The set's own files; links among them are passed over.
  const platform::WalkOptions files = platform::one_folder(platform::Links::Followed, platform::Links::NotFollowed);
  (void)platform::FolderWalk(set_dir, files).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Regular && apply_protected_dacl(e.path) && apply_protected_dacl(e.path)) {
      o.dacl_applied = true;
    }
    return platform::WalkStep::Continue;
  });
  o.quarantined = gone;
  o.safe_state = o.quarantined;
  // Holds the id of the quarantine set, the same text that names its folder above.
  o.vault_sha256 = moved.batch_id;
  o.detail = "moved into the quarantine ledger; original removed; startup entries reported and left in place";
  return o;
}

std::string respond_outcome_json(const RespondOutcome& o) { return json::encode(o); }

}  // namespace velk
