/*
 * Copies the chosen folders into a new run folder, verifies the copies and records the outcome in
 * the case. Checks come first, then the start event, one walk that builds the plan, and a copy
 * loop over that plan. Two records fill up along the way: the tally, which decides the status, and
 * the facts, which become the manifest. Errors before the copy loop return directly, whereas
 * trouble with a single file is noted in both records and the loop goes on.
 */
#include "assurance/preservation/file_preservation_run.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include "assurance/case_store/case_store.h"
#include "assurance/preservation/preservation_support.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

namespace {

namespace fs = std::filesystem;

using preservation_detail::count32;
using preservation_detail::display;
using preservation_detail::kWalkDeadline;
using preservation_detail::refused_by_policy;

// Ten minutes for copying, counted from after the walk. It is checked between files, so a copy
// already begun is not cut off by it.
constexpr auto kCopyDeadline = std::chrono::seconds(600);

std::string now_text() { return rfc3339_exact(platform::clock().wall_now(), false); }

// ["documents", "pictures"]: each id quoted, a quote or backslash in it escaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : ids[i]) {
      // The id a"b becomes "a\"b", so a quote inside an id cannot look like the end of it.
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "]";
}

// Steps 9 to 11: the sources, in request order, with labels of their own.
Result<std::vector<PreservationSource>> run_sources(const FilePreserveRunRequest& request) {
  std::vector<PreservationSource> sources;
  for (const std::string& id : request.categoryIds) {
    for (const PreservationCategory& category : preservation_categories()) {
      if (category.id != id) continue;
      // A category that fails validation ends the whole run, while one that is merely excluded is
      // skipped two lines below.
      auto checked = quarantine::validate_quarantine_source(path_utf8(category.path));
      if (!checked) return err(std::move(checked).error());
      if (!is_excluded_preservation_path(*checked)) sources.push_back({category.label, std::move(*checked)});
      break;
    }
  }
  for (const std::string& text : request.customPaths) {
    auto checked = quarantine::validate_quarantine_source(text);
    if (!checked) return err(std::move(checked).error());
    if (is_excluded_preservation_path(*checked)) {
      return err("Refused custom path (sensitive): " + display(*checked));
    }
    // The label names the source's folder inside the run folder. A path without a last component,
    // such as the root, has an empty filename and falls back to "custom".
    std::string label = display(checked->filename());
    if (label.empty()) label = "custom";
    sources.push_back({std::move(label), std::move(*checked)});
  }
  // Tested after the filtering, so a request whose categories were all excluded or unknown is
  // refused too.
  if (sources.empty()) return err(std::string(kNoValidSources));
  // Two custom folders that are both called "notes" would otherwise share one label folder, and
  // their copies could collide.
  make_source_labels_unique(sources);
  return sources;
}

Status append_start_event(const DeviceCase& c, std::string at, std::string detail, std::string operator_name) {
  // Locked for this one append, so the store is not held through the long walk and copy.
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  return append_passport_event(*lock, preservation_detail::numbered_case_event(
                                          c, std::move(at), "preservation_started", "File-level preservation started",
                                          std::move(detail), std::move(operator_name)));
}

}  // namespace

// The order of the tests is the rule: a cancel outranks a failure, and a failure outranks a
// warning. With 3 planned, copied and verified the result is CompleteVerified. With 5 planned and
// 4 copied it is CompleteWithWarnings, even if all 4 were verified.
FilePreserveStatus decide_preservation_status(const PreservationTally& t) {
  using S = FilePreserveStatus;
  const S partial = t.filesCopied >= 1 ? S::CompleteWithWarnings : S::Incomplete;
  if (t.cancelRequested) return S::Cancelled;
  if (t.failed || t.verifyFailures > 0) return S::Failed;
  if (t.warning || t.capped || t.filesCopied < t.filesPlanned) return partial;
  if (t.filesCopied >= 1 && t.filesVerified == t.filesCopied) return S::CompleteVerified;
  // Reached when nothing was planned, which gives Incomplete, or when a copy was not verified
  // without being marked as a failure or warning, which gives CompleteWithWarnings.
  return partial;
}

Result<DeviceCase> run_file_preservation(const FilePreserveRunRequest& request,
                                         const PreserveProgressSink& progress) {
  // 1-3: consent, a fresh cancel flag, the case.
  if (auto st = require_preservation_consent(request.consent); !st) return err(st.error());
  // Drops a request left from an earlier run. It must happen before the walk, or that old request
  // would stop this run; one made from here on counts.
  clear_preserve_cancel();
  auto loaded = load_case(request.caseId);
  if (!loaded) return err(std::move(loaded).error());
  const DeviceCase& device_case = *loaded;
  // The run folder's name is one component: the stored id must sanitise.
  if (auto id = sanitize_case_id(device_case.caseId); !id) return err(std::move(id).error());

  // 4-8: the destination and the run folder, made exclusively.
  auto checked = quarantine::validate_restore_destination(request.destination);
  if (!checked) return err(std::move(checked).error());
  const fs::path destination = std::move(*checked);
  if (refused_by_policy(destination)) {
    return err("Refused destination (forbidden/sensitive): " + display(destination));
  }
  // The folder has to exist before it can be resolved and opened below.
  if (std::error_code ec = platform::make_private_dir(destination)) return err(ec.message());
  const fs::path run_folder = destination / (std::string(kRunFolderPrefix) + device_case.caseId);
  const std::string already = "Destination already has " + display(run_folder) +
                              " \xE2\x80\x94 choose an empty parent or remove it first.";
  // The destination opened once, by its real path; the run folder and all
  // below it are made relative to that handle, so nothing renamed or linked
  // meanwhile can move a copy outside it.
  fs::path real_destination;
  // Links are resolved here because the open that follows does not accept them.
  if (std::error_code ec = platform::canonical_path(destination, real_destination)) return err(ec.message());
  platform::OpenedDir destination_dir = platform::open_dir_nofollow(real_destination);
  if (!destination_dir.ok()) return err(destination_dir.error.message());
  platform::OpenedDir run_dir = platform::make_private_dir_at(
      destination_dir.dir, run_folder.filename(), platform::ExistingDir::Refuse);
  if (!run_dir.ok()) {
    // A folder from an earlier run of the same case gets its own advice; other errors keep the
    // system's text.
    if (run_dir.error == std::errc::file_exists) return err(already);
    return err(run_dir.error.message());
  }

  // 9-11: the sources.
  auto sources = run_sources(request);
  if (!sources) return err(std::move(sources).error());

  // 12: the start event.
  PreservationRunFacts facts;
  facts.caseId = device_case.caseId;
  // The same time goes into the start event and the manifest, so the two agree.
  facts.startedAt = now_text();
  facts.destination = run_folder;
  facts.consentAcknowledged = request.consent;
  // Recorded before any source is walked. If it cannot be stored the run stops, so no copying
  // happens without a start event.
  if (auto st = append_start_event(device_case, facts.startedAt,
                                 "Dest " + display(run_folder) + " \xC2\xB7 categories " +
                                     quoted_list(request.categoryIds),
                                 request.operatorName);
      !st) {
    return err(st.error());
  }

  // 13-14: the walk, one deadline for all sources.
  emit_preserve_progress(progress, "discover", "Walking selected folders\xE2\x80\xA6", 0, 0);
  std::vector<PlannedFile> plan;
  bool capped = false;
  std::uint64_t bytes_planned = 0;
  const auto walk_deadline = platform::clock().monotonic_now() + kWalkDeadline;
  for (const PreservationSource& source : *sources) {
    facts.sourceRoots.push_back(display(source.path));
    if (auto st = make_label_folder(run_dir.dir, source.label); !st) return err(st.error());
    std::vector<WalkedFile> walked;
    // walked is new for each source, but the cap flag and byte total run on across all of them.
    // Unlike the estimate, this walk obeys a cancel.
    walk_preservation_sources(source.path, walked, capped, bytes_planned, walk_deadline, WalkCancel::Honour);
    // The label travels with each file, so the same relative path under two sources leads to two
    // different places.
    for (WalkedFile& file : walked) plan.push_back({std::move(file), source.label});
  }
  facts.filesPlanned = count32(plan.size());
  facts.bytesPlanned = bytes_planned;

  // 15: copy and verify, file by file.
  PreservationTally tally;
  tally.capped = capped;
  // A capped walk also counts as a warning, so the run cannot end as CompleteVerified even if
  // every planned file is copied.
  tally.warning = capped;
  tally.filesPlanned = facts.filesPlanned;
  bool cancelled_between_files = false;
  const auto copy_deadline = platform::clock().monotonic_now() + kCopyDeadline;
  const std::uint32_t total = facts.filesPlanned;
  std::vector<PlannedFile> copied_files;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Asked before each file, so the one in progress is finished and recorded first.
    if (preserve_cancel_requested()) {
      cancelled_between_files = true;
      break;
    }
    if (platform::clock().monotonic_now() >= copy_deadline) {
      // Running out of time is treated like a cap: the copies made so far are kept, and the rest
      // show as planned but not copied.
      tally.capped = tally.warning = true;
      break;
    }
    const PlannedFile& planned = plan[i];
    const std::uint32_t current = count32(i + 1);
    emit_preserve_progress(progress, "copy", planned.file.relative, current, total);
    FileOutcome outcome = copy_and_verify_file(planned, run_dir.dir, [&] {
      emit_preserve_progress(progress, "verify", planned.file.relative, current, total);
    });
    if (outcome.copied) {
      copied_files.push_back(planned);
      ++tally.filesCopied;
      // The sum stops at its maximum instead of wrapping round to a small number.
      facts.bytesCopied = bin::sat_add(facts.bytesCopied, outcome.bytesCopied);
    }
    // Copied and verified are counted apart, because a file can be copied and still fail its
    // check.
    if (outcome.entry && outcome.entry->verified) ++tally.filesVerified;
    if (outcome.failureLine) facts.verifyFailures.push_back(std::move(*outcome.failureLine));
    tally.failed = tally.failed || outcome.failed;
    tally.warning = tally.warning || outcome.warning;
    // The cap limits the listed entries alone. The counts and failure lines above go on, so
    // filesCopied can exceed the number of entries.
    if (outcome.entry && facts.entries.size() < kManifestEntryCap) facts.entries.push_back(std::move(*outcome.entry));
  }

  // The folders keep the dates of the folders they copy, then the copies'
  // names reach the disk before anything is called verified.
  keep_folder_times(run_dir.dir, copied_files);
  if (tally.filesCopied > 0) {
    if (auto st = flush_preservation_folders(run_folder); !st) {
      facts.verifyFailures.push_back(st.error());
      // A failed flush makes the run Failed even if each file matched, unless a cancel outranks
      // it.
      tally.failed = true;
    }
  }
  // Taken after the flush, so that its error line is included in the count.
  tally.verifyFailures = facts.verifyFailures.size();
  facts.filesCopied = tally.filesCopied;
  facts.filesVerified = tally.filesVerified;
  // Also true for a plain warning, so it does not by itself mean that a cap was reached.
  facts.truncated = tally.capped || tally.warning;

  // 18: a cancel seen between files.
  if (cancelled_between_files) {
    facts.status = FilePreserveStatus::Cancelled;
    facts.finishedAt = now_text();
    facts.consentAcknowledged = true;
    return record_preservation_result(device_case, new_preservation_manifest(std::move(facts)),
                                      request.operatorName, "preservation_failed");
  }

  // 16-17: the status, the manifest and the recording.
  tally.cancelRequested = preserve_cancel_requested();
  facts.status = decide_preservation_status(tally);
  facts.finishedAt = now_text();
  // Worked out before facts is moved into the manifest. Both complete states give the completed
  // event; Failed, Incomplete and Cancelled give the failed one.
  const bool completed = facts.status == FilePreserveStatus::CompleteVerified ||
                         facts.status == FilePreserveStatus::CompleteWithWarnings;
  FilePreservationManifest manifest = new_preservation_manifest(std::move(facts));
  emit_preserve_progress(progress, "manifest", "Writing manifest\xE2\x80\xA6", total, total);
  return record_preservation_result(device_case, manifest, request.operatorName,
                                    completed ? "preservation_completed" : "preservation_failed");
}

}  // namespace velk::assurance
