/*
 * Starts the log, chooses a mode from the arguments and runs it. program_main begins the log
 * before it parses anything, so even a usage error leaves a first line, which includes the web
 * view version read from the registry. choose_mode only describes the request; program_main acts
 * on it. The window and self-test modes both go on to gui_run, while the others return their own
 * exit code.
 */
#include "main/program_main.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include <velk/platform/environment.h>
#include <velk/platform/registry.h>

#include "lib/gui_run.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/scan_modes/scan_mode_data.h"
#include "shell/startup_log/startup_log.h"
#include "skarn/cli/skarn_cli.h"
#include "velk/mosk/action_journal.h"
#include "velk/base/text.h"

namespace velk {
namespace {

// The UTF-16 text of a REG_SZ "pv" value up to its first NUL, or nullopt
// when the value is unusable or not valid UTF-16.
std::optional<std::string> version_from_value(const platform::RegistryValue& v) {
  if (v.type != platform::RegistryType::String || v.data.size() < 2) return std::nullopt;
  std::vector<std::uint16_t> units;
  // Bytes pair up low byte first, so 0x31 0x00 gives 0x0031, "1". The bound i + 1 drops an odd
  // last byte instead of reading past the end.
  for (std::size_t i = 0; i + 1 < v.data.size(); i += 2) {
    const auto u = static_cast<std::uint16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // A high surrogate needs a low one right after it, and the extra step skips that partner. A
    // low surrogate met on its own makes the whole value unusable.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8_lossy(units);
}

std::vector<std::string> without_program_name(const std::vector<std::string>& args) {
  // Without this check, begin() + 1 would step past the end of an empty list.
  if (args.empty()) return {};
  return {args.begin() + 1, args.end()};
}

bool any_is(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (const std::string& s : args) {
    if (s == a || s == b) return true;
  }
  return false;
}

void print_line(std::FILE* to, std::string_view text) {
  fmt::print(to, "{}\n", text);
  std::fflush(to);
}

// The autostart entry goes first, and if that fails the scan-mode data and the running process are
// left alone. A failed stop also gives 1, but by then the first two steps are done and reported.
int removal_run() {
  Result<std::string> removed = remove_resident_autostart();
  if (!removed) {
    print_line(stderr, removed.error());
    return 1;
  }
  print_line(stdout, *removed);
  print_line(stdout, remove_scan_mode_data());
  Status stopped = stop_resident_process();
  if (!stopped) {
    print_line(stderr, stopped.error());
    return 1;
  }
  return 0;
}

}  // namespace

std::string webview2_runtime_version() {
  using platform::RegistryRoot;
  static constexpr std::string_view kKeys[] = {
      "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
      "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"};
  // Four places are tried, machine-wide before per-user, and the first usable value wins.
  for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    for (std::string_view key : kKeys) {
      // The try sits inside the loop so that an exception costs one location and not the whole
      // search.
      try {
        std::optional<platform::RegistryValue> v = platform::registry().query_value(root, key, "pv");
        if (!v) continue;
        if (std::optional<std::string> version = version_from_value(*v)) return *version;
      } catch (...) {
        // the probe never fails; try the next location
      }
    }
  }
  return "(unavailable)";
}

std::string first_log_line(const std::vector<std::string>& args) {
  return startup_begin_text(args) + " os=windows webview2=" + webview2_runtime_version();
}

void startup_log_init(const std::vector<std::string>& args) {
  // The first line is passed as a callable, so the registry is probed only if startup_log_begin
  // calls it. When that returns false, the journal's fault log is left as it was.
  if (!startup_log_begin(startup_log_path(), [&] { return first_log_line(args); })) return;
  mosk::set_journal_fault_log([](std::string_view message) { startup_log_write(message); });
}

// Order sets the precedence: "skarn" in first place, then removal, resident and self-test.
// "--startup-selftest out.json --resident" therefore yields Resident. Arguments that match nothing
// are ignored and leave the default, Window.
CommandLineChoice choose_mode(const std::vector<std::string>& args) {
  using Mode = CommandLineChoice::Mode;
  CommandLineChoice choice;
  if (args.empty()) return choice;
  if (args.front() == "skarn") {
    choice.mode = Mode::Skarn;
    choice.skarn_args.assign(args.begin() + 1, args.end());
    return choice;
  }
  if (any_is(args, "--remove-persistence", "remove-persistence")) {
    choice.mode = Mode::Removal;
    return choice;
  }
  if (any_is(args, "--resident", "resident")) {
    choice.mode = Mode::Resident;
    return choice;
  }
  // The first self-test option found settles the result, since the loop body returns after
  // handling it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option != "--startup-selftest-second" && option != "--startup-selftest") continue;
    if (i + 1 >= args.size()) {
      choice.mode = Mode::SelftestUsageError;
      choice.usage_error = option + " requires a result.json path";
    } else if (const std::string& next = args[i + 1]; !next.empty() && next.front() == '-') {
      // A following word that starts with "-" counts as another option, not as a path.
      choice.mode = Mode::SelftestUsageError;
      choice.usage_error = option + " requires a result.json path, got " + next;
    } else {
      choice.mode = Mode::Selftest;
      choice.selftest = SelftestRequest{next, option == "--startup-selftest-second"};
    }
    return choice;
  }
  return choice;
}

int program_main(const std::vector<std::string>& args) {
  startup_log_init(args);
  const std::vector<std::string> rest = without_program_name(args);
  CommandLineChoice choice = choose_mode(rest);
  using Mode = CommandLineChoice::Mode;
  switch (choice.mode) {
    case Mode::Skarn:
      return run_skarn_cli(choice.skarn_args);
    case Mode::Removal:
      return removal_run();
    case Mode::Resident:
      // Gets the whole list without the program name, including words that stand before the
      // resident option.
      return resident_main(rest);
    case Mode::SelftestUsageError:
      print_line(stderr, choice.usage_error);
      return 2;
    // The variable and the request must be in place before gui_run starts, so this case sets them
    // and then leaves the switch to reach it.
    case Mode::Selftest:
      (void)platform::environment().set(kResidentDisableVariable, "1");
      (void)record_selftest_request(std::move(choice.selftest));
      break;
    case Mode::Window:
      break;
  }
  gui_run();
  return 0;
}

}  // namespace velk
