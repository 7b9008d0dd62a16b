/*
 * Turns environment variables and the platform's LocalAppData folder into the paths of the
 * product's stores. A function tries its own override first, where it has one, and then builds a
 * default under a base folder. The fallbacks differ: env_text gives nothing for text that is not
 * valid UTF-8, while env_value still reports such a variable as set. Some functions only compute a
 * path; those for the resident runtime, handover imports, rule-pack state and scan extensions can
 * also create folders, and so can the functions that call them.
 */
#include "support/paths.h"

#include <string_view>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/folders.h>

#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::paths {

namespace fs = std::filesystem;

namespace {

fs::path local_app_data_folder() { return platform::folders().get(platform::KnownFolder::LocalAppData); }

// LOCALAPPDATA when it is set and valid UTF-8, "." when it is set but not
// valid UTF-8, and the platform's LocalAppData folder when it is not set.
fs::path local_app_data_base() {
  if (auto local = env_text("LOCALAPPDATA")) return utf8_path(*local);
  // Reached when env_text gave nothing, which covers both a missing variable and invalid UTF-8;
  // this second look tells the two apart.
  if (env_value("LOCALAPPDATA")) return ".";
  return local_app_data_folder();
}

// An empty string counts as blank too, since the search finds nothing in it.
bool ascii_blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

fs::path quarantine_root() {
  if (auto root = env_trimmed("OSTEL_QUARANTINE_ROOT")) return utf8_path(*root);
  fs::path base;
  // An empty LOCALAPPDATA is passed over here, whereas local_app_data_base would take it as the
  // base.
  if (auto local = env_text("LOCALAPPDATA"); local && !local->empty()) {
    base = utf8_path(*local);
  } else {
    base = local_app_data_folder();
  }
  return base / "OSTEL" / "Quarantine";
}

fs::path av_quarantine_root() {
  if (auto v = env_text("OSTEL_AV_QUARANTINE_ROOT"); v && !v->empty()) return utf8_path(*v);
  return quarantine_root() / "av-vault";
}

fs::path ledger_root() {
  if (auto v = env_text("OSTEL_LEDGER_ROOT")) return utf8_path(*v);
  // Without a usable LOCALAPPDATA this gives ./OSTEL/Ledger, which depends on the working
  // directory; the platform's folder is not asked.
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "Ledger";
}

fs::path handover_root() {
  if (auto v = env_text("OSTEL_HANDOVER_ROOT")) return utf8_path(*v);
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "Handover";
}

fs::path handover_imports_root() {
  const fs::path root = handover_root();
  // An empty override gives an empty root: there is nothing to create, and the result is the
  // relative folder "imports".
  if (!root.empty()) (void)platform::make_private_dir(root);
  fs::path imports = root / "imports";
  (void)platform::make_private_dir(imports);
  return imports;
}

fs::path trends_root() {
  if (auto v = env_text("OSTEL_TRENDS_ROOT")) return utf8_path(*v);
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "Trends";
}

fs::path maintenance_root() {
  if (auto v = env_text("OSTEL_MAINTENANCE_ROOT")) return utf8_path(*v);
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "Maintenance";
}

fs::path evidence_ledger_folder() {
  if (auto v = env_text("OSTEL_EVIDENCE_LEDGER_ROOT")) return utf8_path(*v);
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "EvidenceLedger";
}

fs::path fleet_store_dir() {
  if (auto local = env_text("LOCALAPPDATA")) return utf8_path(*local) / "OSTEL" / "Fleet";
  return fs::path("OSTEL") / "Fleet";
}

fs::path fleet_export_dir() {
  if (auto profile = env_text("USERPROFILE")) return utf8_path(*profile) / "Downloads";
  return fs::path("Downloads");
}

fs::path device_assurance_root() {
  if (auto v = env_text("OSTEL_DEVICE_ASSURANCE_ROOT")) return utf8_path(*v);
  return local_app_data_base() / "OSTEL" / "DeviceAssurance";
}

fs::path peripheral_verifier_root() {
  if (auto v = env_text("OSTEL_PERIPHERAL_VERIFIER_ROOT")) return utf8_path(*v);
  return local_app_data_base() / "OSTEL" / "PeripheralVerifier";
}

fs::path vantrel_engine_root() {
  if (auto v = env_text("OSTEL_VANTREL_ROOT")) return utf8_path(*v);
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or("."));
  return base / "OSTEL" / "vantrel";
}

fs::path security_findings_folder() {
  // Read with env_value, so a value that is not valid UTF-8 still counts as set and does not lead
  // to the default.
  if (auto root = env_value("OSTEL_SECURITY_FINDINGS_ROOT")) return utf8_path(*root);
  return local_app_data_folder() / "OSTEL" / "SecurityFindings";
}

fs::path resident_runtime_location() {
  if (auto v = env_text("VELK_RESIDENT_RUNTIME")) return utf8_path(*v);
  return local_app_data_folder() / "OSTEL" / "resident";
}

fs::path resident_runtime_folder() {
  fs::path dir = resident_runtime_location();
  (void)platform::make_private_dir(dir);
  return dir;
}

namespace {

const fs::path& shared_state_folder() {
  // Built once, on the first call, and handed out by reference; no variable affects it.
  static const fs::path shared("/var/lib/velk");
  return shared;
}

}  // namespace

fs::path rule_pack_state_folder() {
  if (auto v = env_text("VELK_STATE_DIR")) return utf8_path(*v);
  const fs::path& shared = shared_state_folder();
  if (platform::exists(shared, platform::Links::Followed)) return shared;
  // A result that tests false means the folder was made. Otherwise, for instance without rights
  // under /var/lib, the resident's folder serves instead; that call creates the runtime folder but
  // not "state" inside it.
  if (!platform::make_private_dir(shared)) return shared;
  return resident_runtime_folder() / "state";
}

fs::path rule_pack_state_location() {
  if (auto v = env_text("VELK_STATE_DIR")) return utf8_path(*v);
  const fs::path& shared = shared_state_folder();
  if (platform::exists(shared, platform::Links::Followed)) return shared;
  // Can differ from rule_pack_state_folder while /var/lib/velk is missing: this names the
  // resident's "state", but the other may create the shared folder, and from then on both return
  // that.
  return resident_runtime_location() / "state";
}

fs::path resident_prefs_file() {
  if (auto v = env_text("VELK_RESIDENT_PREFS"); v && !v->empty()) return utf8_path(*v);
  return resident_runtime_folder() / "resident-prefs.json";
}

// Preferences at /x/p.json give /x/realtime-protection.json. Without an override for the
// preferences, the call also creates the runtime folder.
fs::path realtime_choice_file() { return resident_prefs_file().parent_path() / "realtime-protection.json"; }

fs::path scan_ext_folder() {
  if (auto dir = env_value("VELK_SCAN_EXT_DIR")) {
    fs::path p = utf8_path(*dir);
    (void)platform::create_directories(p);
    return p;
  }
  return resident_runtime_folder();
}

std::optional<std::string> scan_modes_local_app_data() {
  auto v = env_value("LOCALAPPDATA");
  if (!v || ascii_blank(*v)) return std::nullopt;
  return v;
}

fs::path scan_modes_base() {
  if (auto local = scan_modes_local_app_data()) return utf8_path(*local);
  // This user's own data folder: a shared temporary folder would let another
  // account own the folder the schedule is read from.
  return local_app_data_folder();
}

std::optional<fs::path> startup_log_file() {
  fs::path base;
  // An exception from the folder lookup becomes an empty result here; the other functions let it
  // through to their callers.
  try {
    base = local_app_data_folder();
  } catch (...) {
    return std::nullopt;
  }
  if (base.empty()) return std::nullopt;
  return base / "VELK" / "logs" / "startup.log";
}

fs::path removal_state_folder() {
  if (auto v = env_value("VELK_REMOVAL_STATE")) {
    const std::string_view trimmed = trim_white_space(*v);
    // A rejected override is not an error: the default below is used.
    if (!trimmed.empty() && trimmed.find('\0') == std::string_view::npos) return utf8_path(trimmed);
  }
  fs::path base = ".";
  // Being set is enough: an empty LOCALAPPDATA still wins over HOME and gives the relative
  // OSTEL/removal-scan.
  if (auto local = env_value("LOCALAPPDATA")) {
    base = utf8_path(*local);
  } else if (auto home = env_value("HOME")) {
    base = utf8_path(*home);
  }
  return base / "OSTEL" / "removal-scan";
}

fs::path user_home_dir() {
  if (auto v = env_text("USERPROFILE")) return utf8_path(*v);
  if (auto v = env_text("HOME")) return utf8_path(*v);
  // Joining a name to an empty path gives a relative one, so callers need to test for it.
  return {};
}

}  // namespace velk::paths
