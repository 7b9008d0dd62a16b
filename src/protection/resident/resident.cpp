#include "protection/resident/resident.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include <velk/platform/process_identity.h>
#include <velk/platform/registry.h>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPidFileBytes = 64 * 1024;

}  // namespace

int resident_main(const std::vector<std::string>& args) {
  // Only the usage answers are served in this build; the resident run and
  // its sub-commands come with the resident itself.
  if (args.size() == 1 && args.front() == "evaluate") {
    std::fputs("usage: velk-daemon evaluate PATH\n", stderr);
    return 2;
  }
  std::fprintf(stderr, "%s\n", kResidentUsage);
  return 2;
}

fs::path resident_runtime_dir() { return paths::resident_runtime_folder(); }

std::vector<std::uint32_t> parse_resident_pids(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.empty()) continue;
    if (piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) id = 0;
    if (id == 0) continue;
    bool seen = false;
    for (std::uint32_t x : out) seen = seen || x == id;
    if (!seen) out.push_back(id);
  }
  return out;
}

Status stop_resident_process() {
  Result<std::string> text = read_file_bounded(resident_runtime_dir() / "resident.pid", kMaxPidFileBytes);
  if (!text) return {};  // no pid file: nothing recorded as running
  const std::uint32_t self = platform::process_identity().pid();
  std::vector<std::string> others;
  for (std::uint32_t id : parse_resident_pids(*text)) {
    if (id != self) others.push_back(std::to_string(id));
  }
  if (others.empty()) return {};
  // Stopping a process is not available in this build, so a recorded
  // resident is reported as still running rather than claimed stopped.
  return err("background protection is still running (pid " + join(others, ", ") + ")");
}

Result<std::string> remove_resident_autostart() {
  std::vector<std::string> notes;
  // No sign-in task can exist here (the task scheduler is a Windows tool), so
  // the task deletion has nothing to report. The Run value lives in the
  // registry store.
  platform::RegistryStatus reg =
      platform::registry().delete_value(platform::RegistryRoot::CurrentUser, kRunKey, kResidentAutostartName);
  if (reg.ok()) {
    notes.push_back(fmt::format("deleted startup entry {}", kResidentAutostartName));
  } else if (!reg.not_found()) {
    notes.push_back("reg delete skipped: " + reg.error);
  }
  Status stop = stop_resident_process();
  if (stop) return join(notes, "; ");
  if (notes.empty()) return err(stop.error());
  return err(join(notes, "; ") + "; " + stop.error());
}

}  // namespace velk
