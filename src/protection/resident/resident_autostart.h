#pragma once
// The resident's start-at-sign-in entry (the logon task "VELK-Antivirus", or
// the Run value of the same name when the task cannot be made), its removal,
// and stopping and finding a running resident.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velk/platform/process_launcher.h>
#include <velk/platform/process_table.h>

#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kResidentAutostartName = "VELK-Antivirus";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kResidentTaskFileName = "velk-antivirus-task.xml";
inline constexpr const char* kResidentPidFileName = "resident.pid";

// The canary bait the ransomware guard plants, and what every bait file begins with.
inline constexpr std::string_view kCanaryContentStart = "VELK canary bait \xE2\x80\x94 do not encrypt\n";

// Replaces the five XML-reserved characters with their entities.
std::string xml_escape(std::string_view text);

// The Task Scheduler 1.2 document of the logon task that starts `executable`
// with "--resident"; `account` empty leaves the UserId line blank.
std::string resident_task_document(std::string_view account, std::string_view executable);

// The account for UserId: USERDOMAIN + "\" + USERNAME (each trimmed), the user
// name alone without a domain, empty without a user name.
std::string resident_task_account();

// What one tool run came to. classify_install_run: nothing on success, else
// the failure text. classify_removal_run: the success text on success,
// nothing when the entry was already gone, else the failure text.
std::optional<std::string> classify_install_run(std::string_view name, const platform::LaunchOutcome& run);
std::optional<std::string> classify_removal_run(std::string_view name, const platform::LaunchOutcome& run,
                                                std::string_view success_text);

// Installs the entry for `executable`: the task, else the Run value.
Result<std::string> install_resident_autostart(const std::filesystem::path& executable);

// Sweeps decoy leftovers and planted canaries, deletes the task and the Run
// value, then stops the resident. Success and failure both carry the
// outcomes joined by "; " (success may be empty).
Result<std::string> remove_resident_autostart();

// Stops running resident processes; the failure text says which could not be
// stopped.
Status stop_resident_process();

// Whether a process named in resident.pid runs, or a resident is found by
// name.
bool resident_running();

// Removes the decoys that ended processes left (their marker files in both
// decoy state folders) and the empty decoy working folders while no decoy
// engine runs in this process; the number of decoys removed.
std::size_t sweep_decoy_leftovers();

// Deletes the canary bait files planted in the user's Desktop, Documents,
// Downloads and Pictures folders: only regular files whose content begins
// with the canary text. The number deleted.
std::size_t remove_planted_canaries();

// The ids in resident.pid text: pieces split at white space and commas,
// decimal u32 with an optional "+", zeros and repeats dropped, first-seen order.
std::vector<std::uint32_t> parse_resident_pids(std::string_view text);
// The ids of resident.pid in the runtime folder; empty when it cannot be read.
std::vector<std::uint32_t> read_resident_pids();
// Writes the ids, one per line, each followed by a line feed.
Status write_resident_pids(const std::vector<std::uint32_t>& ids);

// Whether the process was started as the resident: "resident" or
// "--resident" among its arguments after the program, or, for velk-daemon,
// "run" or no argument at all.
bool has_resident_argument(const platform::ProcessEntry& entry);

// Whether the image file name is one of this program's: equal to this
// program's own file name, or "ostel" or "velk-daemon" (less ".exe"), ASCII
// case ignored.
bool is_own_program_file_name(std::string_view file_name, std::string_view own_file_name);

// Other processes that are this program's and were started as the resident.
// A process whose runtime folder is moved by VELK_RESIDENT_RUNTIME has only
// the residents its pid file names: none are looked for by name.
std::vector<std::uint32_t> find_resident_processes();

}  // namespace velk
