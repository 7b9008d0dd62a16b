// The elevated helper that VELK does not ship on Windows: a read-only status
// (data folders, services, idle settings, the preference key) and the
// answers of its refused actions. Nothing here starts or changes anything.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::maintenance {

struct HelperAction {
  std::string id, label, description;
  bool needsAdmin = false;
  bool operator==(const HelperAction&) const = default;
};

struct HelperPathEntry {
  std::string label, path;
  bool exists = false;
  std::string kind;  // dir, file, missing
  bool operator==(const HelperPathEntry&) const = default;
};

struct HelperServiceRow {
  std::string name, status, detail;
  bool operator==(const HelperServiceRow&) const = default;
};

struct HelperStatus {
  bool available = true;
  std::string mode;
  std::string note;
  std::vector<HelperAction> actions;
  std::vector<HelperPathEntry> pathStructure;
  std::vector<HelperServiceRow> backgroundServices;
  std::string idleQuitNote;
  std::string resetNote;
  std::string registryPrefsNote;
};

extern const std::string_view kServicesScript;
extern const std::string_view kIdleNoteScript;

// Gathers the status afresh (three reads, one after another). Blocking.
HelperStatus helper_status_read();

// The data root and its Quarantine and Fleet folders.
std::vector<HelperPathEntry> helper_path_rows();

// The services script's answer (a runner failure as the error) as rows.
std::vector<HelperServiceRow> service_rows_from(const Result<json::Value>& answer);

// A {ok, Text} script's answer as its note, with the fallbacks given.
std::string note_from(const Result<json::Value>& answer, std::string_view empty_text, std::string_view failed_text);

// The answer to an action id: always a refusal or an unavailable statement.
ActionResult helper_run_answer(std::string_view action_id);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable helper_scripts();

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::HelperAction> {
  using T = velk::maintenance::HelperAction;
  static constexpr std::string_view name = "HelperAction";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label),
                                            field("description", &T::description), field("needsAdmin", &T::needsAdmin)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::HelperPathEntry> {
  using T = velk::maintenance::HelperPathEntry;
  static constexpr std::string_view name = "HelperPathEntry";
  static constexpr auto fields = std::tuple{field("label", &T::label), field("path", &T::path),
                                            field("exists", &T::exists), field("kind", &T::kind)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::HelperServiceRow> {
  using T = velk::maintenance::HelperServiceRow;
  static constexpr std::string_view name = "HelperServiceRow";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("status", &T::status), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::HelperStatus> {
  using T = velk::maintenance::HelperStatus;
  static constexpr std::string_view name = "HelperStatus";
  static constexpr auto fields = std::tuple{
      field("available", &T::available),
      field("mode", &T::mode),
      field("note", &T::note),
      field("actions", &T::actions),
      field("pathStructure", &T::pathStructure),
      field("backgroundServices", &T::backgroundServices),
      field("idleQuitNote", &T::idleQuitNote),
      field("resetNote", &T::resetNote),
      field("registryPrefsNote", &T::registryPrefsNote)};
};
