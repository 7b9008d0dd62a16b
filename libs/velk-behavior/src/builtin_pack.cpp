// The built-in behaviour rule pack: the only pack the program loads. Its
// layout carries no meaning; the values, the rule order and the order of
// every list do. vendor_images opens with the compiler, build tool and
// documentation tool of the toolchain this program is built with.
#include "velk/behavior/pack.h"

namespace velk::behavior {
namespace {

constexpr std::string_view kBuiltinPack = R"pack(
{
  "generation": 1,
  "window_ms": 10000,
  "max_events": 4096,
  "max_nodes": 2048,
  "alert_score": 40,
  "high_score": 80,
  "allowlist": {
    "protected_path_prefixes": [
      "c:/windows/system32/",
      "c:/windows/syswow64/",
      "c:/windows/winsxs/",
      "c:/windows/explorer.exe",
      "/system/",
      "/usr/bin/",
      "/usr/sbin/",
      "/usr/lib/",
      "/bin/",
      "/sbin/",
      "/lib/",
      "/lib64/",
      "/library/systemextensions/"
    ],
    "critical_basenames": [
      "smss",
      "csrss",
      "wininit",
      "services",
      "lsass",
      "winlogon",
      "svchost",
      "dwm",
      "logonui",
      "systemd",
      "init",
      "launchd",
      "kernel_task"
    ],
    "protected_kill_exceptions": [
      "powershell",
      "pwsh",
      "cmd",
      "mshta",
      "rundll32",
      "regsvr32",
      "wscript",
      "cscript",
      "certutil",
      "bash",
      "sh",
      "osascript",
      "python",
      "python3"
    ],
    "vendor_images": [
      "g++",
      "cmake",
      "doxygen",
      "link",
      "cl",
      "msbuild"
    ],
    "vendor_signed_images": [
      "msiexec",
      "trustedinstaller",
      "tiworker",
      "googleupdate",
      "softwareupdate",
      "velk"
    ]
  },
  "rules": [
    {
      "id": "inj-remote-thread",
      "explanation": "A process started a thread inside a different process. That is the user-mode ETW view of CreateRemoteThread, including an injector targeting Notepad.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1055",
      "allowlist_mode": "os_only",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "remote_thread",
        "cross_process": true
      }
    },
    {
      "id": "inj-write-process-memory",
      "explanation": "A process wrote memory in a different process. That is the user-mode view of WriteProcessMemory or a remote SetThreadContext.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1055",
      "allowlist_mode": "os_only",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_memory_write",
        "cross_process": true
      }
    },
    {
      "id": "inj-queue-user-apc",
      "explanation": "A process queued a user APC in a different process. That is the QueueUserAPC injection pattern when Threat-Intelligence ETW is available.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1055.004",
      "allowlist_mode": "os_only",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "apc_queue",
        "cross_process": true
      }
    },
    {
      "id": "ransom-extension-velocity",
      "explanation": "Many files were renamed or rewritten to a ransomware extension inside the scoring window.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1486",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 10,
      "points": 90,
      "when": {
        "kinds": [
          "file_write",
          "file_rename"
        ],
        "extension_any": [
          "encrypted",
          "locked",
          "crypted",
          "crypt",
          "cry",
          "locky",
          "zepto",
          "cerber",
          "onion",
          "wncry",
          "wcry",
          "aaa",
          "abc",
          "xyz",
          "zzz",
          "micro",
          "dharma",
          "arena",
          "ryuk"
        ]
      }
    },
    {
      "id": "ransom-document-entropy",
      "explanation": "Many documents were rewritten with high entropy inside the scoring window. This is an alert. It does not quarantine the documents.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1486",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 50,
      "points": 45,
      "when": {
        "kinds": [
          "file_write",
          "file_rename"
        ],
        "extension_any": [
          "doc",
          "docx",
          "xls",
          "xlsx",
          "ppt",
          "pptx",
          "pdf",
          "txt",
          "rtf",
          "csv",
          "jpg",
          "jpeg",
          "png",
          "zip",
          "sql"
        ],
        "entropy_gte": 7.2
      }
    },
    {
      "id": "lolbin-office-powershell-enc",
      "explanation": "Office started PowerShell with an encoded-command flag.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1059.001",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "winword",
          "excel",
          "powerpnt",
          "outlook",
          "msaccess",
          "onenote"
        ],
        "actor_image_any": [
          "powershell",
          "pwsh"
        ],
        "cmdline_flag_any": [
          "-enc",
          "-encodedcommand",
          "-ec",
          "-e",
          "/enc"
        ]
      }
    },
    {
      "id": "lolbin-browser-powershell-enc",
      "explanation": "A browser started PowerShell with an encoded-command flag.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1059.001",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "chrome",
          "msedge",
          "microsoftedge",
          "firefox",
          "brave",
          "opera",
          "safari",
          "chromium"
        ],
        "actor_image_any": [
          "powershell",
          "pwsh"
        ],
        "cmdline_flag_any": [
          "-enc",
          "-encodedcommand",
          "-ec",
          "-e",
          "/enc"
        ]
      }
    },
    {
      "id": "lolbin-office-script-host",
      "explanation": "Office started mshta, rundll32, regsvr32, wscript, or cscript.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1218",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 85,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "winword",
          "excel",
          "powerpnt",
          "outlook",
          "msaccess",
          "onenote"
        ],
        "actor_image_any": [
          "mshta",
          "rundll32",
          "regsvr32",
          "wscript",
          "cscript"
        ]
      }
    },
    {
      "id": "lolbin-browser-script-host",
      "explanation": "A browser started mshta, rundll32, regsvr32, wscript, or cscript.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1218",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 85,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "chrome",
          "msedge",
          "microsoftedge",
          "firefox",
          "brave",
          "opera",
          "safari",
          "chromium"
        ],
        "actor_image_any": [
          "mshta",
          "rundll32",
          "regsvr32",
          "wscript",
          "cscript"
        ]
      }
    },
    {
      "id": "lolbin-office-certutil",
      "explanation": "Office started certutil to download or decode a payload.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1140",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "winword",
          "excel",
          "powerpnt",
          "outlook",
          "msaccess",
          "onenote"
        ],
        "actor_image_any": [
          "certutil"
        ],
        "cmdline_contains_any": [
          "-urlcache",
          "http://",
          "https://",
          "-decode"
        ]
      }
    },
    {
      "id": "lolbin-browser-certutil",
      "explanation": "A browser started certutil to download or decode a payload.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1140",
      "allowlist_mode": "none",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_start",
        "ancestor_image_any": [
          "chrome",
          "msedge",
          "microsoftedge",
          "firefox",
          "brave",
          "opera",
          "safari",
          "chromium"
        ],
        "actor_image_any": [
          "certutil"
        ],
        "cmdline_contains_any": [
          "-urlcache",
          "http://",
          "https://",
          "-decode"
        ]
      }
    },
    {
      "id": "persist-run-key",
      "explanation": "A process wrote a Run or RunOnce value. Medium severity is alert only.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1547.001",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 40,
      "when": {
        "kind": "registry_write",
        "path_contains_any": [
          "currentversion/run"
        ]
      }
    },
    {
      "id": "persist-service",
      "explanation": "A process wrote a service key. Medium severity is alert only.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1543.003",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 40,
      "when": {
        "kind": "registry_write",
        "path_contains_any": [
          "currentcontrolset/services/"
        ]
      }
    },
    {
      "id": "persist-scheduled-task",
      "explanation": "A process created a scheduled task. Medium severity is alert only.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1053",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 40,
      "when": {
        "kinds": [
          "registry_write",
          "process_start",
          "file_write"
        ],
        "path_contains_any": [
          "schedule/taskcache",
          "/windows/system32/tasks/"
        ]
      }
    },
    {
      "id": "persist-launch-agent",
      "explanation": "A process wrote a LaunchAgent or LaunchDaemon. Medium severity is alert only.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1543.001",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 40,
      "when": {
        "kinds": [
          "file_write",
          "file_rename"
        ],
        "path_contains_any": [
          "launchagents/",
          "launchdaemons/"
        ]
      }
    },
    {
      "id": "persist-systemd-unit",
      "explanation": "A process wrote a systemd unit. Medium severity is alert only.",
      "severity": "medium",
      "confidence": "medium",
      "response": "alert",
      "technique": "T1543.002",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 40,
      "when": {
        "kinds": [
          "file_write",
          "file_rename"
        ],
        "path_contains_any": [
          "/etc/systemd/",
          "/.config/systemd/"
        ]
      }
    },
    {
      "id": "cred-lsass-handle",
      "explanation": "A process outside the operating-system directories opened LSASS with a memory-read or memory-write right.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1003.001",
      "allowlist_mode": "os_only",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "handle_open",
        "target_image_any": [
          "lsass"
        ],
        "access_any": [
          "vm_read",
          "vm_write",
          "all"
        ]
      }
    },
    {
      "id": "cred-keychain-dump",
      "explanation": "A process outside the operating-system directories started a keychain dump.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1555.001",
      "allowlist_mode": "os_only",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kind": "process_start",
        "cmdline_contains_any": [
          "dump-keychain"
        ]
      }
    },
    {
      "id": "disable-security-tool",
      "explanation": "A process tried to stop or disable security tooling. The security tool itself is not the process that is stopped.",
      "severity": "high",
      "confidence": "high",
      "response": "kill_quarantine",
      "technique": "T1562.001",
      "allowlist_mode": "vendor",
      "subject": "actor",
      "min_hits": 1,
      "points": 90,
      "when": {
        "kinds": [
          "process_start",
          "registry_write"
        ],
        "cmdline_contains_any": [
          "sc stop windefend",
          "sc stop securityhealthservice",
          "net stop windefend",
          "disableantispyware",
          "disablerealtimemonitoring",
          "taskkill /im msmpeng",
          "taskkill /im securityhealthservice",
          "launchctl bootout",
          "systemctl stop velk",
          "systemctl stop ostel"
        ]
      }
    }
  ]
})pack";

}  // namespace

std::string_view builtin_behavior_pack() { return kBuiltinPack.substr(1); }

}  // namespace velk::behavior
