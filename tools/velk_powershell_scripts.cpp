// velk-powershell-scripts: the catalogue of every PowerShell script the
// product can send to Windows PowerShell, for the PowerShell tests.
//
//   velk-powershell-scripts list
//       every script as one JSON array: its name, the command it serves, its
//       form ("runner" or "command-line"), its arguments with their sample
//       values, its text, the text PowerShell receives ("sent": the runner's
//       envelope with the arguments substituted) and, for the runner form,
//       the -EncodedCommand argument of that text ("encoded").
//   velk-powershell-scripts check-sources SRC-ROOT FILE...
//       checks that the catalogue is whole: the names are unique, every line
//       of every raw PowerShell text (R"ps( or R"PS() of the given source
//       files appears in a catalogued script, and every source file that
//       writes PowerShell (an $ErrorActionPreference line, a raw PowerShell
//       text or a command line of its own to powershell.exe) lists its
//       scripts in a table. Prints each miss; exit status 1 when there is any.
//   velk-powershell-scripts answer RUNS-FILE COMMAND [JSON-ARGS]
//       the answer of one command's Windows worker, as JSON, with its
//       PowerShell scripts and programs answered from RUNS-FILE (scripted
//       runs, as velk-invoke's VELK_INVOKE_SCRIPTED_RUNS reads them) and the
//       network, machine and storage readings of Windows (none of the
//       system's own, so that the workers run their scripts); the command bodies only adapt
//       these workers. Exit status 1 for an unknown command or bad input.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "assurance/peripherals/peripheral_overview.h"
#include "care/cleanup/cleanup.h"
#include "care/performance/performance.h"
#include "care/software/software.h"
#include "care/uninstaller/plan.h"
#include "care/uninstaller/uninstall.h"
#include "diagnostics/crash_summary/crash_summary.h"
#include "diagnostics/disk/disk.h"
#include "diagnostics/event_logs/event_logs.h"
#include "diagnostics/hardware_health/hardware_health.h"
#include "diagnostics/identity/identity.h"
#include "diagnostics/inventory/inventory.h"
#include "diagnostics/network/network.h"
#include "diagnostics/vitals/vitals.h"
#include "diagnostics/wifi/wifi.h"
#include "fleet/store/fleet_devices.h"
#include "maintenance/helper/helper.h"
#include "maintenance/signin_recovery/signin_recovery.h"
#include "posture/config_profiles/config_profiles.h"
#include "posture/persistence/persistence_audit.h"
#include "posture/privacy/privacy_actions.h"
#include "posture/privacy/privacy_review.h"
#include "posture/security_centre/security_centre.h"
#include "posture/security_posture/bitlocker.h"
#include "posture/security_posture/defender_status.h"
#include "posture/security_posture/system_checks.h"
#include "scanning/threat_scan/threat_scan.h"
#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/script_catalogue.h"
#include "fake_machine_readings.h"
#include "fake_network_config.h"
#include "posture/security_posture/posture_report.h"
#include "shell/process_runner/testing/scripted_runs.h"
#include "support/files.h"
#include "velk/platform/system_info.h"
#include "velk/base/json/codec.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace {

using velk::ProductScript;
using velk::ScriptTable;

// Every module's table.
ScriptTable catalogue() {
  ScriptTable all;
  // The braced list holds plain function pointers, so each entry must be a function without
  // parameters that returns a ScriptTable by value. A module whose function is not listed here is
  // absent from both the list and check-sources modes.
  for (ScriptTable (*table)() : {
           &velk::posture::system_check_scripts, &velk::posture::defender_status_scripts,
           &velk::posture::bitlocker_scripts, &velk::posture::persistence_scripts,
           &velk::posture::security_centre_scripts, &velk::posture::config_profile_scripts,
           &velk::privacy::privacy_review_scripts, &velk::privacy::privacy_action_scripts,
           &velk::assurance::peripheral_scripts, &velk::maintenance::signin_recovery_scripts,
           &velk::maintenance::helper_scripts, &velk::care::performance_scripts,
           &velk::care::uninstaller_plan_scripts, &velk::care::uninstall_scripts, &velk::care::software_scripts,
           &velk::care::irreversible_scripts, &velk::fleet::fleet_device_scripts,
           &velk::diagnostics::identity_scripts, &velk::diagnostics::event_log_scripts,
           &velk::diagnostics::wifi_scripts, &velk::diagnostics::vitals_scripts,
           &velk::diagnostics::network_scripts, &velk::diagnostics::disk_scripts,
           &velk::diagnostics::inventory_scripts, &velk::diagnostics::crash_summary_scripts,
           &velk::diagnostics::hardware_health_scripts, &velk::threat_scan::threat_scan_scripts,
           &velk::authenticode_scripts}) {
    // Each call returns a fresh table that lives until its loop ends, so its scripts can be moved
    // out. Duplicate names are kept here, and check_sources reports them.
    for (ProductScript& s : table()) all.push_back(std::move(s));
  }
  return all;
}

struct ListedArg {
  std::string name, value;
};
// The printed form of one ProductScript. Most members are copied from it, while sent and encoded
// are worked out by list_scripts, and encoded stays empty for the command-line form.
struct ListedScript {
  std::string name, serves, form;
  std::vector<ListedArg> args;
  std::string text, sent;
  std::optional<std::string> encoded;
  std::string source;
};

}  // namespace

// A specialisation must stand in a namespace that encloses its template, so the anonymous
// namespace is closed before this one and reopened after it. It also has to come before
// list_scripts, whose encode call uses it.
template <>
struct velk::json::RecordShape<ListedArg> {
  static constexpr std::string_view name = "ListedArg";
  static constexpr auto fields = std::tuple{field("name", &ListedArg::name), field("value", &ListedArg::value)};
};
template <>
struct velk::json::RecordShape<ListedScript> {
  using T = ListedScript;
  static constexpr std::string_view name = "ListedScript";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("serves", &T::serves), field("form", &T::form),
                 field("args", &T::args),  field("text", &T::text),     field("sent", &T::sent),
                 optional_field("encoded", &T::encoded), field("source", &T::source)};
};

namespace {

// 8u << 20 is 8,388,608 bytes, the bound check_sources passes for each source file it reads.
constexpr std::uint64_t kMaxSourceBytes = 8u << 20;

// Writes the bytes as they are, so percent signs in a script are not taken for a format. It adds
// no newline, so callers append their own.
void print(const std::string& text, std::FILE* to = stdout) { std::fwrite(text.data(), 1, text.size(), to); }

// Gathers the whole catalogue before printing, so a script whose sent text cannot be built leaves
// standard output empty, with the reason on standard error and status 1.
int list_scripts() {
  std::vector<ListedScript> out;
  for (const ProductScript& s : catalogue()) {
    auto sent = velk::product_script_sent_text(s);
    if (!sent) {
      print(fmt::format("{}: {}\n", s.name, sent.error()), stderr);
      return 1;
    }
    ListedScript l{s.name, s.serves, s.form == velk::ScriptForm::Runner ? "runner" : "command-line", {}, s.text,
                   *sent, std::nullopt, s.source};
    for (const velk::ScriptArg& a : s.args) l.args.push_back({a.name, a.value});
    // Encodes the sent text rather than the script's bare text, so that "encoded" and "sent"
    // describe the same input to PowerShell.
    if (s.form == velk::ScriptForm::Runner) l.encoded = velk::powershell_encoded_command(*sent);
    out.push_back(std::move(l));
  }
  print(velk::json::encode(out) + "\n");
  return 0;
}

// The raw PowerShell texts of one source file.
std::vector<std::string_view> raw_powershell_texts(std::string_view source) {
  std::vector<std::string_view> out;
  // The search is case-sensitive, so each spelling gets its own pass. The result therefore holds
  // all the ps texts first and then the PS ones, not the order of the source.
  for (std::string_view tag : {"ps", "PS"}) {
    // For the tag ps, open becomes R"ps( and close becomes )ps", the delimiters of a C++ raw
    // string.
    const std::string open = fmt::format("R\"{}(", tag), close = fmt::format("){}\"", tag);
    std::size_t at = 0;
    while ((at = source.find(open, at)) != std::string_view::npos) {
      const std::size_t begin = at + open.size();
      const std::size_t end = source.find(close, begin);
      // An opening without its closing delimiter ends the pass for this tag, and the texts found
      // so far are kept.
      if (end == std::string_view::npos) break;
      out.push_back(source.substr(begin, end - begin));
      // Continues behind the closing delimiter, so the inside of a text is never searched for
      // another opening.
      at = end + close.size();
    }
  }
  return out;
}

// A line of a text given to fmt::format reads with its braces doubled.
std::string undouble_braces(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    out.push_back(line[i]);
    // Skips the second brace of a pair: "if ($a) {{ exit }}" becomes "if ($a) { exit }". A single
    // brace is kept, and the bound check comes first so that a brace at the end of the line reads
    // nothing past it.
    if ((line[i] == '{' || line[i] == '}') && i + 1 < line.size() && line[i + 1] == line[i]) ++i;
  }
  return out;
}

// Looks for the line as written and with its braces undoubled, since a source text may be used
// directly or passed through fmt::format. It is a substring search over every script, so part of a
// longer line counts, and so does a match in another module's script.
bool catalogued_line(const ScriptTable& all, std::string_view line) {
  const std::string plain = undouble_braces(line);
  for (const ProductScript& s : all) {
    if (s.text.find(line) != std::string::npos || s.text.find(plain) != std::string::npos) return true;
  }
  return false;
}

// Decides whether check_sources examines a file at all. These are plain text searches, so a
// mention inside a comment counts as writing PowerShell too.
bool writes_powershell(std::string_view source) {
  return source.find("$ErrorActionPreference") != std::string_view::npos ||
         source.find("R\"ps(") != std::string_view::npos || source.find("R\"PS(") != std::string_view::npos ||
         source.find("powershell_exe_path()") != std::string_view::npos;
}

// Checks the catalogue itself first and then each file, reporting every miss and carrying on, so
// one run shows as many problems as it can. The status is 0 only when nothing was missed.
int check_sources(const std::filesystem::path& root, const std::vector<std::string>& files) {
  const ScriptTable all = catalogue();
  int misses = 0;
  // Counting and printing are tied together here so that the total in the last line agrees with
  // the misses printed above it.
  auto miss = [&](const std::string& what) {
    ++misses;
    print(what + "\n");
  };
  std::set<std::string> names;
  for (const ProductScript& s : all) {
    // insert gives false in second when the name is already in the set, so a name used three times
    // is reported twice.
    if (!names.insert(s.name).second) miss(fmt::format("script name {} is listed twice", s.name));
    if (s.text.empty()) miss(fmt::format("script {} has no text", s.name));
  }
  for (const std::string& file : files) {
    // The file is opened by the path as given. The root plays no part in reading and only shapes
    // the relative name below.
    auto text = velk::read_file_bounded(file, kMaxSourceBytes);
    if (!text) {
      miss(fmt::format("{}: {}", file, text.error()));
      continue;
    }
    if (!writes_powershell(*text)) continue;
    // Works on the text of the paths alone: root /src and file /src/care/a.cpp give care/a.cpp.
    // Both must be absolute or both relative, because a mix gives an empty path.
    const std::string relative = std::filesystem::path(file).lexically_relative(root).generic_string();
    bool listed = false;
    for (const ProductScript& s : all) {
      const std::string source = std::filesystem::path(s.source).generic_string();
      // A script's source may carry a longer prefix than the relative name, so
      // /work/src/care/a.cpp matches care/a.cpp. The added slash keeps a folder such as
      // daycare/a.cpp from matching as well.
      if (source == relative || source.ends_with("/" + relative)) listed = true;
    }
    if (!listed) miss(fmt::format("{}: writes PowerShell but lists no script in a table", relative));
    for (std::string_view raw : raw_powershell_texts(*text)) {
      for (std::string_view line : velk::split(raw, '\n')) {
        // Indentation is dropped, as is the carriage return of a CRLF file, so only the statement
        // itself has to appear in a catalogued script.
        line = velk::trim_ascii(line);
        // A {} is where fmt::format puts a value, so such a line differs from the catalogued text
        // and cannot be compared. Every line containing the two characters side by side is passed
        // over.
        if (line.empty() || line.find("{}") != std::string_view::npos) continue;
        if (!catalogued_line(all, line)) {
          miss(fmt::format("{}: a script with the line \"{}\" is in no table", relative, line));
          // One miss is enough for a raw text. The next raw text of the same file is still
          // checked.
          break;
        }
      }
    }
  }
  // Printed on every run, after the misses and also to standard output, so the output is not empty
  // even when nothing is wrong.
  print(fmt::format("{} scripts catalogued, {} problem(s)\n", all.size(), misses));
  return misses == 0 ? 0 : 1;
}

// This machine's system readings, but no storage volumes of their own, as
// on Windows, where the disk page reads them through PowerShell.
class WindowsStorageReadings final : public velk::platform::SystemInfo {
 public:
  // Keeps a reference and owns nothing, so the host readings must outlive this object.
  explicit WindowsStorageReadings(velk::platform::SystemInfo& host) : host_(host) {}
  velk::platform::SystemSnapshot snapshot_over(std::chrono::milliseconds window) const override {
    return host_.snapshot_over(window);
  }
  std::uint64_t uptime_ms() const override { return host_.uptime_ms(); }
  // The empty list stands for a system that reports no volumes of its own, which sends the disk
  // workers to their scripts.
  std::vector<velk::platform::StorageVolume> storage_volumes() const override { return {}; }

 private:
  velk::platform::SystemInfo& host_;
};

// The Windows worker of each command, its answer encoded.
using Worker = std::function<velk::Result<std::string>(const velk::json::Value& args)>;

template <typename F>
Worker no_args(F f) {
  // Ignores the JSON value it is given. The template lets workers with different result types
  // share one table, because each result is encoded to a string here.
  return [f](const velk::json::Value&) -> velk::Result<std::string> { return velk::json::encode(f()); };
}

// A worker whose arguments are the record A, read from the JSON arguments.
template <typename A, typename F>
Worker with_args(F f) {
  return [f](const velk::json::Value& args) -> velk::Result<std::string> {
    auto read = velk::json::decode<A>(args);
    // Arguments that do not fit the record come back as an error, and the worker is not run.
    if (!read) return velk::Err{read.error()};
    return velk::json::encode(f(*read));
  };
}

}  // namespace

// The arguments of the workers that take some, as their commands name them.
struct ServersArgs {
  std::vector<std::string> servers;
};
struct LevelArgs {
  std::uint32_t level = 0;
};
struct PathArgs {
  std::string path;
};
struct CaptureArgs {
  std::string site, notes;
};
struct SearchArgs {
  std::string query;
  std::uint32_t hours = 0;
};
struct MountArgs {
  std::string mountPoint;
};
struct AppPathArgs {
  std::string appPath;
};

// The argument shapes use required fields, so a missing key is an error. Running network_set_dns
// without JSON-ARGS, for example, decodes "{}" and fails for want of "servers".
template <>
struct velk::json::RecordShape<ServersArgs> {
  static constexpr std::string_view name = "ServersArgs";
  static constexpr auto fields = std::tuple{field("servers", &ServersArgs::servers)};
};
template <>
struct velk::json::RecordShape<LevelArgs> {
  static constexpr std::string_view name = "LevelArgs";
  static constexpr auto fields = std::tuple{field("level", &LevelArgs::level)};
};
template <>
struct velk::json::RecordShape<PathArgs> {
  static constexpr std::string_view name = "PathArgs";
  static constexpr auto fields = std::tuple{field("path", &PathArgs::path)};
};
template <>
struct velk::json::RecordShape<CaptureArgs> {
  static constexpr std::string_view name = "CaptureArgs";
  static constexpr auto fields = std::tuple{field("site", &CaptureArgs::site), field("notes", &CaptureArgs::notes)};
};
template <>
struct velk::json::RecordShape<SearchArgs> {
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{field("query", &SearchArgs::query), field("hours", &SearchArgs::hours)};
};
// The Authenticode check's answer (null when the check gave nothing).
template <>
struct velk::json::RecordShape<velk::SignatureInfo> {
  using T = velk::SignatureInfo;
  static constexpr std::string_view name = "SignatureInfo";
  // The publisher key is left out when there is none, while the two flags are written either way.
  static constexpr auto fields = std::tuple{optional_field("publisher", &T::publisher), field("signed", &T::is_signed),
                                            field("microsoft_signed", &T::microsoft_signed)};
};
template <>
struct velk::json::RecordShape<AppPathArgs> {
  static constexpr std::string_view name = "AppPathArgs";
  static constexpr auto fields = std::tuple{field("appPath", &AppPathArgs::appPath)};
};
template <>
struct velk::json::RecordShape<MountArgs> {
  static constexpr std::string_view name = "MountArgs";
  static constexpr auto fields = std::tuple{field("mountPoint", &MountArgs::mountPoint)};
};

namespace {

// Maps a command name to the call that produces its answer. A worker without parameters goes in
// through no_args; one with parameters needs an argument record, its shape and a small lambda that
// unpacks the record.
const std::map<std::string, Worker, std::less<>>& workers() {
  namespace d = velk::diagnostics;
  namespace p = velk::posture;
  // Built once, on the first call, and then shared, so the iterator that answer takes from one
  // call can be compared with end() from another.
  static const std::map<std::string, Worker, std::less<>> table = {
      {"security_posture", no_args(&p::security_posture_windows)},
      {"security_centre_windows_status", no_args(&p::security_centre_windows_status_worker)},
      {"security_listening_ports", no_args(&p::listening_ports_windows)},
      {"security_config_profiles", no_args(&p::config_profiles_windows)},
      {"security_persistence_audit", no_args(&p::persistence_audit_windows)},
      {"security_startup_applications", no_args(&p::startup_applications_windows)},
      {"network_connectivity_ladder", no_args(&d::connectivity_ladder_windows)},
      {"network_dns_info", no_args(&d::dns_info_worker)},
      {"network_proxy_state", no_args(&d::proxy_state_worker)},
      {"network_set_dns", with_args<ServersArgs>([](const ServersArgs& a) { return d::set_dns_worker(a.servers); })},
      {"network_wifi_scan", no_args(&d::wifi_scan_worker)},
      {"privacy_scan", no_args(&velk::privacy::privacy_review_windows)},
      {"privacy_set_telemetry",
       with_args<LevelArgs>([](const LevelArgs& a) { return velk::privacy::privacy_set_telemetry(a.level); })},
      {"peripheral_overview", no_args(&velk::assurance::run_peripheral_overview)},
      {"software_overview", no_args(&velk::care::installed_software_inventory)},
      {"software_uninstall_app",
       with_args<PathArgs>([](const PathArgs& a) { return velk::care::uninstall_application(a.path); })},
      {"uninstaller_plan",
       with_args<AppPathArgs>([](const AppPathArgs& a) { return velk::care::uninstall_plan(a.appPath); })},
      {"performance_overview", no_args(&velk::care::performance_inventory)},
      {"auth_overview", no_args(&velk::maintenance::auth_overview_read)},
      {"recovery_overview", no_args(&velk::maintenance::recovery_overview_read)},
      {"helper_status", no_args(&velk::maintenance::helper_status_read)},
      {"fleet_remote_status", no_args(&velk::fleet::fleet_remote_status)},
      {"fleet_capture_this_device", with_args<CaptureArgs>([](const CaptureArgs& a) {
         return velk::fleet::fleet_capture_this_device(a.site, a.notes);
       })},
      {"machine_identity", no_args(&d::read_computer_identity)},
      {"diagnostics_inventory", no_args(&d::collect_inventory)},
      {"diagnostics_crash_summary", no_args(&d::app_crash_events)},
      {"logs_crash_browse", no_args(&d::crash_report_walk)},
      {"logs_search",
       with_args<SearchArgs>([](const SearchArgs& a) { return d::event_log_search(a.query, a.hours); })},
      {"thermal_read", no_args(&d::thermal_worker)},
      {"network_status", no_args(&d::network_worker)},
      {"battery_report", no_args(&d::battery_worker)},
      {"disk_overview", no_args(&d::disk_health_inventory)},
      {"disk_verify_volume",
       with_args<MountArgs>([](const MountArgs& a) { return d::verify_volume_worker(a.mountPoint); })},
      {"disk_repair_volume",
       with_args<MountArgs>([](const MountArgs& a) { return d::repair_volume_worker(a.mountPoint); })},
      {"monitor_sample", no_args(&d::hardware_health_windows)},
      {"authenticode_signature", with_args<PathArgs>([](const PathArgs& a) {
         return velk::authenticode_signature(a.path, 8);
       })},
      {"threat_xprotect_history", no_args(&velk::threat_scan::threat_history_worker)},
      {"threat_defender_detections", no_args([] {
         // Starts at 0 for each call. Its final value is dropped, and only the detections are
         // encoded.
         std::uint64_t counter = 0;
         return velk::threat_scan::defender_detections(counter);
       })},
  };
  return table;
}

// Checks the command name, then the JSON, then the runs file, and only then calls the worker, so
// bad input is reported before any script could run.
int answer(const std::string& runs, const std::string& command, const std::string& args_text) {
  auto it = workers().find(command);
  if (it == workers().end()) {
    print(fmt::format("velk-powershell-scripts: no worker for {}\n", command), stderr);
    return 1;
  }
  auto args = velk::json::parse(args_text);
  if (!args) {
    print(fmt::format("velk-powershell-scripts: JSON-ARGS: {}\n", args.error()), stderr);
    return 1;
  }
  // Has to stay in scope until the worker has returned, since it holds the installed runs that
  // answer the worker's scripts.
  auto scripted = velk::testing::install_scripted_runs(runs);
  if (!scripted) {
    print(fmt::format("velk-powershell-scripts: {}\n", scripted.error()), stderr);
    return 1;
  }
  // Windows gives neither of these readings of its own: its workers read
  // them through PowerShell.
  velk::platform::testing::FakeNetworkConfig windows_network;
  // Each override is declared after the object it points to. Locals are destroyed in reverse
  // order, so the override is lifted before its fake goes away.
  velk::ScopedOverride<velk::platform::NetworkConfig> use_network(windows_network);
  velk::platform::testing::FakeMachineReadings windows_readings;
  velk::ScopedOverride<velk::platform::MachineReadings> use_readings(windows_readings);
  // Takes the host's readings before the override in the next statement replaces them, so the
  // forwarded calls reach the real machine and only the volumes are hidden.
  WindowsStorageReadings windows_storage(velk::platform::system_info());
  velk::ScopedOverride<velk::platform::SystemInfo> use_storage(windows_storage);
  auto out = it->second(*args);
  // An error here comes from with_args, when valid JSON does not fit the worker's argument record.
  // It goes to standard error, which keeps standard output for the answer alone.
  if (!out) {
    print(fmt::format("velk-powershell-scripts: {}: {}\n", command, out.error()), stderr);
    return 1;
  }
  print(*out + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so args[0] is the mode word and the sizes tested below include
  // it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "list") return list_scripts();
  // The file list may be empty, in which case only the catalogue's own names and texts are
  // checked.
  if (args.size() >= 2 && args[0] == "check-sources") {
    return check_sources(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "answer") {
    // Without a fourth argument the worker gets an empty object, which suits the commands that
    // take no arguments.
    return answer(args[1], args[2], args.size() == 4 ? args[3] : std::string("{}"));
  }
  print("usage: velk-powershell-scripts list | check-sources SRC-ROOT FILE... | answer RUNS-FILE COMMAND [JSON-ARGS]\n",
        stderr);
  // Status 2 marks a wrong command line, apart from the 1 that the modes return for their own
  // failures.
  return 2;
}
