// The system probe on this machine: /proc/modules, /sys/module and /proc.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "velk/platform/system_probe.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Far above any real module list or srcversion text.
constexpr std::size_t kMaxModulesBytes = 8u << 20;
// A checksum text longer than this is cut, not refused.
constexpr std::size_t kMaxChecksumBytes = 256;

// Reads at most `limit` bytes, and returns an empty text when the file cannot be opened.
std::string read_small(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out;
  out.resize(limit);
  in.read(out.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit puts the stream in a failed state, yet gcount still tells how
  // many bytes arrived. The buffer, sized to the limit beforehand, is cut to that.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string trim_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The name becomes one folder of a path under /sys/module, so it must not step out of it.
bool safe_module_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

class HostSystemProbe final : public SystemProbe {
 public:
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }

  std::vector<LoadedKernelModule> kernel_modules() const override {
    std::vector<LoadedKernelModule> out;
    std::istringstream lines(read_small("/proc/modules", kMaxModulesBytes));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string name, size_text;
      // Only the first two words of a line are used; a line without both is skipped.
      if (!(words >> name >> size_text) || !safe_module_name(name)) continue;
      std::uint64_t size = 0;
      const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
      // The size must be a number to its last character, or the module is left out.
      if (ec != std::errc{} || end != size_text.data() + size_text.size()) continue;
      LoadedKernelModule m;
      m.name = name;
      m.size = size;
      // Many modules have no srcversion file; their checksum is empty and they are still listed.
      m.checksum = trim_line_end(read_small(fs::path("/sys/module") / name / "srcversion", kMaxChecksumBytes));
      out.push_back(std::move(m));
    }
    return out;
  }

  std::vector<std::uint32_t> process_ids() const override {
    std::vector<std::uint32_t> out;
    std::error_code ec;
    // An error ends the walk, and the ids found so far are returned.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::uint32_t pid = 0;
      const auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (perr == std::errc{} && p == name.data() + name.size() && !name.empty()) out.push_back(pid);
    }
    // The order of a directory listing is not promised, so the ids are put in ascending order
    // here.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

template <>
SystemProbe& host_instance<SystemProbe>() {
  static HostSystemProbe instance;
  return instance;
}

}  // namespace velk::platform
