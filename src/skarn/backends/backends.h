// The small routines the self-defence backends share: the test that keeps
// this product's own programs and core system programs out of checks and
// removals, the quarantine forwarder that stands behind process removal,
// and the dimension test offered to the condition scoring.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::skarn {

// Core system programs, compared with the key of is_own_program_image.
inline constexpr std::array<std::string_view, 21> kProtectedImageNames = {
    "systemd", "init",   "launchd", "dbus-daemon", "gnome-shell", "plasma",   "xorg",
    "xwayland", "apt",   "apt-get", "dpkg",        "rpm",         "dnf",      "pacman",
    "winlogon", "csrss", "lsass",   "services",    "explorer",    "smss",     "wininit"};

// True when the file name of `path` (after its last "/" or "\"), with every
// trailing ".exe" removed in any letter case (Windows file names ignore
// case) and in ASCII lower case, is one of this product's programs (at
// least 4 characters starting "velk", or "ostel") or one of
// kProtectedImageNames.
bool is_own_program_image(std::string_view path);

// True for the dimension ids "battery_health", "storage" and "security",
// exactly as written.
bool is_battery_storage_security_dimension(std::string_view dimension_id);

// The controller's quarantine fallback: hands a program image to the
// quarantine (module "threat_detection") and answers the batch id or the
// refusal text.
class QuarantineForwarder {
 public:
  virtual ~QuarantineForwarder() = default;
  virtual Result<std::string> quarantine_image(std::string_view image_path);
  // The second operation of the fallback: it has nothing to report.
  virtual Status report() { return {}; }
};

}  // namespace velk::skarn
