// The computer's identity record and the small reading rules the diagnostic
// reports share: capturing a program's output, reading members of a
// script's JSON answer, and the label/value lines of the inventory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

// "—" (U+2014): a value the machine would not give.
inline constexpr std::string_view kUnknown = "\xE2\x80\x94";

struct ComputerIdentity {
  std::string model;
  std::string chip;
  std::string serial;
  std::string osVersion;
  std::string osBuild;
  std::string hostName;
  std::uint64_t uptimeSecs = 0;
  bool operator==(const ComputerIdentity&) const = default;
};

// The identity script, run without arguments.
extern const std::string_view kIdentityScript;

// The identity of this computer: the machine's own reading where the
// platform has one, else the identity script (30 s), with hostname.exe and
// COMPUTERNAME as fallbacks for the host name. Blocking; never fails, every
// value it could not read is "—".
ComputerIdentity read_computer_identity();

// Runs an allow-listed program with a 30-second time-out and answers its
// standard output as the runner decoded it, whatever the exit code; an
// empty text when the program is refused or cannot be started.
std::string run_capture_stdout(std::string_view program, const std::vector<std::string>& args);

// The text of the string member `key` of `value` when `value` is an object
// that has one.
std::optional<std::string> json_text_member(const json::Value& value, std::string_view key);

// Whether a script's answer is a success: an object whose "ok" is the
// boolean true.
bool script_answer_ok(const json::Value& value);

// The trimmed text of a string member that is not empty once trimmed.
std::optional<std::string> known_text_member(const json::Value& value, std::string_view key);

// A label/value line of a report.
struct InventoryLine {
  std::string label;
  std::string value;
  bool operator==(const InventoryLine&) const = default;
};

// The value of the first of `keys` that gives one: a non-empty string as it
// is, a boolean as "true"/"false", a number as its JSON text.
std::optional<std::string> line_value(const json::Value& object, const std::vector<std::string_view>& keys);
// Adds a line with that value when there is one.
void add_text_line(std::vector<InventoryLine>& lines, std::string_view label, const json::Value& object,
                   const std::vector<std::string_view>& keys);
// The member as an unsigned number: whole numbers (negative ones 0,
// fractions cut, huge ones the largest value) or a string of decimal digits
// with an optional "+"; nothing otherwise or on overflow of such a string.
std::optional<std::uint64_t> json_u64_member(const json::Value& object, std::string_view key);
// "N bytes", "N MB (n bytes)" or "N.N GB (n bytes)" (units of 2^20 and 2^30).
std::string format_byte_size(std::uint64_t bytes);
// A "Total physical memory" line when the member is a number by the rule above.
void add_bytes_line(std::vector<InventoryLine>& lines, const json::Value& object, std::string_view key);
// A "Status" line.
void add_status_line(std::vector<InventoryLine>& lines, std::string_view text);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable identity_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::ComputerIdentity> {
  static constexpr std::string_view name = "ComputerIdentity";
  using T = velk::diagnostics::ComputerIdentity;
  static constexpr auto fields = std::tuple{
      field("model", &T::model), field("chip", &T::chip), field("serial", &T::serial),
      field("osVersion", &T::osVersion), field("osBuild", &T::osBuild), field("hostName", &T::hostName),
      field("uptimeSecs", &T::uptimeSecs)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::InventoryLine> {
  static constexpr std::string_view name = "InventoryLine";
  using T = velk::diagnostics::InventoryLine;
  static constexpr auto fields = std::tuple{field("label", &T::label), field("value", &T::value)};
};
