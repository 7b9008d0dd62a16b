// This machine's readings: the DMI identity and os-release, /proc/meminfo,
// the thermal zones and the first battery of sysfs, each below a root that
// stands for "/".
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "system_tables.h"
#include "velk/base/text.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/machine_text.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Collects machine facts by reading small text files below a root folder and handing their text to
// the parsers in text. HostMachineReadings builds each path with at(), so another root gives
// readings from another tree; the kernel release and host name are the exception, since uname()
// asks the running kernel. A file that cannot be read leaves its field empty or at its default and
// does not fail the whole reading, except for memory(), which has a single source. Nothing is
// cached: each call reads again.
constexpr std::size_t kSmallFile = 4096;

std::optional<std::string> read_small(const fs::path& p, std::size_t cap = kSmallFile) {
  return host::read_proc_file(p.string(), cap);
}

std::string value_of(const fs::path& p) {
  const auto t = read_small(p);
  return t ? text::sysfs_value(*t) : std::string();
}

// The entries of a folder sorted by name, numbers inside names compared as
// numbers (thermal_zone2 before thermal_zone10); empty when it cannot be
// listed.
std::vector<fs::path> sorted_entries(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  const auto key = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    unsigned long long n = 0;
    // Names in out begin with the prefix, so this points at the rest of the name, possibly at its
    // end.
    const char* b = name.data() + prefix.size();
    const auto [end, err] = std::from_chars(b, name.data() + name.size(), n);
    // The rest must be a number to its last character: thermal_zone2 gives 2 and thermal_zone10
    // gives 10. Other names get the largest value and sort last, among themselves by name; with an
    // empty prefix, BAT0 and BAT1 are ordered that way.
    return std::pair(err == std::errc() && end == name.data() + name.size() ? n : ~0ull, name);
  };
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
  return out;
}

class HostMachineReadings final : public MachineReadings {
 public:
  explicit HostMachineReadings(fs::path root) : root_(std::move(root)) {}

  std::optional<IdentityReading> identity() const override {
    IdentityReading r;
    const fs::path dmi = at("sys/class/dmi/id");
    r.manufacturer = value_of(dmi / "sys_vendor");
    r.model = value_of(dmi / "product_name");
    r.serial = value_of(dmi / "product_serial");  // root only
    // The larger cap is needed because cpuinfo repeats its block for each logical processor.
    if (const auto cpu = read_small(at("proc/cpuinfo"), 1 << 20)) r.chip = text::cpuinfo_model_name(*cpu).value_or("");
    if (const auto os = read_small(at("etc/os-release"), 64 * 1024)) {
      r.os_caption = text::os_release_value(*os, "PRETTY_NAME").value_or("");
      r.os_version = text::os_release_value(*os, "VERSION_ID").value_or("");
    }
    struct utsname u {};
    if (::uname(&u) == 0) {
      r.os_build = utf8_lossy(u.release);
      r.host = utf8_lossy(u.nodename);
    }
    return r;
  }

  std::optional<MemoryReading> memory() const override {
    const auto m = read_small(at("proc/meminfo"), 64 * 1024);
    return m ? text::meminfo_counters(*m) : std::nullopt;
  }

  std::optional<std::vector<ThermalZoneReading>> thermal_zones() const override {
    std::vector<ThermalZoneReading> zones;
    for (const fs::path& zone : sorted_entries(at("sys/class/thermal"), "thermal_zone")) {
      std::error_code ec;
      // Follows links, which matters because sysfs lists its zones as symbolic links.
      if (!fs::is_directory(zone, ec)) continue;
      ThermalZoneReading z;
      z.name = value_of(zone / "type");
      if (z.name.empty()) z.name = utf8_lossy(zone.filename().string());
      // A zone whose temperature cannot be read stays in the list, without a reading.
      if (const auto t = read_small(zone / "temp")) z.celsius = text::thermal_celsius(*t);
      zones.push_back(std::move(z));
    }
    return zones;
  }

  std::optional<BatteryReading> battery() const override {
    for (const fs::path& supply : sorted_entries(at("sys/class/power_supply"), "")) {
      // Mains adapters and other supplies share this folder; the first battery in name order is
      // the one reported.
      if (value_of(supply / "type") != "Battery") continue;
      BatteryReading b;
      b.present = true;
      b.percent = value_of(supply / "capacity");
      b.status = text::battery_status_code(value_of(supply / "status"));
      return b;
    }
    // No battery is a valid answer, told by a default reading and not by nullopt.
    return BatteryReading{};
  }

  std::optional<std::vector<DiskWearReading>> disk_wear() const override { return std::nullopt; }

 private:
  // rel must not start with "/": joining an absolute path would discard the root.
  fs::path at(std::string_view rel) const { return root_ / rel; }
  fs::path root_;
};

}  // namespace

std::unique_ptr<MachineReadings> machine_readings_at(const std::filesystem::path& root) {
  return std::make_unique<HostMachineReadings>(root);
}

template <>
MachineReadings& host_instance<MachineReadings>() {
  static HostMachineReadings instance{"/"};
  return instance;
}

}  // namespace velk::platform
