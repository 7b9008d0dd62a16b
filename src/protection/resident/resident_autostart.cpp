/*
 * Turns the resident's start at sign-in on and off, and finds and stops residents that run.
 * Installing tries a logon task first and falls back to a Run value. Removal deletes canaries,
 * task and Run value, stops the residents and only then sweeps decoys, gathering notes for the
 * caller on the way. Stopping joins the ids in the pid file with a scan of the process table, and
 * ends a process only after its image and its arguments or start time point to a resident. The pid
 * file is the state these calls share.
 */
#include "protection/resident/resident_autostart.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include <velk/platform/process_identity.h>
#include <velk/platform/signin_start.h>

#include "protection/resident/resident.h"
#include "protection/resident/resident_runtime.h"
#include "shell/process_runner/program_runner.h"
#include "skarn/atavism/morph.h"
#include "skarn/noise/noise_engine.h"
#include "skarn/noise/noise_marker.h"
#include "support/env.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPidFileBytes = 64 * 1024;
constexpr std::uint64_t kToolTimeoutSecs = 30;

std::string still_running_note(std::uint32_t id) {
  return fmt::format("VELK resident still running (pid {}) and could not be stopped: access denied; sign out or "
                     "restart to stop it",
                     id);
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string_view without_exe(std::string_view name) {
  if (name.size() >= 4 && equals_ignore_ascii_case(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

std::string_view image_file_name(const platform::ProcessEntry& e) {
  return e.image_path ? file_name_of(*e.image_path) : std::string_view(e.name);
}

// The trimmed texts of a run, as the program runner reports them.
ProgramOutput output_of(const platform::LaunchOutcome& run) {
  return make_program_output(run.stdout_bytes, run.stderr_bytes, run.exit_code, run.timed_out, kToolTimeoutSecs);
}

std::optional<std::int64_t> pid_file_time() {
  fs::file_time_type t;
  if (platform::last_write_time(resident_runtime_dir() / kResidentPidFileName, t)) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// With its own runtime folder set, a run sees only the residents recorded there; a scan of the
// process table would also find residents of other folders.
bool residents_only_from_pid_file() { return env_value(kResidentRuntimeVariable).has_value(); }

}  // namespace

fs::path resident_runtime_dir() { return paths::resident_runtime_folder(); }

// Each character is looked at once, so the ampersand of an inserted entity is not escaped again:
// R&D becomes R&amp;D.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Gives UTF-8 although the header names UTF-16; the caller converts the text before writing it.
// Without an account the UserId is left out, and Task Scheduler then fires the trigger when any
// user signs in.
std::string resident_task_document(std::string_view account, std::string_view executable) {
  std::string user_line = "      ";
  if (!account.empty()) user_line += "<UserId>" + xml_escape(account) + "</UserId>";
  // PT0S lifts the run time limit, which by default would end the task after three days. The
  // battery settings are turned off because their defaults keep a task from starting, or stop it,
  // on battery power. IgnoreNew keeps a second trigger from starting a second instance while one
  // runs.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n" +
         user_line +
         "\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <Enabled>true</Enabled>\n"
         "    <Hidden>false</Hidden>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         xml_escape(executable) +
         "</Command>\n"
         "      <Arguments>--resident</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

std::string resident_task_account() {
  const std::string user(trim_ascii(env_value("USERNAME").value_or("")));
  if (user.empty()) return {};
  const std::string domain(trim_ascii(env_value("USERDOMAIN").value_or("")));
  return domain.empty() ? user : domain + "\\" + user;
}

// An empty result means success here. A run that timed out is a failure even with exit code 0, and
// one that did not start has no output to report.
std::optional<std::string> classify_install_run(std::string_view name, const platform::LaunchOutcome& run) {
  if (run.start_error) return fmt::format("{} skipped: {}", name, *run.start_error);
  const ProgramOutput out = output_of(run);
  if (out.code == 0 && !run.timed_out) return std::nullopt;
  return fmt::format("{} exit {}: {}", name, out.code, trim_ascii(out.stderr_text));
}

// Has three results: the success text when something was deleted, nothing when there was nothing
// to delete, and otherwise a note on the failure. Unlike with the install runs, a text can
// therefore be good news.
std::optional<std::string> classify_removal_run(std::string_view name, const platform::LaunchOutcome& run,
                                                std::string_view success_text) {
  if (run.start_error) return fmt::format("{} skipped: {}", name, *run.start_error);
  const ProgramOutput out = output_of(run);
  if (out.code == 0 && !run.timed_out) return std::string(success_text);
  const std::string combined = to_lower_ascii(out.stdout_text + " " + out.stderr_text);
  // "Access is denied" outweighs the other phrases, because the entry may well exist then. A
  // failed run that says only "cannot find the file" counts as already gone.
  const bool gone = combined.find("access is denied") == std::string::npos &&
                    (combined.find("cannot find") != std::string::npos ||
                     combined.find("not found") != std::string::npos ||
                     combined.find("unable to find") != std::string::npos ||
                     combined.find("does not exist") != std::string::npos);
  if (gone) return std::nullopt;
  return fmt::format("{} exit {}: {}", name, out.code, trim_ascii(out.stderr_text));
}

Result<std::string> install_resident_autostart(const fs::path& executable) {
  const std::string exe = executable.string();
  const fs::path task_file = resident_runtime_dir() / kResidentTaskFileName;
  std::string task_failure;
  // The byte order mark FF FE and the little-endian conversion make the bytes match the UTF-16 the
  // document declares.
  const std::string document = "\xFF\xFE" + utf8_to_utf16le_bytes(resident_task_document(resident_task_account(), exe));
  if (Status written = atomic_write_private(task_file, document); !written) {
    task_failure = "task file not written: " + written.error();
  } else {
    const platform::LaunchOutcome run =
        platform::signin_start().create_logon_task(kResidentAutostartName, task_file, exe, "--resident");
    (void)platform::remove_entry(task_file);
    if (std::optional<std::string> failed = classify_install_run("schtasks", run); !failed) {
      (void)platform::signin_start().delete_run_value(kResidentAutostartName);  // one start path only
      return fmt::format("per-user sign-in task {}", kResidentAutostartName);
    } else {
      task_failure = *failed;
    }
  }
  // Reached only when no task was created. The quotes keep a path with spaces, such as one under
  // Program Files, together as the program; --resident stays outside as its argument.
  const platform::LaunchOutcome reg =
      platform::signin_start().set_run_value(kResidentAutostartName, "\"" + exe + "\" --resident");
  const std::optional<std::string> reg_failure = classify_install_run("reg", reg);
  if (!reg_failure) return fmt::format("current-user startup entry {}", kResidentAutostartName);
  std::string text = "Start at sign-in was not turned on.";
  if (std::string_view t = trim_ascii(task_failure); !t.empty()) text += " " + std::string(t);
  if (std::string_view t = trim_ascii(*reg_failure); !t.empty()) text += " " + std::string(t);
  return err(text);
}

std::size_t sweep_decoy_leftovers() {
  const std::uint64_t removed = skarn::noise::sweep_leftover_decoys();
  // The working folders of the file decoys go too once they are empty and no
  // engine of this process still plants in them.
  (void)skarn::noise::remove_empty_cache_dirs(
      skarn::noise::noise_cache_dirs(skarn::noise::noise_runtime_dirs(skarn::skarn_dir() / "noise").base_dirs));
  return static_cast<std::size_t>(removed);
}

// Tries four names in each of four folders, 16 files at most. Without a home folder it looks below
// the current directory.
std::size_t remove_planted_canaries() {
  fs::path base = paths::user_home_dir();
  if (base.empty()) base = ".";
  std::size_t removed = 0;
  for (const char* folder : {"Desktop", "Documents", "Downloads", "Pictures"}) {
    for (const char* ext : {".xlsx", ".docx", ".pdf", ".jpg"}) {
      const fs::path file = base / folder / utf8_path(std::string("!000_velk_canary") + ext);
      // Links are not followed, so a link with a canary's name is left alone together with its
      // target.
      if (platform::kind(file, platform::Links::NotFollowed) != platform::EntryKind::Regular) continue;
      // The name alone does not prove a canary: the file must begin with exactly the known start.
      // A shorter, unreadable or different file stays.
      auto head = read_file_start(file, kCanaryContentStart.size());
      if (!head || head->size() != kCanaryContentStart.size() ||
          std::string_view(reinterpret_cast<const char*>(head->data()), head->size()) != kCanaryContentStart) {
        continue;
      }
      bool gone = false;
      (void)platform::remove_entry(file, &gone);
      if (gone) ++removed;
    }
  }
  return removed;
}

// A failed step adds a note and the next one still runs. The outcome depends on the stop alone, so
// a task that could not be deleted shows up as a note in an otherwise successful result.
Result<std::string> remove_resident_autostart() {
  std::vector<std::string> notes;
  if (const std::size_t n = remove_planted_canaries(); n > 0) notes.push_back(fmt::format("removed {} canary files", n));
  if (auto note = classify_removal_run("schtasks delete", platform::signin_start().delete_logon_task(kResidentAutostartName),
                                       fmt::format("deleted task {}", kResidentAutostartName))) {
    notes.push_back(*note);
  }
  if (auto note = classify_removal_run("reg delete", platform::signin_start().delete_run_value(kResidentAutostartName),
                                       fmt::format("deleted startup entry {}", kResidentAutostartName))) {
    notes.push_back(*note);
  }
  Status stop = stop_resident_process();
  // The decoys of a resident count as leftovers only once it has ended, so
  // they are swept after the stop; their note still comes first.
  if (const std::size_t n = sweep_decoy_leftovers(); n > 0) {
    notes.insert(notes.begin(), fmt::format("removed {} temporary objects", n));
  }
  if (stop) return join(notes, "; ");
  if (notes.empty()) return err(stop.error());
  return err(join(notes, "; ") + "; " + stop.error());
}

// Reads ids separated by commas or white space, keeping their order and dropping repeats and
// whatever is not a positive number: "12, +7 12 x9 0" gives 12 and 7.
std::vector<std::uint32_t> parse_resident_pids(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  auto is_sep = [](char c) { return c == ',' || is_ascii_space(c); };
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.empty()) continue;
    if (piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // The whole piece must be used up, so 12a is dropped, not read as 12, and 4294967296 fails as
    // out of range. Zero marks all of these failures, which also drops a written 0.
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) id = 0;
    if (id == 0) continue;
    bool seen = false;
    for (std::uint32_t x : out) seen = seen || x == id;
    if (!seen) out.push_back(id);
  }
  return out;
}

std::vector<std::uint32_t> read_resident_pids() {
  Result<std::string> text = read_regular_file_bounded(resident_runtime_dir() / kResidentPidFileName, kMaxPidFileBytes);
  if (!text) return {};
  return parse_resident_pids(*text);
}

Status write_resident_pids(const std::vector<std::uint32_t>& ids) {
  std::string text;
  for (std::uint32_t id : ids) text += std::to_string(id) + "\n";
  return atomic_write_private(resident_runtime_dir() / kResidentPidFileName, text);
}

bool is_own_program_file_name(std::string_view file_name, std::string_view own_file_name) {
  // The own name covers a renamed program file. It is skipped when empty, or an empty file name
  // would match it.
  if (!own_file_name.empty() && equals_ignore_ascii_case(file_name, own_file_name)) return true;
  const std::string_view stem = without_exe(file_name);
  return equals_ignore_ascii_case(stem, "ostel") || equals_ignore_ascii_case(stem, "velk-daemon");
}

bool has_resident_argument(const platform::ProcessEntry& entry) {
  if (!entry.arguments) return false;
  const std::vector<std::string>& args = *entry.arguments;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "resident" || args[i] == "--resident") return true;
  }
  // velk-daemon runs the resident with "run" or with no argument at all.
  if (args.empty()) return false;
  const bool daemon = equals_ignore_ascii_case(without_exe(image_file_name(entry)), "velk-daemon");
  // The size test comes first, so args[1] is read only when it exists. By this rule "velk-daemon
  // run" is a resident and "velk-daemon status" is not.
  return daemon && (args.size() == 1 || args[1] == "run");
}

std::vector<std::uint32_t> find_resident_processes() {
  std::vector<std::uint32_t> out;
  if (residents_only_from_pid_file()) return out;
  const std::uint32_t self = platform::process_identity().pid();
  const std::string own = platform::process_identity().executable_path().filename().string();
  for (const platform::ProcessEntry& e : platform::process_table().snapshot()) {
    if (e.pid == self || e.pid == 0) continue;
    if (is_own_program_file_name(image_file_name(e), own) && has_resident_argument(e)) out.push_back(e.pid);
  }
  return out;
}

bool resident_running() {
  // A recorded id counts by being alive alone, without a look at its image; the scan runs only
  // when none of them is.
  for (std::uint32_t id : read_resident_pids()) {
    if (platform::process_table().is_running(id)) return true;
  }
  return !find_resident_processes().empty();
}

// Sorts the candidates into those kept, which are checked again at the end, and those dropped
// because they ended or are not residents. Success means that no kept process is alive and no note
// was made; the pid file is then removed.
Status stop_resident_process() {
  // Read before anything below rewrites the pid file, which would give it a new time.
  const std::optional<std::int64_t> file_time = pid_file_time();
  const std::uint32_t self = platform::process_identity().pid();
  const fs::path own_path = platform::process_identity().executable_path();
  const std::string own_name = own_path.filename().string();

  std::vector<std::uint32_t> candidates = read_resident_pids();
  for (std::uint32_t id : find_resident_processes()) {
    bool seen = false;
    for (std::uint32_t c : candidates) seen = seen || c == id;
    if (!seen) candidates.push_back(id);
  }

  std::vector<std::string> notes;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t id : candidates) {
    // Dead ids may go into the kept list too, since the survivor check below filters them out.
    if (id == 0 || id == self || !platform::process_table().is_running(id)) {
      kept.push_back(id);
      continue;
    }
    // Held before it is examined: the kill below reaches this process even
    // if its id were given to another one meanwhile.
    std::unique_ptr<platform::HeldProcess> held = platform::process_table().hold(id);
    const std::optional<platform::ProcessEntry> entry = platform::process_table().look_up(id);
    if (!entry) continue;  // ended meanwhile: stopped
    std::optional<std::int64_t> started;
    if (entry->start_time && *entry->start_time != 0) {
      started = platform::process_table().start_time_unix_seconds(*entry->start_time);
    }
    // A process that started after the pid file was written cannot be one recorded in it, so its
    // id may have been given out again: with a file time of 1000, a start at 990 passes and one at
    // 1010 does not. An unknown time passes as well.
    const bool time_ok = !file_time || !started || *started <= *file_time;
    const bool has_args = entry->arguments && !entry->arguments->empty();
    // Without an image path it cannot be shown to be our program, so it is not ended. If its
    // arguments and time, or its time alone when the arguments are unknown, fit a resident, it is
    // reported; otherwise the id is dropped.
    if (!entry->image_path) {
      const bool qualifies = has_args ? (has_resident_argument(*entry) && time_ok) : time_ok;
      if (qualifies) {
        notes.push_back(still_running_note(id));
        kept.push_back(id);
      }
      continue;
    }
    const std::string& image = *entry->image_path;
    const bool ours = (!own_path.empty() && equals_ignore_ascii_case(image, own_path.string())) ||
                      is_own_program_file_name(file_name_of(image), own_name);
    if (!ours) continue;
    // Readable arguments decide by themselves. Without them the start time must be known and no
    // later than the pid file, or the process is not ended.
    if (has_args) {
      if (!has_resident_argument(*entry)) continue;
    } else {
      if (!time_ok) continue;
      if (!file_time || !started) {
        notes.push_back(still_running_note(id));
        kept.push_back(id);
        continue;
      }
    }
    const platform::LaunchOutcome killed = held->terminate();
    if (killed.start_error) {
      notes.push_back(fmt::format("could not stop resident process {}: {}", id, *killed.start_error));
    } else if (killed.exit_code != 0 && platform::process_table().is_running(id)) {
      // A non-zero exit counts as a failure only while the process is alive, since it may have
      // ended by itself before the kill.
      const ProgramOutput out = output_of(killed);
      notes.push_back(fmt::format("could not stop resident process {}: taskkill exit {}: {}", id, out.code,
                                  trim_ascii(out.stderr_text)));
    }
    kept.push_back(id);
  }

  std::vector<std::uint32_t> survivors;
  for (std::uint32_t id : kept) {
    if (id != 0 && platform::process_table().is_running(id)) survivors.push_back(id);
  }
  // With notes the result is an error even if nothing survived. The file is cut down to the
  // survivors, or left as it is when there are none.
  if (!notes.empty()) {
    if (!survivors.empty()) (void)write_resident_pids(survivors);
    return err(join(notes, "; "));
  }
  if (survivors.empty()) {
    (void)platform::remove_entry(resident_runtime_dir() / kResidentPidFileName);
    return {};
  }
  (void)write_resident_pids(survivors);
  std::vector<std::string> ids;
  for (std::uint32_t id : survivors) ids.push_back(std::to_string(id));
  return err("background protection is still running (pid " + join(ids, ", ") + ")");
}

}  // namespace velk
