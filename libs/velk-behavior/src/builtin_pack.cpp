// The built-in behaviour rule pack: the only pack the program loads. It is
// kept here as data, one row a rule, and written out once as pretty-printed
// JSON through the same record shapes the reader decodes it with. The values,
// the rule order and the order of every list carry meaning. vendor_images
// opens with the compiler, build tool and documentation tool of the toolchain
// this program is built with.
#include <string>
#include <vector>

#include "pack_doc.h"
#include "velk/base/json/codec.h"
#include "velk/behavior/pack.h"

namespace velk::behavior {
namespace {

using List = std::vector<std::string>;

// The engine reads an entry that ends in "/" as a path prefix and one without it as an exact path,
// so "c:/windows/explorer.exe" covers that one program and nothing else under c:/windows/. Event
// paths are lower-cased and get forward slashes before the comparison, and these entries are
// already in that form. The other lists hold stems as image_stem gives them: lower case, no
// folder, no ".exe".
detail::AllowDoc builtin_allowlist() {
  // The prefixes do two jobs: they exempt images from OsOnly and Vendor rules, and they shield
  // files from quarantine and processes from a kill. Inside them a kill goes ahead only for a stem
  // in protected_kill_exceptions that is not also in critical_basenames, so cmd.exe in system32
  // can be stopped and svchost.exe cannot. The two vendor lists exempt a signed actor only.
  return {
      .protected_path_prefixes = {"c:/windows/system32/", "c:/windows/syswow64/", "c:/windows/winsxs/",
                                  "c:/windows/explorer.exe", "/system/", "/usr/bin/", "/usr/sbin/", "/usr/lib/",
                                  "/bin/", "/sbin/", "/lib/", "/lib64/", "/library/systemextensions/"},
      .critical_basenames = {"smss", "csrss", "wininit", "services", "lsass", "winlogon", "svchost", "dwm", "logonui",
                             "systemd", "init", "launchd", "kernel_task"},
      .protected_kill_exceptions = {"powershell", "pwsh", "cmd", "mshta", "rundll32", "regsvr32", "wscript", "cscript",
                                    "certutil", "bash", "sh", "osascript", "python", "python3"},
      .vendor_images = {"g++", "cmake", "doxygen", "link", "cl", "msbuild"},
      .vendor_signed_images = {"msiexec", "trustedinstaller", "tiworker", "googleupdate", "softwareupdate", "velk"},
  };
}

// Row order matters in two ways: the engine identifies a rule by its index, and when two rules
// fire on one event with equal rank the earlier row supplies the alert. min_hits counts matches by
// one actor tree inside the window, so ransom-extension-velocity (10 hits, 90 points) fires on the
// tenth matching file event. Each filter set in the last column must pass, while one entry of an
// "_any" list is enough.
std::vector<detail::RuleDoc> builtin_rules() {
  using enum Level;
  using enum Response;
  using enum AllowlistMode;
  using enum Subject;

  // The lists several rules share: the parents and children that the
  // living-off-the-land rules pair up, and the file events.
  const List office = {"winword", "excel", "powerpnt", "outlook", "msaccess", "onenote"};
  // Compared with every known ancestor and not just the direct parent, so a browser that starts
  // cmd, which then starts PowerShell, still matches. Stems must be equal as a whole, which is why
  // "msedge" and "microsoftedge" are separate entries.
  const List browsers = {"chrome", "msedge", "microsoftedge", "firefox", "brave", "opera", "safari", "chromium"};
  // The rules that use this list have allowlist_mode None. PowerShell normally lives below
  // c:/windows/system32/, so OsOnly or Vendor would exempt it before any filter was tried.
  const List powershell = {"powershell", "pwsh"};
  // A flag must equal a whole command-line token or be followed by ":" or "=". "-e" therefore does
  // not match "-executionpolicy", and "-enc" does not cover "-encodedcommand", which needs its own
  // entry.
  const List encoded_command_flags = {"-enc", "-encodedcommand", "-ec", "-e", "/enc"};
  // No command-line filter goes with this list: the pairing of ancestor and child is enough. These
  // rules carry 85 points where the other lolbin rules carry 90, so they rank lower.
  const List script_hosts = {"mshta", "rundll32", "regsvr32", "wscript", "cscript"};
  const List certutil = {"certutil"};
  // Searched as plain substrings of the lower-cased command line, and one hit is enough. Without
  // this filter any certutil run below an Office program or a browser would match.
  const List certutil_payload = {"-urlcache", "http://", "https://", "-decode"};
  // The spelling must be exactly what kind_word returns, because the engine compares the words as
  // text.
  const List file_changes = {"file_write", "file_rename"};

  // id, explanation,
  //   severity, confidence, response, technique, allowlist_mode, subject, min_hits, points,
  //   when
  return {
      {"inj-remote-thread",
       "A process started a thread inside a different process. That is the user-mode ETW view of CreateRemoteThread, "
       "including an injector targeting Notepad.",
       High, High, KillQuarantine, "T1055", OsOnly, Actor, 1, 90,
       {.kind = "remote_thread", .cross_process = true}},
      {"inj-write-process-memory",
       "A process wrote memory in a different process. That is the user-mode view of WriteProcessMemory or a remote "
       "SetThreadContext.",
       High, High, KillQuarantine, "T1055", OsOnly, Actor, 1, 90,
       {.kind = "process_memory_write", .cross_process = true}},
      {"inj-queue-user-apc",
       "A process queued a user APC in a different process. That is the QueueUserAPC injection pattern when "
       "Threat-Intelligence ETW is available.",
       High, High, KillQuarantine, "T1055.004", OsOnly, Actor, 1, 90,
       {.kind = "apc_queue", .cross_process = true}},
      {"ransom-extension-velocity",
       "Many files were renamed or rewritten to a ransomware extension inside the scoring window.",
       High, High, KillQuarantine, "T1486", Vendor, Actor, 10, 90,
       {.kinds = file_changes,
        .extension_any = List{"encrypted", "locked", "crypted", "crypt", "cry", "locky", "zepto", "cerber", "onion",
                              "wncry", "wcry", "aaa", "abc", "xyz", "zzz", "micro", "dharma", "arena", "ryuk"}}},
      {"ransom-document-entropy",
       "Many documents were rewritten with high entropy inside the scoring window. This is an alert. It does not "
       "quarantine the documents.",
       Medium, Medium, Alert, "T1486", Vendor, Actor, 50, 45,
       {.kinds = file_changes,
        .extension_any = List{"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "txt", "rtf", "csv", "jpg", "jpeg",
                              "png", "zip", "sql"},
        .entropy_gte = 7.2}},
      {"lolbin-office-powershell-enc",
       "Office started PowerShell with an encoded-command flag.",
       High, High, KillQuarantine, "T1059.001", None, Actor, 1, 90,
       {.kind = "process_start", .ancestor_image_any = office, .actor_image_any = powershell,
        .cmdline_flag_any = encoded_command_flags}},
      {"lolbin-browser-powershell-enc",
       "A browser started PowerShell with an encoded-command flag.",
       High, High, KillQuarantine, "T1059.001", None, Actor, 1, 90,
       {.kind = "process_start", .ancestor_image_any = browsers, .actor_image_any = powershell,
        .cmdline_flag_any = encoded_command_flags}},
      {"lolbin-office-script-host",
       "Office started mshta, rundll32, regsvr32, wscript, or cscript.",
       High, High, KillQuarantine, "T1218", None, Actor, 1, 85,
       {.kind = "process_start", .ancestor_image_any = office, .actor_image_any = script_hosts}},
      {"lolbin-browser-script-host",
       "A browser started mshta, rundll32, regsvr32, wscript, or cscript.",
       High, High, KillQuarantine, "T1218", None, Actor, 1, 85,
       {.kind = "process_start", .ancestor_image_any = browsers, .actor_image_any = script_hosts}},
      {"lolbin-office-certutil",
       "Office started certutil to download or decode a payload.",
       High, High, KillQuarantine, "T1140", None, Actor, 1, 90,
       {.kind = "process_start", .ancestor_image_any = office, .actor_image_any = certutil,
        .cmdline_contains_any = certutil_payload}},
      {"lolbin-browser-certutil",
       "A browser started certutil to download or decode a payload.",
       High, High, KillQuarantine, "T1140", None, Actor, 1, 90,
       {.kind = "process_start", .ancestor_image_any = browsers, .actor_image_any = certutil,
        .cmdline_contains_any = certutil_payload}},
      {"persist-run-key",
       "A process wrote a Run or RunOnce value. Medium severity is alert only.",
       Medium, Medium, Alert, "T1547.001", Vendor, Actor, 1, 40,
       {.kind = "registry_write", .path_contains_any = List{"currentversion/run"}}},
      {"persist-service",
       "A process wrote a service key. Medium severity is alert only.",
       Medium, Medium, Alert, "T1543.003", Vendor, Actor, 1, 40,
       {.kind = "registry_write", .path_contains_any = List{"currentcontrolset/services/"}}},
      {"persist-scheduled-task",
       "A process created a scheduled task. Medium severity is alert only.",
       Medium, Medium, Alert, "T1053", Vendor, Actor, 1, 40,
       {.kinds = List{"registry_write", "process_start", "file_write"},
        .path_contains_any = List{"schedule/taskcache", "/windows/system32/tasks/"}}},
      {"persist-launch-agent",
       "A process wrote a LaunchAgent or LaunchDaemon. Medium severity is alert only.",
       Medium, Medium, Alert, "T1543.001", Vendor, Actor, 1, 40,
       {.kinds = file_changes, .path_contains_any = List{"launchagents/", "launchdaemons/"}}},
      {"persist-systemd-unit",
       "A process wrote a systemd unit. Medium severity is alert only.",
       Medium, Medium, Alert, "T1543.002", Vendor, Actor, 1, 40,
       {.kinds = file_changes, .path_contains_any = List{"/etc/systemd/", "/.config/systemd/"}}},
      {"cred-lsass-handle",
       "A process outside the operating-system directories opened LSASS with a memory-read or memory-write right.",
       High, High, KillQuarantine, "T1003.001", OsOnly, Actor, 1, 90,
       {.kind = "handle_open", .target_image_any = List{"lsass"}, .access_any = List{"vm_read", "vm_write", "all"}}},
      {"cred-keychain-dump",
       "A process outside the operating-system directories started a keychain dump.",
       High, High, KillQuarantine, "T1555.001", OsOnly, Actor, 1, 90,
       {.kind = "process_start", .cmdline_contains_any = List{"dump-keychain"}}},
      {"disable-security-tool",
       "A process tried to stop or disable security tooling. The security tool itself is not the process that is "
       "stopped.",
       High, High, KillQuarantine, "T1562.001", Vendor, Actor, 1, 90,
       {.kinds = List{"process_start", "registry_write"},
        .cmdline_contains_any = List{"sc stop windefend", "sc stop securityhealthservice", "net stop windefend",
                                     "disableantispyware", "disablerealtimemonitoring", "taskkill /im msmpeng",
                                     "taskkill /im securityhealthservice", "launchctl bootout", "systemctl stop velk",
                                     "systemctl stop ostel"}}},
  };
}

std::string builtin_pack_text() {
  // window_ms is in event time: a record more than 10000 ms older than the newest event leaves the
  // window. With 4096 records still inside it, the next event pushes out the oldest, which counts
  // as a drop. Once 2048 processes are known, a new one first clears out entries not seen for two
  // windows, 20000 ms.
  const detail::PackDoc pack{.generation = 1,
                             .window_ms = 10000,
                             .max_events = 4096,
                             .max_nodes = 2048,
                             .alert_score = 40,
                             .high_score = 80,
                             .allowlist = builtin_allowlist(),
                             .rules = builtin_rules()};
  return json::encode_pretty(pack);
}

}  // namespace

std::string_view builtin_behavior_pack() {
  // Built on the first call, and the language makes that initialisation thread-safe. The string
  // then lives until the program ends, so the returned view stays valid for callers that keep it.
  static const std::string text = builtin_pack_text();
  return text;
}

}  // namespace velk::behavior
