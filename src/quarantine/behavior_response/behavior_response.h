// The behaviour response's trail: its per-user folder "behavior-response" in
// the removal state folder, the receipts of its responses, the undo stores
// of the autostart entries it disabled per quarantine set, the hash-chained
// evidence file, and the import of files an earlier hold scheme left in its
// "hold" folder into quarantine sets of their own.
//
//   <removal state>/behavior-response/hold/               held files (earlier scheme)
//   <removal state>/behavior-response/hold-imported/      one marker per imported held file
//   <removal state>/behavior-response/receipt.json        the earlier scheme's receipt
//   <removal state>/behavior-response/receipts/<id>.json  one receipt per response
//   <removal state>/behavior-response/undo.json           the earlier scheme's undo store
//   <removal state>/behavior-response/undo/<id>.json      the undo store of one set
//   <removal state>/behavior-response/behavior-evidence.jsonl
//
// Nothing is kept in memory and nothing is printed; failures come back as
// one message text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// The folders and files of the response, and the five folders it searches
// for autostart entries (kinds "autostart", "systemd-user", "launch-agent",
// "run-key", "scheduled-task", in this order).
struct BehaviorResponsePaths {
  std::filesystem::path hold;
  std::filesystem::path evidence;
  std::filesystem::path undo;
  std::filesystem::path receipt;
  std::filesystem::path autostart;
  std::filesystem::path systemdUser;
  std::filesystem::path launchAgents;
  std::filesystem::path runKeys;
  std::filesystem::path scheduledTasks;
  bool operator==(const BehaviorResponsePaths&) const = default;
};

// One response: where the blocked file was and now lies, why, and its set.
struct Receipt {
  std::string original;
  std::string held;
  std::string rule;
  std::string vantrelReason;
  std::string batchId;
  bool operator==(const Receipt&) const = default;
};

// Never fails and creates nothing. The Startup folder is the per-user one,
// under APPDATA (LOCALAPPDATA when APPDATA is unset); the other removal-scan
// folders are under LOCALAPPDATA (HOME when that is unset).
BehaviorResponsePaths behavior_response_paths();

// The receipt path's folder ("." when it has none) joined with "receipts".
std::filesystem::path receipts_dir(const std::filesystem::path& receipt);

// Whether a batch id may become a file name: no "/", "\" or "..".
bool acceptable_batch_id(std::string_view batch_id);

// The undo path's folder ("." when it has none), "undo", "<id>.json"; a batch
// id that acceptable_batch_id refuses is refused.
Result<std::filesystem::path> behavior_undo_path(const std::filesystem::path& undo, std::string_view batch_id);

// Writes the receipt as compact JSON through the atomic write to
// receipts_dir/<batch id>.json ("receipt-<nanoseconds>.json" for an empty
// id), replacing one of the same id. A refused batch id writes nothing.
Status write_behavior_receipt(const std::filesystem::path& receipt, const Receipt& value);

// Receipts as read: four required keys, `batchId` empty when absent, or the
// five values as an array in that order.
Result<Receipt> parse_receipt(std::string_view text);

// Appends one row to the evidence chain (creating the file) and verifies the
// whole chain: the number of rows that verified, or "missing summary",
// "missing hash", "missing prev", "prev link broken", "row hash mismatch"
// (the row stays appended either way). Control characters of the summary
// other than the line feed become spaces before it is hashed.
Result<std::uint64_t> append_behavior_evidence(const std::filesystem::path& evidence, std::string_view summary);

// The summary as the chain stores it: read as UTF-8 (ill-formed bytes
// replaced), every character below U+0020 but the line feed, and U+007F to
// U+009F, a space.
std::string evidence_summary_text(std::string_view summary);

// Moves every held file of the earlier hold folder into a quarantine set of
// its own (sealed, with its receipt, its autostart undo records and a marker
// so that it is never imported twice); a held file is deleted only after its
// sealed copy has read back byte-equal. The number imported, or
// "behaviour hold migration: N problem(s): …" when anything went wrong, or
// the system's error text when the import could not go on.
Result<std::uint64_t> import_existing_held(const BehaviorResponsePaths& paths);

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::Receipt> {
  using T = velk::quarantine::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("original", &T::original), field("held", &T::held),
                                            field("rule", &T::rule), field("vantrelReason", &T::vantrelReason),
                                            default_field("batchId", &T::batchId)};
};
