// The text readers of the machine readings: os-release, cpuinfo, meminfo,
// sysfs values and the kernel's route table.
#include "velk/platform/machine_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::platform::text {
namespace {

// Each line of `text` (the pieces between line feeds).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (const std::string_view line : split(text, '\n')) f(line);
}

std::vector<std::string_view> fields(std::string_view line) { return split_words(line, " \t"); }

// Takes the text only if all of it is one number that fits T. Leading spaces, a "+", a "0x" prefix
// or trailing letters make it fail, as does overflow, so "12kB" is refused rather than read as 12.
template <class T>
bool whole(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The dotted form of an address the kernel printed as the hex of its bytes
// in this machine's order.
std::string dotted(std::uint32_t raw) {
  // Copying the memory keeps the byte order the kernel printed from: on a little-endian machine
  // the text 04030201 gives the bytes 1, 2, 3, 4.
  unsigned char b[4];
  std::memcpy(b, &raw, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view os_release, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(os_release, [&](std::string_view line) {
    line = trim_ascii(line);
    // The first match wins, as the line loop cannot be left early. The "=" must follow the key at
    // once, so "ID" does not match "ID_LIKE=".
    if (found || line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') return;
    std::string_view v = line.substr(key.size() + 1);
    std::string out;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Inside double quotes a backslash is dropped only before a quote, backslash, dollar sign
        // or backtick; before other letters it stays. Single-quoted text is taken literally.
        if (v[i] == '\\' && i + 1 < v.size() && std::strchr("\"\\$`", v[i + 1]) != nullptr) ++i;
        out.push_back(v[i]);
      }
    } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      out.assign(v.substr(1, v.size() - 2));
    } else {
      out.assign(v);
    }
    found = utf8_lossy(out);
  });
  return found;
}

std::optional<std::string> cpuinfo_model_name(std::string_view cpuinfo) {
  std::optional<std::string> found;
  for_each_line(cpuinfo, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (found || colon == std::string_view::npos || trim_ascii(line.substr(0, colon)) != "model name") return;
    found = utf8_lossy(trim_ascii(line.substr(colon + 1)));
  });
  return found;
}

// Takes the first readable value of each counter. Without a total there is no reading, while a
// missing free or available counter is reported as 0. A total of 16384 kB comes out as 16.
std::optional<MemoryReading> meminfo_counters(std::string_view meminfo) {
  std::optional<std::uint64_t> total, free, available;
  for_each_line(meminfo, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    std::uint64_t kb = 0;
    if (f.size() < 2 || !whole(f[1], kb)) return;
    if (f[0] == "MemTotal:" && !total) total = kb;
    else if (f[0] == "MemFree:" && !free) free = kb;
    else if (f[0] == "MemAvailable:" && !available) available = kb;
  });
  if (!total) return std::nullopt;
  // Whole MB, halves to even as PowerShell's [math]::Round gives them.
  const auto mb = [](std::uint64_t kb) { return std::nearbyint(static_cast<double>(kb) / 1024.0); };
  return MemoryReading{mb(available.value_or(0)), mb(free.value_or(0)), mb(*total), "/proc/meminfo"};
}

std::optional<double> thermal_celsius(std::string_view temp) {
  const std::string_view t = trim_ascii(temp);
  long long milli = 0;
  if (!whole(t, milli)) return std::nullopt;
  // Millidegrees are rounded to one decimal: 45678 / 100 is 456.78, rounds to 457, and gives 45.7.
  return std::nearbyint(static_cast<double>(milli) / 100.0) / 10.0;
}

// Text that matches none of the four states, empty text included, gives "2".
std::string battery_status_code(std::string_view status) {
  const std::string_view s = trim_ascii(status);
  if (s == "Discharging") return "1";
  if (s == "Full") return "3";
  if (s == "Charging") return "6";
  if (s == "Not charging") return "11";
  return "2";
}

std::vector<DefaultRoute> default_routes_from(std::string_view proc_net_route) {
  constexpr unsigned kUp = 0x1, kGateway = 0x2;
  std::vector<DefaultRoute> out;
  for_each_line(proc_net_route, [&](std::string_view line) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const std::vector<std::string_view> f = fields(line);
    std::uint32_t dest = 0, gateway = 0, flags = 0, metric = 0, mask = 0;
    // The heading line is dropped here too, because "Destination" is not a whole hex number. The
    // metric is decimal, while the address, flag and mask columns are hex.
    if (f.size() < 8 || !whole(f[1], dest, 16) || !whole(f[2], gateway, 16) || !whole(f[3], flags, 16) ||
        !whole(f[6], metric) || !whole(f[7], mask, 16)) {
      return;
    }
    // A default route has both destination and mask zero; it is kept only if it is up and goes
    // through a gateway.
    if (dest != 0 || mask != 0 || (flags & kUp) == 0 || (flags & kGateway) == 0) return;
    out.push_back(DefaultRoute{utf8_lossy(f[0]), dotted(gateway), metric});
  });
  // Lowest metric first; routes with equal metrics keep their order in the table.
  std::stable_sort(out.begin(), out.end(), [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
  return out;
}

std::string sysfs_value(std::string_view bytes) {
  return utf8_lossy(trim_ascii(bytes.substr(0, bytes.find('\n'))));
}

namespace {

// The words of a resolv.conf line after its keyword, when the line is one;
// a "#" or ";" starts a comment.
std::optional<std::vector<std::string_view>> resolv_words(std::string_view line, std::string_view keyword) {
  // No value means the line has another keyword, whereas an empty list means the keyword stood
  // alone; resolv_conf_search depends on the difference.
  const std::size_t comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  std::vector<std::string_view> f = fields(line);
  if (f.empty() || f[0] != keyword) return std::nullopt;
  f.erase(f.begin());
  return f;
}

}  // namespace

std::vector<std::string> resolv_conf_servers(std::string_view resolv_conf) {
  std::vector<std::string> out;
  for_each_line(resolv_conf, [&](std::string_view line) {
    const auto w = resolv_words(trim_ascii(line), "nameserver");
    // Only the first word counts, and a "nameserver" line without one adds nothing.
    if (w && !w->empty()) out.push_back(utf8_lossy(w->front()));
  });
  return out;
}

std::vector<std::string> resolv_conf_search(std::string_view resolv_conf) {
  std::vector<std::string> out;
  for_each_line(resolv_conf, [&](std::string_view line) {
    line = trim_ascii(line);
    auto w = resolv_words(line, "search");
    if (!w) {
      w = resolv_words(line, "domain");
      if (w && w->size() > 1) w->resize(1);
    }
    if (!w) return;
    // Each "search" or "domain" line replaces what came before, so the last one wins, and a bare
    // "search" leaves the list empty. A "domain" line contributes one word at most.
    out.clear();
    for (std::string_view d : *w) out.push_back(utf8_lossy(d));
  });
  return out;
}

// The state decides unless it is "unknown"; then bit 0 of the hex flags does, so "0x1003" counts
// as up. Flags that cannot be read count as down.
bool interface_is_up(std::string_view operstate, std::string_view flags) {
  const std::string_view state = trim_ascii(operstate.substr(0, operstate.find('\n')));
  if (state == "up") return true;
  if (state != "unknown") return false;
  std::string_view f = trim_ascii(flags.substr(0, flags.find('\n')));
  // The prefix has to go because the number parser does not accept "0x", even in base 16.
  if (f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) f.remove_prefix(2);
  std::uint32_t bits = 0;
  return whole(f, bits, 16) && (bits & 0x1) != 0;
}

std::string link_speed_text(std::string_view speed) {
  const std::string_view s = trim_ascii(speed.substr(0, speed.find('\n')));
  std::uint64_t mbps = 0;
  // A speed of "-1" fails the unsigned parse and gives empty text, as does 0.
  if (!whole(s, mbps) || mbps == 0) return {};
  return std::to_string(mbps) + " Mbps";
}

}  // namespace velk::platform::text
