/*
 * Keeps a journal of actions in which each record carries the hash of the one before it, and
 * checks such a journal from its text. Appending builds the record from the last entry in memory,
 * writes it as one line if a path is set, and then stores it. Verification recomputes the same
 * hash line by line and stops at the first fault. Write failures go to one process-wide callback
 * guarded by a mutex.
 */
#include "velk/mosk/action_journal.h"

#include <array>
#include <mutex>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

struct FaultLogSlot {
  std::mutex lock;
  JournalFaultLog log;
};

FaultLogSlot& fault_log_slot() {
  static FaultLogSlot* slot = new FaultLogSlot;  // never destroyed: journals may outlive static teardown
  return *slot;
}

// The callback is copied under the lock and called after it is released, so it may call
// set_journal_fault_log itself without a deadlock.
void tell_fault(std::string_view message) {
  JournalFaultLog log;
  {
    FaultLogSlot& s = fault_log_slot();
    std::lock_guard<std::mutex> guard(s.lock);
    log = s.log;
  }
  if (!log) return;
  try {
    log(message);
  } catch (...) {
    // Best effort, like the write it reports.
  }
}

// Writes exactly N bytes, low byte first: with N = 4, 0x01020304 is hashed as 04 03 02 01.
template <std::size_t N>
void put_le(Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, N> b{};
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b));
}

std::string valid_utf8(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text); }

}  // namespace

// Field order and integer widths are part of the journal format; changing either makes existing
// journals fail verification.
std::string action_record_hash(std::string_view prev, std::uint64_t seq, std::uint64_t ts_ms, std::string_view action,
                               std::uint32_t pid, std::string_view detail) {
  Sha256 h;
  h.update(prev);
  put_le<8>(h, seq);
  put_le<8>(h, ts_ms);
  h.update(action);
  put_le<4>(h, pid);
  h.update(detail);
  const Digest32 d = h.finish();
  return to_hex(std::span<const std::uint8_t>(d));
}

std::string action_record_line(const ActionRecord& record) { return json::encode(record); }

void set_journal_fault_log(JournalFaultLog log) {
  FaultLogSlot& s = fault_log_slot();
  std::lock_guard<std::mutex> guard(s.lock);
  s.log = std::move(log);
}

void append_chained_action(ActionJournal& journal, std::uint64_t ts_ms, std::string_view action, std::uint32_t pid,
                           std::string_view detail) {
  ActionRecord r;
  // The number is the count of entries in memory, so a journal without entries starts a new chain
  // at 0, even when its file already holds lines.
  r.seq = journal.entries_.size();
  r.ts_ms = ts_ms;
  // Cleaned before hashing, so the hash covers the same text that is encoded into the line.
  r.action = valid_utf8(action);
  r.pid = pid;
  r.detail = valid_utf8(detail);
  r.prev = journal.entries_.empty() ? std::string() : journal.entries_.back().hash;
  r.hash = action_record_hash(r.prev, r.seq, r.ts_ms, r.action, r.pid, r.detail);

  if (journal.path_) {
    const fs::path& path = *journal.path_;
    if (path.has_parent_path()) (void)platform::make_private_dir(path.parent_path());  // a failure shows at the append
    const Status written = append_line(path, action_record_line(r));
    // Only the first failed write of a journal is reported. The record is still kept in memory and
    // the chain goes on from it.
    if (!written && !journal.told_write_fault_) {
      journal.told_write_fault_ = true;
      tell_fault("action journal write failed: " + written.error());
    }
  }
  journal.entries_.push_back(std::move(r));
}

// Empty text passes with zero lines. On a fault, the result still holds the lines and chain starts
// accepted before it.
JournalVerification verify_action_journal(std::string_view text) {
  JournalVerification out;
  const ActionRecord* last = nullptr;
  ActionRecord previous;
  std::size_t at = 0;
  std::size_t number = 0;
  const auto fail = [&](std::string reason) {
    out.fault = JournalFault{.line = number, .reason = std::move(reason)};
    return out;
  };
  while (at < text.size()) {
    ++number;
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return fail("the line does not end with a line feed");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;

    auto decoded = json::decode_text<ActionRecord>(line);
    if (!decoded) return fail("not an action record: " + decoded.error());
    ActionRecord& r = *decoded;
    // The hash covers field values only; encoding the record again and comparing bytes also
    // catches changed spacing or field order.
    if (action_record_line(r) != line) return fail("not in the journal's compact form");
    if (action_record_hash(r.prev, r.seq, r.ts_ms, r.action, r.pid, r.detail) != r.hash) {
      return fail("the hash does not match the line");
    }
    if (r.seq == 0) {
      if (!r.prev.empty()) return fail("a chain start has a non-empty prev");
      out.chain_starts.push_back(number);
    } else {
      if (last == nullptr) return fail("seq " + std::to_string(r.seq) + " without a chain start before it");
      if (r.seq != last->seq + 1) {
        return fail("seq " + std::to_string(r.seq) + " does not follow seq " + std::to_string(last->seq));
      }
      if (r.prev != last->hash) return fail("prev does not name the previous line's hash");
    }
    // The decoded record dies with this iteration, so it is moved to a variable that outlives the
    // loop body before last points at it.
    previous = std::move(r);
    last = &previous;
    ++out.lines;
  }
  return out;
}

// An unreadable file is an error, while a broken chain is a successful result with its fault set.
Result<JournalVerification> verify_action_journal_file(const fs::path& path, std::uint64_t max_bytes) {
  auto text = read_file_bounded(path, max_bytes, platform::ReadWait::NoWait);
  if (!text) return err(std::move(text).error());
  return verify_action_journal(*text);
}

}  // namespace velk::mosk
