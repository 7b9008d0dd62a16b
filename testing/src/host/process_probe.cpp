/*
 * Looks at running processes through the text files Linux keeps under /proc. The group and command
 * line searches walk the numeric folder names, while the other functions read the files of one
 * given pid. A process can end between two reads, so a file that cannot be read is treated as an
 * ordinary result.
 */
#include "velk/testing/process_probe.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velk::testing {

int live_group_members(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one. In "17 (a) b) S 1 42" the rest is "S 1 42": state S, parent 1,
    // group 42.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    // Zombies (Z) and dead processes (X) keep an entry for a while but no longer run.
    if (group == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

std::vector<pid_t> live_processes_mentioning(std::string_view text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by zero bytes, so a text with a space does not match
    // across two arguments. The calling process is listed too if its own command line holds the
    // text.
    if (cmdline.find(text) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const char state = process_state(pid);
    if (state != 'Z' && state != 'X' && state != '?') out.push_back(pid);
  }
  return out;
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// A zombie counts as gone, so the answer does not depend on whether its parent has reaped it yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::optional<std::size_t> resident_peak_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream value(line.substr(6));
    std::size_t kib = 0;
    // The kernel gives this peak in units of 1024 bytes: "VmHWM: 2048 kB" becomes 2097152.
    if (value >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace velk::testing
