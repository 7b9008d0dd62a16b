// The first phase of an uninstall: starting an installed application's own
// uninstaller (a registry "reg:" entry) or removing its Store package (an
// "appx:" entry). Leftovers are the uninstall plan's (plan.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::care {

// What the uninstall-string lookup script prints for one registry key.
struct UninstallLookup {
  std::optional<std::string> Quiet;   // QuietUninstallString
  std::optional<std::string> Normal;  // UninstallString
  std::optional<std::string> Name;    // DisplayName
  std::optional<std::string> Error;   // the exception message when the key could not be read
  bool operator==(const UninstallLookup&) const = default;
};

// The key of `id` ("reg:" optional, provider and "/" forms accepted) when it
// lies under one of the four Uninstall roots, is shorter than 512 bytes and
// holds no ".."; nothing otherwise.
std::optional<std::string> normalize_uninstall_key(std::string_view id);

// Runs the uninstall of the application identified by `id` (the inventory's
// "reg:…" or "appx:…" path) and answers its ActionResult; every refusal and
// failure is an answer with ok false. The caller checks the user's
// confirmation first: this starts the uninstaller.
ActionResult uninstall_application(std::string_view id);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable uninstall_scripts();

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::UninstallLookup> {
  static constexpr std::string_view name = "UninstallLookup";
  static constexpr auto fields = std::tuple{
      optional_field("Quiet", &velk::care::UninstallLookup::Quiet), optional_field("Normal", &velk::care::UninstallLookup::Normal),
      optional_field("Name", &velk::care::UninstallLookup::Name), optional_field("Error", &velk::care::UninstallLookup::Error)};
};
