// Where the product keeps its data: every folder and file of its own that
// other modules reach by name, and every environment variable that moves
// one. Each is resolved afresh on every call, so that a changed variable
// counts at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velk::paths {

// The quarantine root. OSTEL_QUARANTINE_ROOT, trimmed of white space, when
// it is set, valid UTF-8 and not blank, taken as it stands (nothing is
// appended); else <base>/OSTEL/Quarantine, the base being LOCALAPPDATA when
// it is set, valid UTF-8 and not empty, else the platform's LocalAppData
// folder. Not created here.
std::filesystem::path quarantine_root();

// The engine-item vault, a folder of its own: OSTEL_AV_QUARANTINE_ROOT when
// it is set, not empty and valid UTF-8, taken as it stands; else
// quarantine_root()/av-vault (also when OSTEL_QUARANTINE_ROOT moved that).
// Not created here.
std::filesystem::path av_quarantine_root();

// The controlled engine's root: OSTEL_VANTREL_ROOT when it is set and valid
// UTF-8, taken as it stands; else <LOCALAPPDATA>/OSTEL/vantrel, with "." in
// place of LOCALAPPDATA when that is not set or not valid UTF-8. Not
// created here.
std::filesystem::path vantrel_engine_root();

// The security findings store's folder: OSTEL_SECURITY_FINDINGS_ROOT when
// it is set, taken as it stands; else <LocalAppData>/OSTEL/SecurityFindings.
std::filesystem::path security_findings_folder();

// The resident's runtime folder (its pid file, preferences, throttles):
// VELK_RESIDENT_RUNTIME when it is set and valid UTF-8, taken as it stands; else
// <LocalAppData>/OSTEL/resident. Created owner-only when missing; a failure
// is left to the first use of the folder to report.
std::filesystem::path resident_runtime_folder();
// The same folder, resolved the same way, and not created.
std::filesystem::path resident_runtime_location();

// The rule-pack store's state folder, resolved afresh on every call:
// VELK_STATE_DIR when it is set and valid UTF-8, taken as it stands; else
// /var/lib/velk when it exists, or when creating it (owner-only, with its
// parents) succeeds; else the folder "state" in resident_runtime_folder().
std::filesystem::path rule_pack_state_folder();
// Where that folder is now, nothing created: VELK_STATE_DIR, else
// /var/lib/velk when it exists, else "state" in resident_runtime_location().
std::filesystem::path rule_pack_state_location();

// The resident preferences file: VELK_RESIDENT_PREFS when it is set, valid
// UTF-8 and not empty; else resident_runtime_folder()/resident-prefs.json.
std::filesystem::path resident_prefs_file();

// The user's real-time protection choice: realtime-protection.json beside
// the resident preferences file.
std::filesystem::path realtime_choice_file();

// The scan extensions' folder: VELK_SCAN_EXT_DIR when it is set (created
// with its parents; a failure is left to the first use), else
// resident_runtime_folder().
std::filesystem::path scan_ext_folder();

// LOCALAPPDATA as the scan modes take it: when it is set and not blank
// (ASCII white space), the untrimmed value.
std::optional<std::string> scan_modes_local_app_data();

// The base folder of the scan-mode data: scan_modes_local_app_data(), else
// the platform's per-user LocalAppData folder.
std::filesystem::path scan_modes_base();

// The start-up log: <LocalAppData>/VELK/logs/startup.log; nothing when the
// platform names no LocalAppData folder.
std::optional<std::filesystem::path> startup_log_file();

// The removal library's state folder (its sealing key and undo records):
// VELK_REMOVAL_STATE trimmed of white space, when that is not empty and holds
// no NUL, taken as it stands; else <base>/OSTEL/removal-scan, the base being
// LOCALAPPDATA when it is set (even to nothing), else HOME, else ".". Not
// created here.
std::filesystem::path removal_state_folder();

// The value ledger's folder: OSTEL_LEDGER_ROOT when it is set, taken as it
// stands; else <LOCALAPPDATA>/OSTEL/Ledger, with "." in place of
// LOCALAPPDATA when that is not set or not valid UTF-8. Not created here.
std::filesystem::path ledger_root();

// The handover folder: OSTEL_HANDOVER_ROOT when it is set and valid UTF-8,
// taken as it stands (an empty value gives a relative folder); else
// <LOCALAPPDATA>/OSTEL/Handover, with "." in place of LOCALAPPDATA when that
// is not set or not valid UTF-8. Not created here.
std::filesystem::path handover_root();

// The folder "imports" of handover_root(); the two folders are created
// owner-only when missing (a failure shows at the first write).
std::filesystem::path handover_imports_root();

// The health-trend store's folder: OSTEL_TRENDS_ROOT when it is set and
// valid UTF-8, taken as it stands (also when empty); else
// <LOCALAPPDATA>/OSTEL/Trends, with "." in place of LOCALAPPDATA when that is
// not set or not valid UTF-8. Not created here.
std::filesystem::path trends_root();

// The maintenance scheduler's folder: OSTEL_MAINTENANCE_ROOT when it is set
// and valid UTF-8, taken as it stands; else <LOCALAPPDATA>/OSTEL/Maintenance,
// with "." in place of LOCALAPPDATA when that is not set or not valid UTF-8.
// Not created here.
std::filesystem::path maintenance_root();

// The evidence ledger's folder: OSTEL_EVIDENCE_LEDGER_ROOT when it is set
// and valid UTF-8, taken exactly as it stands (also when empty); else
// <LOCALAPPDATA>/OSTEL/EvidenceLedger, with "." in place of LOCALAPPDATA
// when that is not set or not valid UTF-8. Not created here.
std::filesystem::path evidence_ledger_folder();

// The device-assurance store's root: OSTEL_DEVICE_ASSURANCE_ROOT when it is
// set and valid UTF-8, taken exactly as it stands; else
// <LOCALAPPDATA>/OSTEL/DeviceAssurance, LOCALAPPDATA being the variable when
// it is set and valid UTF-8, "." when it is set but not valid UTF-8, and the
// platform's LocalAppData folder when it is not set. Not created here.
std::filesystem::path device_assurance_root();

// The peripheral verifier's folder: OSTEL_PERIPHERAL_VERIFIER_ROOT when it
// is set and valid UTF-8, taken exactly as it stands; else
// <LOCALAPPDATA>/OSTEL/PeripheralVerifier, LOCALAPPDATA being the variable
// when it is set and valid UTF-8, "." when it is set but not valid UTF-8, and
// the platform's LocalAppData folder when it is not set. Not created here.
std::filesystem::path peripheral_verifier_root();

// The local fleet store's folder: <LOCALAPPDATA>/OSTEL/Fleet, with the
// relative "OSTEL/Fleet" when LOCALAPPDATA is not set or not valid UTF-8. No
// variable moves it. Not created here.
std::filesystem::path fleet_store_dir();

// Where fleet exports go: <USERPROFILE>/Downloads, with the relative
// "Downloads" when USERPROFILE is not set or not valid UTF-8.
std::filesystem::path fleet_export_dir();

// The user's home folder: USERPROFILE, else HOME (each when set and valid
// UTF-8), else an empty path.
std::filesystem::path user_home_dir();

}  // namespace velk::paths
