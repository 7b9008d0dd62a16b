// How a client gets back into the machine and back to their data: disk
// encryption, local accounts, where the credential stores lie, backup
// destinations, restore points and the Recycle Bin, with checklists. Every
// fact is read; nothing is changed, and no secret is opened.
#pragma once

#include <optional>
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

// Carries facts from PowerShell answers and folder probes into two plain records, AuthOverview for
// sign-in and RecoveryOverview for recovery. A script's answer reaches a reader ending in _from as
// a Result, and the reader folds a failure into its ordinary return value, as "Unavailable: ..."
// text or an empty list, so callers need no separate error path. The functions ending in _read
// gather these parts into one record. The RecordShape specialisations at the end tie JSON names to
// members, so a field added to a struct also needs an entry there.
struct DiskEncryptionStatus {
  bool enabled = false;
  // Read this before enabled: a failed query leaves both false, while protection that is off gives
  // statusKnown true and enabled false.
  bool statusKnown = false;
  bool deferred = false;
  std::string detail;
  std::string recoveryNote;
  bool operator==(const DiskEncryptionStatus&) const = default;
};

struct LocalAccountRow {
  // uid holds the account's SID text, or an em dash when the script gave no string for it.
  std::string name, realName, uid;
  bool isAdmin = false;
  bool isHidden = false;
  std::string home;
  bool operator==(const LocalAccountRow&) const = default;
};

struct CredentialStorePath {
  // kind is a short tag such as "dpapi-protect" or "credentials-local"; "unavailable" marks the
  // row that stands in when no folder was found.
  std::string path, kind, note;
  bool operator==(const CredentialStorePath&) const = default;
};

struct AuthOverview {
  // Filled from the BitLocker answer, whatever the member's name suggests.
  DiskEncryptionStatus filevault;
  std::vector<LocalAccountRow> accounts;
  std::vector<CredentialStorePath> keychains;
  std::string icloudNote;
  std::vector<std::string> recoveryChecklist;
  std::string scannedAt;
};

struct RestorePointRow {
  // name takes the whole line the script gave, not a part of it.
  std::string name, source, detail;
  bool operator==(const RestorePointRow&) const = default;
};

struct TrashItem {
  // sizeHint is text for display, "folder" or "5 bytes", so it is not fit for sorting or adding
  // up.
  std::string name, path, sizeHint;
  bool operator==(const TrashItem&) const = default;
};

struct RecoveryOverview {
  bool tmEnabled = false;
  std::string tmDestinations;
  std::string tmLatest;
  // Can hold a single "Unavailable: ..." line in place of restore points, so a list that is not
  // empty does not prove that a point exists.
  std::vector<std::string> localTmSnapshots;
  // Stays empty when the restore points could not be read, because a failure line makes no row.
  std::vector<RestorePointRow> apfsSnapshots;
  std::vector<TrashItem> trashItems;
  std::string trashNote;
  std::vector<std::string> migrationChecklist;
  std::string scannedAt;
};

// extern gives these constants external linkage; a plain const at namespace scope would be private
// to each source file.
extern const std::string_view kBitLockerScript;
extern const std::string_view kAccountsScript;
extern const std::string_view kBackupDestinationsScript;
extern const std::string_view kRestorePointsScript;

// The readers of the scripts' answers (a runner failure as the error).
DiskEncryptionStatus disk_encryption_from(const Result<json::Value>& answer);
// Rows come back in byte order of name, so upper case sorts before lower case. Rows without a
// usable name are dropped, and a failed answer gives an empty list.
std::vector<LocalAccountRow> local_accounts_from(const Result<json::Value>& answer);
std::string backup_destinations_from(const Result<json::Value>& answer);
// An empty list means the query worked and found nothing; a failure gives one "Unavailable: ..."
// line instead.
std::vector<std::string> restore_points_from(const Result<json::Value>& answer);

// Whether the destinations text names an active destination. Decided from
// the script's own lines only: never from a failure text.
bool backup_destination_active(std::string_view destinations);

// The credential-store folders that exist (presence only), or the single
// "unavailable" row.
std::vector<CredentialStorePath> probe_credential_stores();
std::string backup_destinations_text();
std::vector<std::string> list_restore_points();
// Gives nullopt for a line that starts with "Unavailable: ", so a failure text is not shown as a
// restore point.
std::optional<RestorePointRow> restore_point_row(std::string_view line);

// Up to 40 entries of the Recycle Bin folder `bin` (C:\$Recycle.Bin).
std::vector<TrashItem> recycle_bin_items(const std::string& bin);

AuthOverview auth_overview_read();
ActionResult auth_keychain_check_answer();
ActionResult open_users_settings();
RecoveryOverview recovery_overview_read();
ActionResult recovery_tm_status_answer();
ActionResult recovery_create_snapshot_answer();
ActionResult open_backup_settings();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable signin_recovery_scripts();

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::DiskEncryptionStatus> {
  using T = velk::maintenance::DiskEncryptionStatus;
  static constexpr std::string_view name = "DiskEncryptionStatus";
  // The strings are the JSON names and the pointers the C++ members, so renaming a member leaves
  // the JSON unchanged, while editing a string changes it for whoever reads it.
  static constexpr auto fields =
      std::tuple{field("enabled", &T::enabled), field("statusKnown", &T::statusKnown), field("deferred", &T::deferred),
                 field("detail", &T::detail), field("recoveryNote", &T::recoveryNote)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::LocalAccountRow> {
  using T = velk::maintenance::LocalAccountRow;
  static constexpr std::string_view name = "LocalAccountRow";
  static constexpr auto fields =
      std::tuple{field("name", &T::name),       field("realName", &T::realName), field("uid", &T::uid),
                 field("isAdmin", &T::isAdmin), field("isHidden", &T::isHidden), field("home", &T::home)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::CredentialStorePath> {
  using T = velk::maintenance::CredentialStorePath;
  static constexpr std::string_view name = "CredentialStorePath";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("kind", &T::kind), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::AuthOverview> {
  using T = velk::maintenance::AuthOverview;
  static constexpr std::string_view name = "AuthOverview";
  // filevault, accounts and keychains hold records whose own shapes are specialised above; a
  // specialisation has to be declared before the first use that would instantiate the template.
  static constexpr auto fields =
      std::tuple{field("filevault", &T::filevault),   field("accounts", &T::accounts),
                 field("keychains", &T::keychains),   field("icloudNote", &T::icloudNote),
                 field("recoveryChecklist", &T::recoveryChecklist), field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::RestorePointRow> {
  using T = velk::maintenance::RestorePointRow;
  static constexpr std::string_view name = "RestorePointRow";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("source", &T::source), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::TrashItem> {
  using T = velk::maintenance::TrashItem;
  static constexpr std::string_view name = "TrashItem";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("path", &T::path), field("sizeHint", &T::sizeHint)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::RecoveryOverview> {
  using T = velk::maintenance::RecoveryOverview;
  static constexpr std::string_view name = "RecoveryOverview";
  static constexpr auto fields = std::tuple{
      field("tmEnabled", &T::tmEnabled),         field("tmDestinations", &T::tmDestinations),
      field("tmLatest", &T::tmLatest),           field("localTmSnapshots", &T::localTmSnapshots),
      field("apfsSnapshots", &T::apfsSnapshots), field("trashItems", &T::trashItems),
      field("trashNote", &T::trashNote),         field("migrationChecklist", &T::migrationChecklist),
      field("scannedAt", &T::scannedAt)};
};
