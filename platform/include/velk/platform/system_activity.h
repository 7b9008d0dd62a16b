// What the scan modes ask of the system to pace themselves: the user's last
// input, the processor count, lowered priority, the drive roots to sweep,
// the drives present and the power source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// The tick count (milliseconds since start-up, 32 bits as the system keeps
// it) of the last keyboard or mouse event, and the tick count now.
struct InputTicks {
  std::uint32_t lastInput = 0;
  std::uint32_t now = 0;
};

// What kind of drive a root is, as GetDriveTypeW tells it.
enum class DriveKind { Unknown, Fixed, Removable, Optical, Remote, RamDisk };

struct PresentDrive {
  std::filesystem::path root;
  DriveKind kind = DriveKind::Unknown;
  bool operator==(const PresentDrive&) const = default;
};

class SystemActivity {
 public:
  virtual ~SystemActivity() = default;
  // Nothing when the system cannot say (no input source, a service session).
  virtual std::optional<InputTicks> last_input() const = 0;
  // Logical processors as the system reports them; may be 0.
  virtual unsigned processor_count() const = 0;
  // Lowers the whole process to below-normal priority; never raised again.
  // False when the system refused.
  virtual bool lower_process_priority() = 0;
  // Puts the calling thread into background mode until it ends.
  virtual bool lower_thread_priority() = 0;
  // The fixed-drive roots to sweep, in drive order (A:\ to Z:\ on Windows;
  // "/" and the real, non-pseudo mounts here).
  virtual std::vector<std::filesystem::path> drive_roots() const = 0;
  // Every drive root present now with its kind, in drive order
  // (GetLogicalDrives and GetDriveTypeW on Windows; here "/" as a fixed drive
  // and the removable and optical mounts of /proc/self/mountinfo, judged by
  // /sys/block).
  virtual std::vector<PresentDrive> present_drives() const = 0;
  // The AC line status as GetSystemPowerStatus reports it: 0 on battery, 1 on
  // mains power, 255 unknown. Nothing when the call fails (here: when
  // /sys/class/power_supply lists no supply).
  virtual std::optional<std::uint8_t> ac_line_status() const = 0;
  // Further drive roots to watch beside the system drive, in drive order:
  // the present drives A:\ to Z:\ other than C:\ on Windows; here the real
  // mounts other than "/" of /proc/self/mounts (pseudo file systems left
  // out), each a folder. Stand-ins that do not say have none.
  virtual std::vector<std::filesystem::path> mounted_roots() const { return {}; }
};

inline SystemActivity& system_activity() { return current<SystemActivity>(); }

}  // namespace velk::platform
