/*
 * Builds the computer's identity record from a native reading or, where there is none, from a
 * PowerShell script's JSON answer. Both sources pass through the same rules: text is trimmed,
 * blank text counts as missing, and a missing value becomes kUnknown or, for the host name, a
 * fallback. Uptime is added last and comes from the system information in both cases. The
 * remaining functions turn members of a JSON answer into optional values and label/value lines,
 * where a member that gives no value adds no line.
 */
#include "diagnostics/identity/identity.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "support/env.h"
#include "velk/base/json/writer.h"
#include "velk/base/text.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/system_info.h"

namespace velk::diagnostics {
namespace {

constexpr std::uint64_t kIdentityTimeoutSecs = 30;
constexpr std::uint64_t kCaptureTimeoutSecs = 30;

// Treats empty and blank text alike, so callers have a single "missing" case to handle. It returns
// a copy because the trimmed view still points into the caller's text.
std::optional<std::string> known(std::string_view s) {
  const std::string_view t = trim_white_space(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string or_unknown(std::optional<std::string> s) { return s ? std::move(*s) : std::string(kUnknown); }

// Joins the two with a space when both are known and otherwise uses the one that is, so a blank
// model leaves "Dell Inc." without a trailing space.
std::string combined_model(std::optional<std::string> maker, std::optional<std::string> model) {
  if (maker && model) return *maker + " " + *model;
  if (maker) return *maker;
  if (model) return *model;
  return std::string(kUnknown);
}

std::string host_fallback() { return env_text("COMPUTERNAME").value_or(std::string(kUnknown)); }

ComputerIdentity all_unknown(std::string host) {
  const std::string u(kUnknown);
  // The values are positional and must follow the member order of ComputerIdentity, with the host
  // sixth. The 0 is a placeholder that read_computer_identity overwrites with the uptime.
  return ComputerIdentity{u, u, u, u, u, std::move(host), 0};
}

// Has two ways to fail. If the run gives no answer, hostname.exe is asked before COMPUTERNAME; if
// the script answers but not with success, COMPUTERNAME is used directly. In both cases the other
// texts are unknown.
ComputerIdentity from_script() {
  const Result<json::Value> answer = powershell_run(kIdentityScript, {}, kIdentityTimeoutSecs);
  if (!answer) {
    // The script never ran: hostname.exe may still name the machine.
    const std::optional<std::string> named = known(run_capture_stdout(system32_dir("hostname.exe"), {}));
    return all_unknown(named ? *named : host_fallback());
  }
  const json::Value* ok = answer->find("ok");
  // "ok" must be the boolean true: a text "true" or a number 1 discards the whole answer, even if
  // other members are filled in.
  if (!answer->is_object() || ok == nullptr || !ok->is_bool() || !ok->as_bool()) return all_unknown(host_fallback());
  const json::Value& v = *answer;
  ComputerIdentity id;
  id.model = combined_model(known_text_member(v, "Manufacturer"), known_text_member(v, "Model"));
  id.chip = or_unknown(known_text_member(v, "Chip"));
  id.serial = or_unknown(known_text_member(v, "Serial"));
  auto caption = known_text_member(v, "OsCaption");
  // The caption is preferred and the version stands in when it is blank: a caption of just a
  // no-break space with version "10.0.19045" gives "10.0.19045".
  id.osVersion = or_unknown(caption ? std::move(caption) : known_text_member(v, "OsVersion"));
  id.osBuild = or_unknown(known_text_member(v, "OsBuild"));
  auto host = known_text_member(v, "Host");
  id.hostName = host ? std::move(*host) : host_fallback();
  return id;
}

// Mirrors from_script field by field. A rule changed in one has to be changed in the other, or the
// same machine would be described differently depending on the source.
ComputerIdentity from_reading(const platform::IdentityReading& r) {
  ComputerIdentity id;
  id.model = combined_model(known(r.manufacturer), known(r.model));
  id.chip = or_unknown(known(r.chip));
  id.serial = or_unknown(known(r.serial));
  auto caption = known(r.os_caption);
  id.osVersion = or_unknown(caption ? std::move(caption) : known(r.os_version));
  id.osBuild = or_unknown(known(r.os_build));
  auto host = known(r.host);
  id.hostName = host ? std::move(*host) : host_fallback();
  return id;
}

}  // namespace

// 'Stop' turns cmdlet errors into exceptions, so one failed query reaches the catch and the answer
// is ok = false. The [string] casts turn a null property into empty text, which known then treats
// as missing. The member names must match those read in from_script.
const std::string_view kIdentityScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $cs = Get-CimInstance Win32_ComputerSystem | Select-Object -First 1 Manufacturer, Model, Name
  $bios = Get-CimInstance Win32_BIOS | Select-Object -First 1 SerialNumber
  $cpu = Get-CimInstance Win32_Processor | Select-Object -First 1 Name
  $os = Get-CimInstance Win32_OperatingSystem | Select-Object -First 1 Caption, Version, BuildNumber, CSName
  $chip = ''
  if ($null -ne $cpu) { $chip = [string]$cpu.Name }
  [pscustomobject]@{
    ok = $true
    Manufacturer = [string]$cs.Manufacturer
    Model = [string]$cs.Model
    Serial = [string]$bios.SerialNumber
    Chip = $chip
    OsCaption = [string]$os.Caption
    OsVersion = [string]$os.Version
    OsBuild = [string]$os.BuildNumber
    Host = [string]$os.CSName
  }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

ComputerIdentity read_computer_identity() {
  const std::optional<platform::IdentityReading> native = platform::machine_readings().identity();
  ComputerIdentity id = native ? from_reading(*native) : from_script();
  // Whole seconds, with the rest cut off: 90,999 ms gives 90.
  id.uptimeSecs = platform::system_info().uptime_ms() / 1000;
  return id;
}

std::string run_capture_stdout(std::string_view program, const std::vector<std::string>& args) {
  const Result<ProgramOutput> run = run_allowlisted_program(program, args, kCaptureTimeoutSecs);
  // A failed run and a program that printed nothing look the same to the caller.
  return run ? run->stdout_text : std::string();
}

std::optional<std::string> json_text_member(const json::Value& value, std::string_view key) {
  const json::Value* m = value.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

bool script_answer_ok(const json::Value& value) {
  const json::Value* ok = value.find("ok");
  return value.is_object() && ok != nullptr && ok->is_bool() && ok->as_bool();
}

std::optional<std::string> known_text_member(const json::Value& value, std::string_view key) {
  const std::optional<std::string> text = json_text_member(value, key);
  return text ? known(*text) : std::nullopt;
}

// Empty strings, nulls, arrays and objects fall through to the next key, while false and 0 are
// values and end the search. Strings are not trimmed here, unlike in known_text_member.
std::optional<std::string> line_value(const json::Value& object, const std::vector<std::string_view>& keys) {
  for (const std::string_view key : keys) {
    const json::Value* m = object.find(key);
    if (m == nullptr) continue;
    if (m->is_string() && !m->as_string().empty()) return m->as_string();
    if (m->is_bool()) return std::string(m->as_bool() ? "true" : "false");
    if (m->is_int()) return std::to_string(m->as_int());
    if (m->is_uint()) return std::to_string(m->as_uint());
    if (m->is_float()) return json::format_double(m->as_float());
  }
  return std::nullopt;
}

void add_text_line(std::vector<InventoryLine>& lines, std::string_view label, const json::Value& object,
                   const std::vector<std::string_view>& keys) {
  if (auto v = line_value(object, keys)) lines.push_back(InventoryLine{std::string(label), std::move(*v)});
}

std::optional<std::uint64_t> json_u64_member(const json::Value& object, std::string_view key) {
  const json::Value* m = object.find(key);
  if (m == nullptr) return std::nullopt;
  if (m->is_uint()) return m->as_uint();
  if (m->is_int()) return 0;  // negative
  if (m->is_float()) {
    const double d = m->as_float();
    if (std::isnan(d) || d <= 0) return 0;
    // The limit is 2^64, which a double holds exactly. The test must come before the cast, because
    // casting a double outside the target's range is undefined behaviour; 1e30 ends here.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  if (!m->is_string()) return std::nullopt;
  std::string_view s = m->as_string();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // At most one "+" has been dropped, and a digit must follow. So "+", " 1" and the text "-5" give
  // nothing, although the number -5 gives 0.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow sets ec, and the end check refuses trailing characters, so "12 MB" is not read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string format_byte_size(std::uint64_t n) {
  constexpr std::uint64_t kMb = 1ull << 20, kGb = 1ull << 30;
  // The unit is chosen on the exact byte count, before any division: 1048575 stays in bytes, and
  // 536870912 becomes "512 MB".
  if (n < kMb) return std::to_string(n) + " bytes";
  std::string out;
  if (n < kGb) {
    json::append_fixed(out, static_cast<double>(n) / static_cast<double>(kMb), 0);
    return out + " MB (" + std::to_string(n) + " bytes)";
  }
  json::append_fixed(out, static_cast<double>(n) / static_cast<double>(kGb), 1);
  return out + " GB (" + std::to_string(n) + " bytes)";
}

void add_bytes_line(std::vector<InventoryLine>& lines, const json::Value& object, std::string_view key) {
  // The label is fixed whatever the key, and system_section looks for that exact text. A negative
  // number still adds a line, reading "0 bytes".
  if (const auto n = json_u64_member(object, key)) lines.push_back(InventoryLine{"Total physical memory", format_byte_size(*n)});
}

void add_status_line(std::vector<InventoryLine>& lines, std::string_view text) {
  lines.push_back(InventoryLine{"Status", std::string(text)});
}

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::identity_scripts() {
  return {
      product_script("identity.machine", kIdentityScript, "machine_identity"),
  };
}
