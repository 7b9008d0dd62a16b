/*
 * Works out where the behaviour response keeps its records and writes the receipts and the
 * evidence chain there. The paths are built afresh from the environment on each call, and the
 * receipts and undo folders are derived from the receipt and undo paths the caller passes in. A
 * batch id becomes part of a file name only after acceptable_batch_id has passed it. Evidence goes
 * the longer way: the summary is cleaned, appended as a row, and then the whole file is read again
 * and checked link by link.
 */
#include "quarantine/behavior_response/behavior_response.h"

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/removal/seal.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// The prev value that the first row of a chain must carry, as it has no row before it.
constexpr std::string_view kGenesis = "genesis";

fs::path folder_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty() && home->find('\0') == std::string::npos) return utf8_path(*home);
  return platform::folders().get(platform::KnownFolder::UserProfile);
}

// Whatever value env_value returns is used, with no test for an empty one such as home_folder
// makes for HOME.
fs::path env_or(std::string_view name, const fs::path& fallback) {
  if (auto value = env_value(name)) return utf8_path(*value);
  return fallback;
}

bool blank(std::string_view line) { return trim_white_space(line).empty(); }

// The lines of a text; a "\r" before a "\n" belongs to no line.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  // The callback returns false to stop early. A final line feed adds no empty line: "a\r\nb\n"
  // gives "a" and "b".
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

BehaviorResponsePaths behavior_response_paths() {
  const fs::path root = removal::removal_state_root() / "behavior-response";
  const fs::path local = env_or("LOCALAPPDATA", home_folder());
  const fs::path roaming = env_or("APPDATA", local);
  const fs::path program_data = env_or("ProgramData", fs::path("C:\\ProgramData"));
  const fs::path removal_scan = local / "OSTEL" / "removal-scan";
  BehaviorResponsePaths p;
  p.hold = root / "hold";
  p.evidence = root / "behavior-evidence.jsonl";
  p.undo = root / "undo.json";
  p.receipt = root / "receipt.json";
  p.autostart = roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  p.systemdUser = removal_scan / "systemd-user";
  p.launchAgents = removal_scan / "launch-agents";
  p.runKeys = removal_scan / "run-keys";
  p.scheduledTasks = program_data / "Microsoft" / "Windows" / "TaskScheduler" / "Tasks";
  return p;
}

fs::path receipts_dir(const fs::path& receipt) { return folder_of(receipt) / "receipts"; }

// The test is for ".." anywhere, so "a..b" is refused while "a.b" passes. An empty id passes too,
// and write_behavior_receipt gives it a name made from the clock.
bool acceptable_batch_id(std::string_view batch_id) {
  return batch_id.find('/') == std::string_view::npos && batch_id.find('\\') == std::string_view::npos &&
         batch_id.find("..") == std::string_view::npos;
}

Result<fs::path> behavior_undo_path(const fs::path& undo, std::string_view batch_id) {
  if (!acceptable_batch_id(batch_id)) return err("refusing batch id " + utf8_lossy(batch_id));
  return folder_of(undo) / "undo" / utf8_path(std::string(batch_id) + ".json");
}

Status write_behavior_receipt(const fs::path& receipt, const Receipt& value) {
  // Checked before the folder is made, so that a refused id leaves nothing behind on disk.
  if (!acceptable_batch_id(value.batchId)) return err("refusing batch id " + utf8_lossy(value.batchId));
  const fs::path folder = receipts_dir(receipt);
  if (auto ec = platform::make_private_dir(folder)) return err(folder.string() + ": " + ec.message());
  const std::string name =
      value.batchId.empty() ? "receipt-" + std::to_string(unix_now_ns()) + ".json" : value.batchId + ".json";
  const std::string text = json::encode(value);
  removal::WriteStatus written = removal::write_file_atomically(
      folder / utf8_path(name), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return err(std::move(written).error().message);
  return {};
}

Result<Receipt> parse_receipt(std::string_view text) { return json::decode_text<Receipt>(text); }

std::string evidence_summary_text(std::string_view summary) {
  const std::string text = utf8_lossy(summary);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::uint64_t> append_behavior_evidence(const fs::path& evidence, std::string_view summary) {
  if (auto made = engine::ensure_file(evidence); !made) return err(made.error().display());
  // Stored and hashed alike, so that every row the chain holds verifies.
  if (auto row = engine::ledger_jsonl_append(evidence, evidence_summary_text(summary)); !row) {
    return err(row.error().display());
  }
  // No size limit applies, because the chain can only be proven from its first row onward.
  auto bytes = read_file_bounded(evidence, UINT64_MAX);
  if (!bytes) return err(std::move(bytes).error());
  const std::string text = utf8_lossy(*bytes);
  std::string expected(kGenesis);
  std::uint64_t count = 0;
  std::string problem;
  for_each_line(text, [&](std::string_view line) {
    if (blank(line)) return true;
    auto row_summary = engine::evidence_row_field(line, "summary");
    // The comma expression stores the message and yields false, which ends the walk at the first
    // bad row.
    if (!row_summary) return (problem = "missing summary"), false;
    auto hash = engine::evidence_row_field(line, "hash");
    if (!hash) return (problem = "missing hash"), false;
    auto prev = engine::evidence_row_field(line, "prev");
    if (!prev) return (problem = "missing prev"), false;
    // The link is tested before the hash, so the message tells the cases apart. If row 2 is taken
    // out, row 3 still names the hash of row 2 while row 1's is expected: "prev link broken". If
    // only the summary of row 2 is changed, its link holds but its hash no longer fits: "row hash
    // mismatch".
    if (*prev != expected) return (problem = "prev link broken"), false;
    if (engine::chain_hash(expected, *row_summary) != *hash) return (problem = "row hash mismatch"), false;
    expected = std::move(*hash);
    ++count;
    return true;
  });
  if (!problem.empty()) return err(std::move(problem));
  return count;
}

}  // namespace velk::quarantine
