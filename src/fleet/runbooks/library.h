// The built-in runbook library: ten field-engineer procedures, written once,
// signed with Ed25519 and compiled into the program as JSON text. Every use
// parses the text again, verifies its signature against the compiled public
// key and checks each step's action against a fixed list. The signed content
// was written for macOS; on Windows each runbook is shown through a Windows
// overlay whose steps are all manual guidance, and a run changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fleet {

struct LibraryStep {
  std::string id;
  std::string label;
  std::string action;
  bool gated = false;
  std::string instruction;
  bool operator==(const LibraryStep&) const = default;
};

struct LibraryRunbook {
  std::string id;
  std::uint32_t version = 0;
  std::string name;
  std::string preconditions;
  std::vector<std::string> evidence;
  std::vector<LibraryStep> steps;
  std::string postCheck;
  std::vector<std::string> platforms;
  std::string valueNote;
  bool operator==(const LibraryRunbook&) const = default;
};

struct SignedLibrary {
  std::uint32_t schemaVersion = 0;
  std::string bundleId;
  std::uint32_t libraryVersion = 0;
  std::vector<LibraryRunbook> runbooks;
  std::string signatureHex;
};

// The answer of runbook_library_list.
struct LibraryListing {
  bool ok = false;
  std::string summary;
  std::string bundleId;
  std::uint32_t libraryVersion = 0;
  bool signatureValid = false;
  std::vector<LibraryRunbook> runbooks;
  std::string platformNote;
};

// The answer of runbook_library_run.
struct LibraryRunResult {
  bool ok = false;
  std::string runbookId;
  std::string name;
  std::string outcome;
  std::string summary;
  std::string detail;
  std::vector<LibraryStep> steps;
  bool ledgerRecorded = false;
  std::string platformNote;
};

using RunbookPublicKey = std::array<std::uint8_t, 32>;

// The key the built-in library is signed for.
const RunbookPublicKey& runbook_library_public_key();
// The library text compiled into the program.
std::string_view embedded_runbook_library();

// The library text and the key it is verified with: the built-in pair unless
// a test names its own.
struct LibrarySource {
  std::string_view text = embedded_runbook_library();
  RunbookPublicKey key = runbook_library_public_key();
};

// The 13 step actions a verified library may use.
inline constexpr std::array<std::string_view, 13> kRunbookActionAllowlist = {"core_runbook:flush_dns",
                                                                             "core_runbook:renew_dhcp",
                                                                             "core_runbook:rebuild_spotlight",
                                                                             "core_runbook:reset_bluetooth",
                                                                             "core_runbook:reset_dock",
                                                                             "core_runbook:reset_launchservices",
                                                                             "core_runbook:reset_printing",
                                                                             "core_runbook:rebuild_mail",
                                                                             "network:flush_dns",
                                                                             "noop:manual",
                                                                             "m365:clear_teams_caches",
                                                                             "m365:clear_outlook_roam",
                                                                             "browser:purge_cache_session_defaults"};

// The compact JSON the signature covers: schemaVersion, bundleId,
// libraryVersion and runbooks, every runbook and step with all its keys.
Result<std::string> runbook_signing_json(const SignedLibrary& library);
// One byte 1, then the SHA-256 of the signing JSON.
Result<std::array<std::uint8_t, 33>> runbook_signing_message(const SignedLibrary& library);

// Parses the library text and checks schema version, signature encoding and
// length, the key, the Ed25519 signature and the step actions, in that order;
// the first failure is the answer.
Result<SignedLibrary> verify_runbook_library(const LibrarySource& source);
inline Result<SignedLibrary> verify_runbook_library() { return verify_runbook_library(LibrarySource{}); }

// A manual guidance step: action "noop:manual", not gated.
LibraryStep manual_step(std::string id, std::string label, std::string instruction);

// The Windows content of the verified runbooks, rb01 to rb10; an id the
// library lacks is left out, and runbooks with other ids are not shown.
std::vector<LibraryRunbook> runbook_library_run_windows(const std::vector<LibraryRunbook>& verified);

// Verifies the library and lists its Windows overlay.
LibraryListing build_library_listing(const LibrarySource& source);
inline LibraryListing build_library_listing() { return build_library_listing(LibrarySource{}); }

// True for the three step actions that delete data permanently.
bool runbook_catalog_lookup(std::string_view action);

// One library runbook run: the consent gate at its first destructive step,
// the library verified again, and the Windows overlay's manual steps. Nothing
// on the machine is changed. `listing` is the listing the gate is judged on.
LibraryRunResult run_library_runbook(const LibraryListing& listing, const LibrarySource& source,
                                     std::string_view runbook_id, bool consent,
                                     const std::optional<std::string>& confirmation_token);
inline LibraryRunResult run_library_runbook(std::string_view runbook_id, bool consent,
                                            const std::optional<std::string>& confirmation_token) {
  return run_library_runbook(build_library_listing(), LibrarySource{}, runbook_id, consent, confirmation_token);
}

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::LibraryStep> {
  using T = velk::fleet::LibraryStep;
  static constexpr std::string_view name = "LibraryStep";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("label", &T::label), field("action", &T::action),
                 default_field("gated", &T::gated), default_field("instruction", &T::instruction)};
};

template <>
struct velk::json::RecordShape<velk::fleet::LibraryRunbook> {
  using T = velk::fleet::LibraryRunbook;
  static constexpr std::string_view name = "LibraryRunbook";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("version", &T::version),
                                            field("name", &T::name),
                                            field("preconditions", &T::preconditions),
                                            field("evidence", &T::evidence),
                                            field("steps", &T::steps),
                                            field("postCheck", &T::postCheck),
                                            field("platforms", &T::platforms),
                                            default_field("valueNote", &T::valueNote)};
};

template <>
struct velk::json::RecordShape<velk::fleet::SignedLibrary> {
  using T = velk::fleet::SignedLibrary;
  static constexpr std::string_view name = "SignedLibrary";
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion), field("bundleId", &T::bundleId),
                                            field("libraryVersion", &T::libraryVersion),
                                            field("runbooks", &T::runbooks), field("signatureHex", &T::signatureHex)};
};

template <>
struct velk::json::RecordShape<velk::fleet::LibraryListing> {
  using T = velk::fleet::LibraryListing;
  static constexpr std::string_view name = "LibraryListing";
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("bundleId", &T::bundleId),
                                            field("libraryVersion", &T::libraryVersion),
                                            field("signatureValid", &T::signatureValid),
                                            field("runbooks", &T::runbooks),
                                            field("platformNote", &T::platformNote)};
};

template <>
struct velk::json::RecordShape<velk::fleet::LibraryRunResult> {
  using T = velk::fleet::LibraryRunResult;
  static constexpr std::string_view name = "LibraryRunResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("runbookId", &T::runbookId),
                                            field("name", &T::name),
                                            field("outcome", &T::outcome),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("steps", &T::steps),
                                            field("ledgerRecorded", &T::ledgerRecorded),
                                            field("platformNote", &T::platformNote)};
};
