// The Microsoft 365 cache optimizer, the e-mail client optimizer, the
// cloud-storage manager and the developer environment cleaner. This build has
// no engine for any of them: their workers answer fixed "Unavailable"
// statements with empty lists. The records, the requests and the token
// subjects are complete, because they are what the pages read and send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/runtime.h"
#include "support/service.h"
#include "velk/base/json/codec.h"

namespace velk::care {

// ---- Microsoft 365 ---------------------------------------------------------

enum class M365TargetKind {
  // These names have JSON words in EnumWords<M365TargetKind> further down. A new enumerator needs
  // a pair there as well, because nothing in the enum itself ties the two lists together.
  TeamsClassicCache,
  TeamsNewCache,
  OutlookRoamCache,
  OutlookProfileData,
  OneDriveAppCache,
  OfficeCache
};

// One row of a Microsoft 365 scan. The defaulted operator== compares all members, so a new member
// joins the comparison by itself, but it reaches JSON only when it is also added to
// RecordShape<M365Target>.
struct M365Target {
  std::string id;  // what m365_clear receives in targetIds
  // The default is just the first enumerator, not an "unknown" value, so code that fills a target
  // has to set the kind itself.
  M365TargetKind kind = M365TargetKind::TeamsClassicCache;
  std::string displayName;
  std::string path;
  std::uint64_t sizeBytes = 0;
  // present, highImpact and clearable are independent flags. The type allows a target that is
  // present yet not clearable, so a reader should test clearable rather than infer it from present
  // or from a non-zero size.
  bool present = false;
  bool highImpact = false;  // shown as guidance only
  std::string riskNote;
  bool clearable = false;
  bool operator==(const M365Target&) const = default;
};

// Starts as a failure with nothing found. scan_answer overwrites ok, the two texts and the time,
// so both running flags stay false in this build; that means no process was looked for, not that
// Teams and Outlook were found closed.
struct M365ScanResult {
  bool ok = false;
  std::string summary;
  std::string platformNote;
  bool teamsRunning = false;
  bool outlookRunning = false;
  std::vector<M365Target> targets;
  // Kept as its own number and not computed from targets by the record. Code that fills the list
  // must set the total too, or the two will disagree.
  std::uint64_t totalClearableBytes = 0;
  std::string scannedAt;
  bool operator==(const M365ScanResult&) const = default;
};

// The defaults ask for the least: no targets, a dry run and no forced quit. A caller has to opt in
// to each stronger effect.
struct M365ClearRequest {
  std::vector<std::string> targetIds;
  bool confirmed = false;  // false asks for a dry run
  bool forceQuitTeams = false;
  // The optional keeps "no token sent" apart from "an empty token sent", which a plain string
  // could not do.
  std::optional<std::string> confirmationToken;
};

// The defaults describe a clear that did nothing, and action_answer relies on that: it sets only
// summary and detail. Code that does clear something must set ok, dryRun and the counts itself.
struct M365ClearResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  // Prefilled so that unavailable, failed and refused answers carry the command name without
  // setting it. It is an ordinary member, so it can still be overwritten.
  std::string command = "m365_clear";
  bool dryRun = true;
  std::uint64_t bytesReclaimed = 0;
  std::vector<std::string> cleared;
  // This record separates skipped targets from errors, while the e-mail, cloud and developer
  // results have one refused list instead. Code shared between the four has to allow for that
  // difference.
  std::vector<std::string> skipped;
  std::vector<std::string> errors;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  bool operator==(const M365ClearResult&) const = default;
};

// ---- e-mail clients ----------------------------------------------------------

enum class MailClient { AppleMail, OutlookMac, Thunderbird };
// The kinds of different mail clients share one enum, so a kind does not replace the separate
// client field of EmailTarget.
enum class EmailTargetKind {
  EnvelopeIndex,
  AttachmentCache,
  ThunderbirdSearchIndex,
  ThunderbirdCache,
  OutlookSearchCache,
  MailDataGuidance
};

// client and kind are set separately, and the type does not check that they match: AppleMail with
// ThunderbirdCache would compile. Whoever fills the record has to keep the pair consistent.
struct EmailTarget {
  std::string id;  // what email_optimizer_action receives in targetIds
  MailClient client = MailClient::AppleMail;
  EmailTargetKind kind = EmailTargetKind::EnvelopeIndex;
  std::string displayName;
  std::string path;
  std::uint64_t sizeBytes = 0;
  bool present = false;
  bool clearable = false;
  std::string riskNote;
  bool tccBlocked = false;  // the system's privacy control denied access
  bool operator==(const EmailTarget&) const = default;
};

// Has the same frame as the Microsoft 365 scan, without the running flags and with the policy
// lines added.
struct EmailScanResult {
  bool ok = false;
  std::string summary;
  std::string platformNote;
  std::vector<EmailTarget> targets;
  std::uint64_t totalClearableBytes = 0;
  // Only the unavailable answer fills this, from kEmailRefusedPolicy. After a failed worker it is
  // empty, so an empty list does not mean that the refusals were lifted.
  std::vector<std::string> refusedPolicy;  // the standing refusals, one line each
  std::string scannedAt;
  bool operator==(const EmailScanResult&) const = default;
};

// The action is free text with no enum behind it, so an unexpected word is not caught by the type.
// There is no token member here, unlike in the Microsoft 365 and developer clear requests;
// confirmed is the only consent this record carries.
struct EmailActionRequest {
  std::string action;
  std::vector<std::string> targetIds;
  bool confirmed = false;
};

// There is no errors list, so when the worker fails its description is found only inside summary.
struct EmailActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "email_optimizer_action";
  bool dryRun = true;
  std::uint64_t bytesReclaimed = 0;
  std::vector<std::string> cleared;
  std::vector<std::string> refused;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  bool operator==(const EmailActionResult&) const = default;
};

// ---- cloud-storage clients ---------------------------------------------------

enum class CloudService { OneDrive, Dropbox, GoogleDrive, ICloud, Box };

// One conflicting copy, listed under the provider it belongs to. inSyncRoot starts false, so code
// that finds a copy inside the sync root has to say so explicitly.
struct CloudConflict {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string marker;  // the conflict marker that identified the copy
  bool inSyncRoot = false;
  bool operator==(const CloudConflict&) const = default;
};

// A file that could be made online-only. It has no flag for a finished change; it only names the
// file and its size.
struct OnlineOnlyCandidate {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string name;
  bool operator==(const OnlineOnlyCandidate&) const = default;
};

// The state of one cloud client. Path and size are paired: when syncRoot or orphanCachePath is
// empty, its byte count says nothing and stays at 0; when the path is set, 0 can be a real size.
struct CloudProvider {
  CloudService service = CloudService::OneDrive;
  std::string displayName;
  bool processRunning = false;
  std::optional<std::string> syncRoot;
  std::uint64_t syncRootBytes = 0;
  std::optional<std::string> orphanCachePath;  // the client's cache outside the sync root
  std::uint64_t orphanCacheBytes = 0;
  // Starts false, like processRunning, and the record does not derive it from the paths or from
  // the running state. Code that fills the record decides it.
  bool remnantOnly = false;
  // Count and bytes are stored beside the conflicts list and not derived from it. For two listed
  // copies of 10 and 30 bytes, code that fills the record would set 2 and 40 itself; the struct
  // does not check them.
  std::uint32_t conflictCount = 0;
  std::uint64_t conflictBytes = 0;
  std::vector<CloudConflict> conflicts;
  // Separate from the candidates list, so "not supported" and "supported, but no candidates found"
  // can be told apart when the list is empty.
  bool onlineOnlySupported = false;
  std::string onlineOnlyNote;
  std::vector<OnlineOnlyCandidate> onlineOnlyCandidates;
  bool operator==(const CloudProvider&) const = default;
};

// Unlike the other three scan results this has no byte total; sizes are found only inside the
// providers.
struct CloudScanResult {
  bool ok = false;
  std::string summary;
  std::string platformNote;
  std::vector<CloudProvider> providers;
  std::string scannedAt;
  bool operator==(const CloudScanResult&) const = default;
};

// confirmed and cloudPropagationAcknowledged are two separate consents, both false by default.
// Setting one does not set the other, so a caller that means both must send both.
struct CloudActionRequest {
  std::string action;
  std::vector<std::string> paths;
  bool confirmed = false;
  bool cloudPropagationAcknowledged = false;
};

// Counts bytesMoved where the other action results count bytesReclaimed, so the figures should not
// be added up as if they meant the same.
struct CloudActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "cloud_storage_action";
  bool dryRun = true;
  // Empty means that no batch was recorded, which is the case in the unavailable and failed
  // answers, since action_answer leaves it alone.
  std::optional<std::string> batchId;
  std::uint64_t bytesMoved = 0;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  std::vector<std::string> refused;
  bool operator==(const CloudActionResult&) const = default;
};

// ---- developer caches --------------------------------------------------------

enum class DevEcosystem { Node, NpmCache, Rust, Go, Gradle, Maven, Xcode, Android, Docker, Git, Other };

// A developer cache found by a scan. The clear request takes the path and not the id, so two
// targets with the same path could not be told apart in a request.
struct DevTarget {
  std::string id;
  // Here the default is the catch-all Other, so a target whose ecosystem was not set does not pass
  // for a particular tool, as a default of the first enumerator would.
  DevEcosystem ecosystem = DevEcosystem::Other;
  std::string path;  // what dev_cleaner_clear receives in paths
  std::uint64_t sizeBytes = 0;
  std::string kind;  // what the path holds, in free text
  std::string note;
  bool clearable = false;
  bool operator==(const DevTarget&) const = default;
};

// The total is named totalBytes, not totalClearableBytes as in the Microsoft 365 and e-mail scans,
// so it makes no statement about what may be cleared. Each target's clearable flag does that.
struct DevScanResult {
  bool ok = false;
  std::string summary;
  std::string platformNote;
  std::vector<DevTarget> targets;
  std::uint64_t totalBytes = 0;
  // False by default, so a scan that stops early has to set it; otherwise a partial list looks
  // complete.
  bool truncated = false;
  std::string scannedAt;
  bool operator==(const DevScanResult&) const = default;
};

// confirmed and irreversible answer different questions: whether to act at all, and how.
// irreversible true with confirmed false can be expressed, so code that acts has to test both
// rather than take the second as consent.
struct DevClearRequest {
  std::vector<std::string> paths;
  bool confirmed = false;
  bool irreversible = false;  // a permanent delete instead of quarantine
  std::optional<std::string> confirmationToken;
};

// Has no list of cleared paths. The outcome is given by bytesReclaimed, the refused paths and the
// optional identifiers.
struct DevClearResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "dev_cleaner_clear";
  bool dryRun = true;
  std::uint64_t bytesReclaimed = 0;
  std::optional<std::string> batchId;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  std::vector<std::string> refused;
  bool operator==(const DevClearResult&) const = default;
};

// ---- the fixed statements ----------------------------------------------------

inline constexpr std::string_view kM365ClearSubject = "m365-clear";
// Differs from the Microsoft 365 subject above, so the two kinds of clear do not share one subject
// text.
inline constexpr std::string_view kDevCleanSubject = "dev-clean-irreversible";

// These constants are views of string literals, which live as long as the program, so the views
// can't dangle. Being inline, each is one object shared by the source files that include this
// header. The answers copy the text into their own strings.
inline constexpr std::string_view kM365ScanSummary = "Microsoft 365 Optimizer is Unavailable on Windows in this build.";
// Adjacent literals are joined into one text at compile time. The space at the end of the first
// piece keeps "OneDrive " and "app" apart, so keep it when rewrapping the lines.
inline constexpr std::string_view kM365ScanNote =
    "TODO(Windows session): Teams classic + MSTeams_* package cache, Outlook RoamCache + stern OST rebuild, OneDrive "
    "app cache only (never sync root). See docs/WINDOWS-UNAVAILABLE-INVENTORY.md.";
inline constexpr std::string_view kM365ClearSummary = "Microsoft 365 clear is Unavailable on Windows in this build.";
// The only action detail with a constant of its own; the other unavailable actions pass a short
// literal where they build the answer.
inline constexpr std::string_view kM365ClearDetail = "TODO(Windows session): implement with ConfirmModal + ledger.";

inline constexpr std::string_view kEmailScanSummary = "Email Client Optimizer is Unavailable on Windows in this build.";
// One text again, with the separating space at the end of the first piece.
inline constexpr std::string_view kEmailScanNote =
    "TODO(Windows session): Outlook ScanPST guidance + search index; Thunderbird global-messages-db; never delete "
    "mailbox/PST/OST data.";
// The size is written out, so it has to follow the number of lines. A third line with the size
// left at 2 does not compile, but a size of 3 with two lines does, and would add an empty entry to
// the answer, because email_scan_windows copies the whole array.
inline constexpr std::array<std::string_view, 2> kEmailRefusedPolicy = {
    "REFUSE: mail / PST / OST / mailbox message data (always)", "TODO: Windows index/cache allowlist"};
inline constexpr std::string_view kEmailActionSummary = "Email Optimizer actions Unavailable on Windows in this build.";

inline constexpr std::string_view kCloudScanSummary = "Cloud Storage Manager is Unavailable on Windows in this build.";
// Joined in the same way; "sync " and "roots" meet at the line break.
inline constexpr std::string_view kCloudScanNote =
    "TODO(Windows session): OneDrive/Dropbox/Google Drive/iCloud/Box detection + orphan caches; never delete sync "
    "roots without cloud-propagation ConfirmModal.";
inline constexpr std::string_view kCloudActionSummary = "Cloud Storage actions Unavailable on Windows in this build.";

inline constexpr std::string_view kDevScanSummary =
    "Developer Environment Cleaner is Unavailable on Windows in this build.";
inline constexpr std::string_view kDevScanNote =
    "TODO(Windows session): node_modules/target/caches under %UserProfile%; Docker Desktop prune; never sync roots.";
inline constexpr std::string_view kDevClearSummary = "Developer cleaner Unavailable on Windows in this build.";

// Goes into platformNote of the four failed scans. Failed actions don't use it, and their detail
// stays empty.
inline constexpr std::string_view kWorkerJoinFailedNote = "Worker join failed.";

// ---- the workers -------------------------------------------------------------

// The workers of this build: fixed "Unavailable" answers with empty lists.
// Nothing is read or changed, and the requests are not inspected.
M365ScanResult m365_scan_windows();
// The parameter has no name because it is not used; it keeps the signature in line with the worker
// method that passes its request on.
M365ClearResult m365_clear_windows(const M365ClearRequest&);
EmailScanResult email_scan_windows();
EmailActionResult email_action_windows(const EmailActionRequest&);
CloudScanResult cloud_scan_windows();
CloudActionResult cloud_action_windows(const CloudActionRequest&);
DevScanResult dev_scan_windows();
DevClearResult dev_clear_windows(const DevClearRequest&);

// The eight workers the commands run on the blocking pool: by default the
// ones above; a test installs others with
// ScopedOverride<CacheToolWorkers> to make a task fail or be cancelled.
class CacheToolWorkers {
 public:
  // Virtual so that a replacement object derived from this class is destroyed completely when it
  // is deleted through a CacheToolWorkers pointer.
  virtual ~CacheToolWorkers() = default;
  // Each method can be overridden alone; the others then still give the fixed answers. The class
  // has no data members, so the default workers share no state between tasks. A replacement that
  // keeps counters or flags has to guard them itself if its methods run on several pool threads.
  virtual M365ScanResult m365_scan();
  virtual M365ClearResult m365_clear(const M365ClearRequest& request);
  virtual EmailScanResult email_scan();
  virtual EmailActionResult email_action(const EmailActionRequest& request);
  virtual CloudScanResult cloud_scan();
  virtual CloudActionResult cloud_action(const CloudActionRequest& request);
  virtual DevScanResult dev_scan();
  virtual DevClearResult dev_clear(const DevClearRequest& request);
};

// The answers when a worker's task cannot be joined; `failed` is the
// runtime's description of the task.
M365ScanResult m365_scan_failed(const std::string& failed);
// These functions all take one const std::string& and return the record of their worker, which is
// exactly the function pointer type that joined_or expects. Changing one signature breaks its use
// there.
M365ClearResult m365_clear_failed(const std::string& failed);
EmailScanResult email_scan_failed(const std::string& failed);
EmailActionResult email_action_failed(const std::string& failed);
CloudScanResult cloud_scan_failed(const std::string& failed);
CloudActionResult cloud_action_failed(const std::string& failed);
DevScanResult dev_scan_failed(const std::string& failed);
DevClearResult dev_clear_failed(const std::string& failed);

// The answers of a confirmed clear whose token was refused: the refusal
// text as the summary, nothing changed.
M365ClearResult m365_clear_refused(std::string refusal);
// Takes the text by value, so a caller that is done with its string can move it in, and it is then
// moved on into the summary.
DevClearResult dev_clear_refused(std::string refusal);

// Runs `work` on the blocking pool and waits for it; when its task cannot be
// joined, the answer is `failed` of the runtime's description.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
R joined_or(F&& work, R (*failed)(const std::string&)) {
  // R is deduced from `failed`: passing dev_scan_failed makes it DevScanResult, and the value in
  // done has to convert to that. Forwarding lets a temporary callable be moved to the pool instead
  // of copied.
  auto done = dispatch::join_blocking(std::forward<F>(work));
  // Only a failed join leads here. If the runtime's description were "cancelled", dev_scan_failed
  // would give the summary "Dev cleaner scan failed: cancelled". A worker that returns normally
  // with ok false is not a join failure, and its record goes back unchanged.
  if (!done) return failed(done.error().describe());
  // *done names an object inside the wrapper, so without std::move the record and its lists would
  // be copied on return.
  return std::move(*done);
}

}  // namespace velk::care

namespace velk {
// Declares the specialization whose body is in the source file. It has to be visible before the
// first use of default_service<CacheToolWorkers>, because using the primary template first and
// specializing it later is ill-formed.
template <>
care::CacheToolWorkers& default_service<care::CacheToolWorkers>();
}  // namespace velk

// ---- record shapes -----------------------------------------------------------

template <>
struct velk::json::EnumWords<velk::care::M365TargetKind> {
  // Repeats the C++ type name as text. Renaming the enum does not update it.
  static constexpr std::string_view name = "M365TargetKind";
  using K = velk::care::M365TargetKind;
  // The array's length and element type are deduced from the list, so all pairs need the same
  // type. Writing string_view out ensures that: a bare literal would deduce const char* and, mixed
  // with the other pairs, would not compile. A forgotten enumerator does compile, because the
  // length simply follows the list.
  static constexpr std::array words = {std::pair{K::TeamsClassicCache, std::string_view{"teamsClassicCache"}},
                                       std::pair{K::TeamsNewCache, std::string_view{"teamsNewCache"}},
                                       std::pair{K::OutlookRoamCache, std::string_view{"outlookRoamCache"}},
                                       std::pair{K::OutlookProfileData, std::string_view{"outlookProfileData"}},
                                       std::pair{K::OneDriveAppCache, std::string_view{"oneDriveAppCache"}},
                                       std::pair{K::OfficeCache, std::string_view{"officeCache"}}};
};

// A full specialization placed after the record, because the member pointers below need the
// complete type. It also has to come before code that reads or writes the record through the
// codec, or that code would pick the primary template.
template <>
struct velk::json::RecordShape<velk::care::M365Target> {
  static constexpr std::string_view name = "M365Target";
  using T = velk::care::M365Target;
  // Each entry ties a JSON key to a member pointer. It is a tuple and not an array because the
  // pointers have different types. Renaming a member breaks the build here, while the key is
  // separate text: pages keep working after a C++ rename, but not after a key change.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("kind", &T::kind),
                                            field("displayName", &T::displayName),
                                            field("path", &T::path),
                                            field("sizeBytes", &T::sizeBytes),
                                            field("present", &T::present),
                                            field("highImpact", &T::highImpact),
                                            field("riskNote", &T::riskNote),
                                            field("clearable", &T::clearable)};
};

template <>
struct velk::json::RecordShape<velk::care::M365ScanResult> {
  static constexpr std::string_view name = "M365ScanResult";
  using T = velk::care::M365ScanResult;
  // Keys are listed in the order of the members. The elements of targets are records themselves
  // and rely on the shape of M365Target above.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("platformNote", &T::platformNote),
                                            field("teamsRunning", &T::teamsRunning),
                                            field("outlookRunning", &T::outlookRunning),
                                            field("targets", &T::targets),
                                            field("totalClearableBytes", &T::totalClearableBytes),
                                            field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::M365ClearRequest> {
  static constexpr std::string_view name = "M365ClearRequest";
  using T = velk::care::M365ClearRequest;
  // confirmationToken is bound with optional_field, as in the developer clear request. The results
  // bind their optional members with nullable_field, so don't swap the two helpers when copying a
  // shape.
  static constexpr auto fields = std::tuple{field("targetIds", &T::targetIds), field("confirmed", &T::confirmed),
                                            field("forceQuitTeams", &T::forceQuitTeams),
                                            optional_field("confirmationToken", &T::confirmationToken)};
};

template <>
struct velk::json::RecordShape<velk::care::M365ClearResult> {
  static constexpr std::string_view name = "M365ClearResult";
  using T = velk::care::M365ClearResult;
  // All eleven members are listed, including command and dryRun, so a page can tell from the
  // answer alone which command replied and that nothing was changed.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            field("dryRun", &T::dryRun),
                                            field("bytesReclaimed", &T::bytesReclaimed),
                                            field("cleared", &T::cleared),
                                            field("skipped", &T::skipped),
                                            field("errors", &T::errors),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("comparisonId", &T::comparisonId)};
};

template <>
struct velk::json::EnumWords<velk::care::MailClient> {
  static constexpr std::string_view name = "MailClient";
  using K = velk::care::MailClient;
  // Covers the three enumerators of MailClient. The words begin in lower case, so the C++ spelling
  // cannot be used in their place.
  static constexpr std::array words = {std::pair{K::AppleMail, std::string_view{"appleMail"}},
                                       std::pair{K::OutlookMac, std::string_view{"outlookMac"}},
                                       std::pair{K::Thunderbird, std::string_view{"thunderbird"}}};
};

template <>
struct velk::json::EnumWords<velk::care::EmailTargetKind> {
  static constexpr std::string_view name = "EmailTargetKind";
  using K = velk::care::EmailTargetKind;
  // A pair is matched by its enumerator and not by its position, so reordering the enum leaves the
  // words attached to the right kinds.
  static constexpr std::array words = {std::pair{K::EnvelopeIndex, std::string_view{"envelopeIndex"}},
                                       std::pair{K::AttachmentCache, std::string_view{"attachmentCache"}},
                                       std::pair{K::ThunderbirdSearchIndex, std::string_view{"thunderbirdSearchIndex"}},
                                       std::pair{K::ThunderbirdCache, std::string_view{"thunderbirdCache"}},
                                       std::pair{K::OutlookSearchCache, std::string_view{"outlookSearchCache"}},
                                       std::pair{K::MailDataGuidance, std::string_view{"mailDataGuidance"}}};
};

template <>
struct velk::json::RecordShape<velk::care::EmailTarget> {
  static constexpr std::string_view name = "EmailTarget";
  using T = velk::care::EmailTarget;
  // client and kind are enums, so this shape depends on the two word tables above as well as on
  // the plain fields.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("client", &T::client),
                                            field("kind", &T::kind),
                                            field("displayName", &T::displayName),
                                            field("path", &T::path),
                                            field("sizeBytes", &T::sizeBytes),
                                            field("present", &T::present),
                                            field("clearable", &T::clearable),
                                            field("riskNote", &T::riskNote),
                                            field("tccBlocked", &T::tccBlocked)};
};

template <>
struct velk::json::RecordShape<velk::care::EmailScanResult> {
  static constexpr std::string_view name = "EmailScanResult";
  using T = velk::care::EmailScanResult;
  // refusedPolicy is bound like the other lists, so the empty list of a failed scan is an ordinary
  // value of this field and not a missing member.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("platformNote", &T::platformNote),
                                            field("targets", &T::targets),
                                            field("totalClearableBytes", &T::totalClearableBytes),
                                            field("refusedPolicy", &T::refusedPolicy),
                                            field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::EmailActionRequest> {
  static constexpr std::string_view name = "EmailActionRequest";
  using T = velk::care::EmailActionRequest;
  // All three members use plain field, since none of them is a std::optional.
  static constexpr auto fields =
      std::tuple{field("action", &T::action), field("targetIds", &T::targetIds), field("confirmed", &T::confirmed)};
};

template <>
struct velk::json::RecordShape<velk::care::EmailActionResult> {
  static constexpr std::string_view name = "EmailActionResult";
  using T = velk::care::EmailActionResult;
  // Lists refused where the Microsoft 365 result has skipped and errors, so a page cannot read
  // both results with the same keys.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            field("dryRun", &T::dryRun),
                                            field("bytesReclaimed", &T::bytesReclaimed),
                                            field("cleared", &T::cleared),
                                            field("refused", &T::refused),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("comparisonId", &T::comparisonId)};
};

template <>
struct velk::json::EnumWords<velk::care::CloudService> {
  static constexpr std::string_view name = "CloudService";
  using K = velk::care::CloudService;
  // The first letter of each word is lowered, which turns ICloud into "iCloud". Keep that
  // spelling, since it is the text that stands for the service in JSON.
  static constexpr std::array words = {
      std::pair{K::OneDrive, std::string_view{"oneDrive"}}, std::pair{K::Dropbox, std::string_view{"dropbox"}},
      std::pair{K::GoogleDrive, std::string_view{"googleDrive"}}, std::pair{K::ICloud, std::string_view{"iCloud"}},
      std::pair{K::Box, std::string_view{"box"}}};
};

template <>
struct velk::json::RecordShape<velk::care::CloudConflict> {
  static constexpr std::string_view name = "CloudConflict";
  using T = velk::care::CloudConflict;
  // marker and inSyncRoot go out with the path, so a page can show why a copy was listed and where
  // it lies without working it out from the path text.
  static constexpr auto fields = std::tuple{field("path", &T::path), field("sizeBytes", &T::sizeBytes),
                                            field("marker", &T::marker), field("inSyncRoot", &T::inSyncRoot)};
};

template <>
struct velk::json::RecordShape<velk::care::OnlineOnlyCandidate> {
  static constexpr std::string_view name = "OnlineOnlyCandidate";
  using T = velk::care::OnlineOnlyCandidate;
  // name is sent beside path, so a page need not cut the file name out of a Windows path.
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("sizeBytes", &T::sizeBytes), field("name", &T::name)};
};

template <>
struct velk::json::RecordShape<velk::care::CloudProvider> {
  static constexpr std::string_view name = "CloudProvider";
  using T = velk::care::CloudProvider;
  // syncRoot and orphanCachePath are the two std::optional members and the only ones bound with
  // nullable_field. The lists use the shapes of CloudConflict and OnlineOnlyCandidate, which are
  // declared above this one.
  static constexpr auto fields = std::tuple{field("service", &T::service),
                                            field("displayName", &T::displayName),
                                            field("processRunning", &T::processRunning),
                                            nullable_field("syncRoot", &T::syncRoot),
                                            field("syncRootBytes", &T::syncRootBytes),
                                            nullable_field("orphanCachePath", &T::orphanCachePath),
                                            field("orphanCacheBytes", &T::orphanCacheBytes),
                                            field("remnantOnly", &T::remnantOnly),
                                            field("conflictCount", &T::conflictCount),
                                            field("conflictBytes", &T::conflictBytes),
                                            field("conflicts", &T::conflicts),
                                            field("onlineOnlySupported", &T::onlineOnlySupported),
                                            field("onlineOnlyNote", &T::onlineOnlyNote),
                                            field("onlineOnlyCandidates", &T::onlineOnlyCandidates)};
};

template <>
struct velk::json::RecordShape<velk::care::CloudScanResult> {
  static constexpr std::string_view name = "CloudScanResult";
  using T = velk::care::CloudScanResult;
  // There is no total key here, matching the record; a page that wants one has to add up the
  // providers' figures.
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("summary", &T::summary), field("platformNote", &T::platformNote),
                 field("providers", &T::providers), field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::CloudActionRequest> {
  static constexpr std::string_view name = "CloudActionRequest";
  using T = velk::care::CloudActionRequest;
  // Both consents are separate keys, so a request can confirm the action without acknowledging
  // propagation, and the two reach the record as two separate values.
  static constexpr auto fields =
      std::tuple{field("action", &T::action), field("paths", &T::paths), field("confirmed", &T::confirmed),
                 field("cloudPropagationAcknowledged", &T::cloudPropagationAcknowledged)};
};

template <>
struct velk::json::RecordShape<velk::care::CloudActionResult> {
  static constexpr std::string_view name = "CloudActionResult";
  using T = velk::care::CloudActionResult;
  // The byte count has the key "bytesMoved". Code that reads "bytesReclaimed" from the other
  // action results will not find it here.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            field("dryRun", &T::dryRun),
                                            nullable_field("batchId", &T::batchId),
                                            field("bytesMoved", &T::bytesMoved),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("comparisonId", &T::comparisonId),
                                            field("refused", &T::refused)};
};

template <>
struct velk::json::EnumWords<velk::care::DevEcosystem> {
  static constexpr std::string_view name = "DevEcosystem";
  using K = velk::care::DevEcosystem;
  // Other has a word of its own, so a target left at the default ecosystem can still be written.
  // "npmCache" is separate from "node", which keeps the package cache apart from Node targets.
  static constexpr std::array words = {
      std::pair{K::Node, std::string_view{"node"}},     std::pair{K::NpmCache, std::string_view{"npmCache"}},
      std::pair{K::Rust, std::string_view{"rust"}},     std::pair{K::Go, std::string_view{"go"}},
      std::pair{K::Gradle, std::string_view{"gradle"}}, std::pair{K::Maven, std::string_view{"maven"}},
      std::pair{K::Xcode, std::string_view{"xcode"}},   std::pair{K::Android, std::string_view{"android"}},
      std::pair{K::Docker, std::string_view{"docker"}}, std::pair{K::Git, std::string_view{"git"}},
      std::pair{K::Other, std::string_view{"other"}}};
};

template <>
struct velk::json::RecordShape<velk::care::DevTarget> {
  static constexpr std::string_view name = "DevTarget";
  using T = velk::care::DevTarget;
  // kind is a plain string here, while the Microsoft 365 and e-mail targets have an enum under the
  // same key. Its text does not pass through a word table, so a misspelled kind is not caught.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("ecosystem", &T::ecosystem),
                                            field("path", &T::path),
                                            field("sizeBytes", &T::sizeBytes),
                                            field("kind", &T::kind),
                                            field("note", &T::note),
                                            field("clearable", &T::clearable)};
};

template <>
struct velk::json::RecordShape<velk::care::DevScanResult> {
  static constexpr std::string_view name = "DevScanResult";
  using T = velk::care::DevScanResult;
  // truncated is sent with the total, so a page can tell that totalBytes may cover only part of
  // what exists.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("platformNote", &T::platformNote),
                                            field("targets", &T::targets),
                                            field("totalBytes", &T::totalBytes),
                                            field("truncated", &T::truncated),
                                            field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::DevClearRequest> {
  static constexpr std::string_view name = "DevClearRequest";
  using T = velk::care::DevClearRequest;
  // irreversible and confirmed are plain fields, and only the token uses optional_field, following
  // the std::optional member in the record.
  static constexpr auto fields =
      std::tuple{field("paths", &T::paths), field("confirmed", &T::confirmed), field("irreversible", &T::irreversible),
                 optional_field("confirmationToken", &T::confirmationToken)};
};

template <>
struct velk::json::RecordShape<velk::care::DevClearResult> {
  static constexpr std::string_view name = "DevClearResult";
  using T = velk::care::DevClearResult;
  // batchId, ledgerEntryId and comparisonId are std::optional and share nullable_field; a new
  // optional identifier in a result belongs with them. The refused list closes the shape, as it
  // closes the record.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            field("dryRun", &T::dryRun),
                                            field("bytesReclaimed", &T::bytesReclaimed),
                                            nullable_field("batchId", &T::batchId),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("comparisonId", &T::comparisonId),
                                            field("refused", &T::refused)};
};
