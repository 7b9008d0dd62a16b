#pragma once
// The queue of detections waiting for the window application:
// "resident-pending-hits.json" in the resident runtime folder.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

struct PendingResidentHit {
  std::string path;
  std::string rule;
  std::string family;
  std::optional<std::string> rule_author;
  std::string detected_at;  // RFC 3339, UTC
};

inline constexpr const char* kPendingHitsFile = "resident-pending-hits.json";
inline constexpr const char* kPendingHitsLockFile = "resident-pending-hits.json.lock";
inline constexpr const char* kPendingHitsBusy = "pending hits are busy; try again";

std::filesystem::path pending_hits_path(const std::filesystem::path& runtime_dir);

// The queued hits, oldest first. A missing, unreadable or invalid file gives
// an empty list.
std::vector<PendingResidentHit> read_pending_hits(const std::filesystem::path& runtime_dir);

// Creates the folder with its parents and replaces the whole file (two-space
// indented, "[]" when empty) through the atomic writer.
Status write_pending_hits(const std::filesystem::path& runtime_dir, const std::vector<PendingResidentHit>& hits);

// Adds `hit` unless a queued hit has the same path and rule (then success,
// nothing written). Runs under the queue's lock file, shared by every
// process. A queue file that exists but cannot be read as a queue is first
// moved aside ("resident-pending-hits.json.corrupt-<unix seconds>", "-N"
// added for the first free name, never replacing a file), so the findings
// it holds are kept for a person to look at; when it cannot be moved the
// append fails and the file stays.
Status pending_hit_append(const std::filesystem::path& runtime_dir, const PendingResidentHit& hit);

// Removes every hit whose path is one of `paths` (exact text), under the same
// lock and with the same setting aside of an unreadable queue. An empty list
// does nothing; otherwise the file is written even when nothing was removed.
Status clear_pending_hits(const std::filesystem::path& runtime_dir, const std::vector<std::string>& paths);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::PendingResidentHit> {
  using T = velk::PendingResidentHit;
  static constexpr std::string_view name = "PendingResidentHit";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("rule", &T::rule), field("family", &T::family),
                 nullable_field("ruleAuthor", &T::rule_author), field("detectedAt", &T::detected_at)};
};
