// The text readers behind the machine readings and the network
// configuration: pure functions over the kernel's and the distribution's
// files, shared by every build so that tests and fuzzers feed them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/platform/machine_readings.h"
#include "velk/platform/network_config.h"

namespace velk::platform::text {

// The value of a KEY=value line of os-release text, unquoted ("…" or '…',
// with the shell escapes \" \\ \$ \` inside double quotes); nothing when the
// key is missing.
std::optional<std::string> os_release_value(std::string_view os_release, std::string_view key);

// The value of the first "model name" line of /proc/cpuinfo, trimmed of the
// blanks around it; nothing when there is none.
std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo);

// MemAvailable, MemFree and MemTotal of /proc/meminfo in MB, rounded; nothing
// when MemTotal is missing.
std::optional<MemoryReading> meminfo_counters(std::string_view meminfo);

// A thermal zone's "temp" file (millidegrees) in degrees Celsius to one
// decimal; nothing when it is not a whole number.
std::optional<double> thermal_celsius(std::string_view temp);

// A power supply's "status" text as the Win32_Battery status number text.
std::string battery_status_code(std::string_view status);

// The default routes of /proc/net/route text: destination 0 with the gateway
// flag up, sorted by metric (stable); malformed lines are skipped.
std::vector<DefaultRoute> default_routes_from(std::string_view proc_net_route);

// Any bytes as valid UTF-8 with the first line's end and the blanks around
// it cut, as a one-line sysfs or proc value reads.
std::string sysfs_value(std::string_view bytes);

// The "nameserver" addresses of resolv.conf text, in order.
std::vector<std::string> resolv_conf_servers(std::string_view resolv_conf);

// The search domains of resolv.conf text: the last "search" or "domain" line
// gives them, as the resolver reads it.
std::vector<std::string> resolv_conf_search(std::string_view resolv_conf);

// Whether an interface is up by its sysfs "operstate" and "flags" files:
// "up", or "unknown" (the loopback, tunnels) with the IFF_UP flag set.
bool interface_is_up(std::string_view operstate, std::string_view flags);

// A sysfs "speed" file (megabits per second) as "{n} Mbps"; empty when it is
// not a positive whole number (-1 for a link that is down).
std::string link_speed_text(std::string_view speed);

}  // namespace velk::platform::text
