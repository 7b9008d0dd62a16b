// The file preservation engine: the consent gate, the six user-data
// categories, the sensitive-name exclusion, the capped walk of a source
// folder, hashing, the copy-and-verify step of one file, the manifest and
// the recording of a finished run into its case, and the process-wide
// cancel flag. The run strings these together; discovery and estimates use
// the categories and the walk.
//
// Copies land only inside the run's own folder: every target is made of
// the walked names one component each below a label folder, folders are
// made owner-only relative to the already opened folder above them (never
// by a full path, so no link is followed), and copies are created
// exclusively the same way, keep their source's modification time and are
// flushed before they are read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velk/platform/file_ops.h>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/file_preservation_manifest.h"
#include "velk/base/result.h"

namespace velk::assurance {

// ---- fixed values ---------------------------------------------------------------

inline constexpr std::string_view kPreservationConsentRequired =
    "Explicit consent required before discovering or copying user data.";
inline constexpr std::size_t kWalkFileCap = 1500;
inline constexpr std::uint64_t kWalkByteCap = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kHashCap = std::uint64_t{32} << 20;
inline constexpr std::size_t kHashBlock = 65536;
inline constexpr std::string_view kPreserveProgressEvent = "device-assurance-preserve-progress";
inline constexpr std::string_view kPreservationAlgorithmVersion = "1.0.0";
inline constexpr std::string_view kPreservationHonestyNote =
    "Selected user-data folders only. Not a full disk clone, not Time Machine, not credential/Mail/Photos "
    "backup. Never report backup complete when verify failed.";

// The notes of a file's manifest entry.
inline constexpr std::string_view kNotePartialHash = "Partial hash (file over size cap) \xE2\x80\x94 size matched.";
inline constexpr std::string_view kNoteSizeOnly = "Hash unavailable \xE2\x80\x94 size-only check.";
inline constexpr std::string_view kNoteCouldNotVerify = "Could not verify copy.";
inline constexpr std::string_view kNoteChecksumMismatch = "Checksum mismatch after copy.";
inline constexpr std::string_view kNoteSourceChanged = "The file changed while it was copied.";

// ---- consent, categories, exclusion ---------------------------------------------------

// Nothing, or kPreservationConsentRequired when consent is false.
Status require_preservation_consent(bool consent);

struct PreservationCategory {
  std::string id;     // "desktop", "documents", …
  std::string label;  // "Desktop", "Documents", …; also its folder's name under the run folder
  std::filesystem::path path;
};

// The six categories in their fixed order, below USERPROFILE, else HOME,
// else "." (the environment is read on every call).
std::vector<PreservationCategory> preservation_categories();

// The sensitive names, compared with A–Z folded to lower case.
bool is_sensitive_folder_name(std::string_view name);
bool is_sensitive_file_name(std::string_view name);
// True when any component of the path (above a walked root too) is a
// sensitive name. Components that are not UTF-8 are passed over.
bool is_excluded_preservation_path(const std::filesystem::path& path);

// ---- sources and their labels ------------------------------------------------------------

struct PreservationSource {
  std::string label;
  std::filesystem::path path;
};

// Gives every source a label folder of its own: a source whose label an
// earlier one already has (ASCII case folded on Windows, where the names of
// a folder ignore case) becomes label + " (2)", " (3)" … — the first free one.
void make_source_labels_unique(std::vector<PreservationSource>& sources);

// Creates the folder `label` (one component, never "." or "..") of the
// opened run folder owner-only, relative to its handle and without
// following a link at it; an existing real folder is used as it is.
// Refusals and failures: the system's error text.
Status make_label_folder(const platform::DirHandle& run_folder, std::string_view label);

// ---- the walk ---------------------------------------------------------------------------------

struct WalkedFile {
  std::filesystem::path path;               // walked root joined with `names`
  std::string relative;                     // relative_display_text of `names`
  std::uint64_t sizeBytes = 0;              // as the listing gave it
  std::vector<std::filesystem::path> names; // one component each, below the root
};

struct PlannedFile {
  WalkedFile file;
  std::string label;
};

// Whether a walk stops at a pending cancel request: runs honour it; the
// discovery and estimate walks do not look at it.
enum class WalkCancel { Honour, Ignore };

// Appends the regular files below `root` to `out`, depth first over an
// explicit stack; never follows or lists a link, never opens a file. Stops
// (setting `truncated`) when `out` holds kWalkFileCap entries, `bytes`
// reaches kWalkByteCap or the monotonic clock (platform::clock()) reaches
// `deadline`; with WalkCancel::Honour it stops without setting `truncated`
// at a pending cancel request. The counter, the flag and the deadline may be
// shared among walks.
void walk_preservation_sources(const std::filesystem::path& root, std::vector<WalkedFile>& out, bool& truncated,
                               std::uint64_t& bytes, std::chrono::steady_clock::time_point deadline,
                               WalkCancel cancel = WalkCancel::Ignore);

// The names joined with "/", as UTF-8 text that gives the names back, so
// that two different names never share a text: characters as they are, a
// "\" inside a name doubled, each byte that is not part of a UTF-8
// character as "\xHH" (each lone UTF-16 surrogate as "\uHHHH" on Windows).
std::string relative_display_text(std::span<const std::filesystem::path> names);
// The names that relative_display_text wrote `text` from; none for text it
// cannot have written.
std::optional<std::vector<std::filesystem::path>> names_of_relative_text(std::string_view text);

// run_folder/label/names…, every part exactly one component (not empty, no
// separator, not "." or ".."), or the refusal text.
Result<std::filesystem::path> preservation_target(const std::filesystem::path& run_folder, std::string_view label,
                                                  std::span<const std::filesystem::path> names);

// ---- hashing, copy and verify -------------------------------------------------------------------

struct FileHash {
  std::string sha256;     // 64 lower-case hex digits
  bool fullHash = false;  // the digest covers the whole file (size <= kHashCap)
};

// SHA-256 of the first min(size, kHashCap) bytes in reads of kHashBlock;
// none when the file cannot be measured, opened (a link is not followed, a
// FIFO never waited on) or read, or is not a regular file.
std::optional<FileHash> sha256_file(const std::filesystem::path& path);

// What one copy-and-verify step hands back to the run.
struct FileOutcome {
  bool copied = false;
  std::uint64_t bytesCopied = 0;
  std::optional<FilePreserveEntry> entry;
  std::optional<std::string> failureLine;
  bool failed = false;
  bool warning = false;
};

// Copies one planned file to its target below label/ in the opened run
// folder and verifies it. Every folder on the way and the copy itself are
// made relative to the folder handle above them, never by a full path, so
// a folder swapped for a link meanwhile is refused, not followed. The copy
// keeps the source's modification time. A source whose size or time moved
// during the copy, or that no longer has the listed size, fails with
// kNoteSourceChanged. `copied`, when set, is called once the copy is made
// and before it is verified (the run's "verify" progress event).
FileOutcome copy_and_verify_file(const PlannedFile& planned, const platform::DirHandle& run_folder,
                                 const std::function<void()>& copied = {});

// Gives every folder below the opened run folder that holds one of `files`
// (the label folders included) the modification time of the folder it was
// copied from, deepest first, once everything is copied. Folders are
// reached without following links; a time that cannot be read or set is
// left as it is.
void keep_folder_times(const platform::DirHandle& run_folder, std::span<const PlannedFile> files);

// Flushes every folder of the run folder's tree (links not followed),
// deepest first, then the run folder itself and its parent, so that every
// copy's name is on the disk. The first failure's system text, naming the
// folder.
Status flush_preservation_folders(const std::filesystem::path& run_folder);

// ---- progress ------------------------------------------------------------------------------------

// The payload of kPreserveProgressEvent: {phase, detail, current, total}, compact.
std::string preserve_progress_payload(std::string_view phase, std::string_view detail, std::uint32_t current,
                                      std::uint32_t total);
// Where progress goes (the application handle's emit in the commands).
using PreserveProgressSink = std::function<void(std::string_view event, std::string_view payload)>;
// Sends one progress event to `sink`; nothing when it is empty. Fire and forget.
void emit_preserve_progress(const PreserveProgressSink& sink, std::string_view phase, std::string_view detail,
                            std::uint32_t current, std::uint32_t total);

// ---- the manifest and recording --------------------------------------------------------------------

struct PreservationRunFacts {
  std::string caseId;
  FilePreserveStatus status = FilePreserveStatus::Incomplete;
  std::string startedAt;
  std::optional<std::string> finishedAt;
  std::vector<std::string> sourceRoots;
  std::filesystem::path destination;  // the run folder
  std::uint32_t filesPlanned = 0;
  std::uint32_t filesCopied = 0;
  std::uint32_t filesVerified = 0;
  std::uint64_t bytesPlanned = 0;
  std::uint64_t bytesCopied = 0;
  bool truncated = false;
  std::vector<std::string> verifyFailures;
  std::vector<FilePreserveEntry> entries;
  bool consentAcknowledged = false;
};

// The manifest of the facts with its fixed fields filled in.
FilePreservationManifest new_preservation_manifest(PreservationRunFacts facts);

// Records a finished run under the store lock (taken here): the case
// reloaded (a case that no longer loads fails with the loader's text, and
// nothing is written), the manifest file, the preservation record file, the
// case with only `filePreservation`, `preservation`, `status` and
// `updatedAt` changed, then the passport event `event_kind`. `device_case`
// names the case (its caseId). The updated case, or the first failing
// step's text.
Result<DeviceCase> record_preservation_result(const DeviceCase& device_case,
                                              const FilePreservationManifest& manifest,
                                              std::string_view operator_name, std::string_view event_kind);

// ---- cancel ------------------------------------------------------------------------------------------

void request_preserve_cancel();
void clear_preserve_cancel();
bool preserve_cancel_requested();

}  // namespace velk::assurance
