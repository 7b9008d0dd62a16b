/*
 * Keeps an append-only ledger of JSON rows, each carrying a hash over the previous row's hash and
 * its own summary, and checks such a chain from its first row on. Quarantine records sit on top: a
 * record is flattened into a percent-encoded summary, appended as a row, and looked up by reading
 * the file backwards, so the newest row for an id is its current state. An append takes an
 * in-process mutex and then a lock file, and holds both from reading the last hash until the new
 * row is synced. The file must already exist by then; ensure_file creates it.
 */
#include "vantrel/engine/chained_ledger.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/files.h"
#include "support/hash.h"
#include "support/lock_file.h"
#include "velk/base/hex.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/paths.h"

namespace velk::engine {

namespace fs = std::filesystem;

namespace {

// The prev value of a first row. The appender and the checker both start from it, so changing it
// would make existing chains fail at row 1.
constexpr std::string_view kGenesis = "genesis";
constexpr std::string_view kLedgerName = "ledger.jsonl";

// The lines of a text, last first: a line ends at "\n", and a "\r" before it
// is dropped. `fn` returns true to stop.
template <class F>
void for_each_line_backwards(std::string_view text, F&& fn) {
  // `end` is the exclusive end of the text still to be delivered. For "a\nb\n" the calls get "",
  // "b" and "a": a final newline yields an empty line first, which callers must tolerate. The test
  // for 0 keeps `end - 1` from wrapping when the text is empty or starts with a newline.
  std::size_t end = text.size();
  while (true) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (nl == std::string_view::npos) return;
    end = nl;
  }
}

// Unlike the backward walk, a final newline adds no empty line here: "a\n" gives just "a", and an
// empty text gives no call at all.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Appender and checker share this test, so they agree on which lines count as rows.
bool blank(std::string_view line) { return velk::trim_unicode_white_space(velk::utf8_lossy(line)).empty(); }

// The whole file when it reads as UTF-8 text.
std::optional<std::string> read_utf8_text(const fs::path& file) {
  // The bound is the largest possible value, so a ledger's length is no reason to refuse it. A
  // failed read and bytes that are not UTF-8 both come back as nullopt.
  auto bytes = velk::read_file_bounded(file, UINT64_MAX);
  if (!bytes || !velk::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// One mutex per chained file, so that threads of this process queue up in
// front of the lock file instead of polling it.
std::mutex& file_mutex(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_file;
  fs::path key;
  // A path that cannot be made absolute is used as given. Normalising lets "a/./b" and "a/b" share
  // one mutex; it works on the text alone and resolves no links.
  if (platform::absolute(file, key)) key = file;
  std::lock_guard lock(registry_mutex);
  // Entries are not removed, so the returned reference stays valid after the registry lock is
  // released.
  auto& slot = by_file[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// `inner` lies strictly inside `outer` (both already normal absolute paths),
// compared by components.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // With outer "/v/q", "/v/q/x" is inside, "/v/q" itself is not, and neither is "/v/qq/x", because
  // "qq" and "q" are compared as whole components and not as a text prefix.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  // Something must remain beyond `outer`. An empty component comes from a trailing separator and
  // does not count, so "/v/q/" is not inside "/v/q".
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

// The ledgers' strings: LF, quote and backslash escaped, every other control
// character a space, bytes that are not UTF-8 as they stand.
constexpr velk::json::StringStyle kChainStrings{
    .short_backspace_formfeed = true, .escape_del_and_c1 = false, .blank_controls = true, .repair_utf8 = false};

}  // namespace

std::string chain_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  velk::json::append_escaped(out, text, kChainStrings);
  return out;
}

std::string chain_hash(std::string_view prev, std::string_view summary) { return velk::chain_hash_hex(prev, summary); }

// The compact style matters to the readers: read_row_field looks for a key, colon and opening
// quotation mark with no space between them. The closing newline lets the next append start on a
// line of its own.
std::string chain_line(const ChainRow& row) {
  velk::json::Writer w(velk::json::Writer::Style::Compact, kChainStrings);
  w.begin_object().key("prev").value(row.prev).key("summary").value(row.summary).key("hash").value(row.hash).end_object();
  return w.take() + "\n";
}

namespace {

// Takes the first match of the quoted key, which is the real field even when a summary contains
// text that looks like one: quotation marks inside a value are stored with a backslash, so they
// cannot form the needle. A missing key or a value without its closing mark gives nullopt.
std::optional<std::string> read_row_field(std::string_view line, std::string_view key, bool newline_escape) {
  std::string needle;
  needle.reserve(key.size() + 4);
  needle += '"';
  needle += key;
  needle += "\":\"";
  const std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  // A backslash takes the character after it, so an escaped backslash right
  // before the closing quotation mark does not hide that mark.
  for (std::size_t i = at + needle.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      const char next = line[++i];
      // The backslash is dropped and the next character kept, so an escaped quotation mark or
      // backslash yields the character itself. Just the evidence reader turns an escaped n back
      // into a line feed.
      value += newline_escape && next == 'n' ? '\n' : next;
    } else if (c == '"') {
      return value;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> row_text_field(std::string_view line, std::string_view key) {
  return read_row_field(line, key, false);
}

std::optional<std::string> evidence_row_field(std::string_view line, std::string_view key) {
  return read_row_field(line, key, true);
}

// Creates the parent folder and the file if needed, the file with mode 0600. Opening for append
// leaves existing rows untouched, so this may be called before each append. A bare file name has
// an empty parent, and then no folder is made.
EngineResult<fs::path> ensure_file(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    if (auto ec = platform::make_private_dir(parent)) return Err{EngineError::io(ec)};
  }
  platform::OpenedFile f = platform::open_for_append(file, 0600);
  if (!f.ok()) return Err{EngineError::io(f.error)};
  if (auto ec = f.fd.close()) return Err{EngineError::io(ec)};
  return file;
}

EngineResult<ChainRow> ledger_jsonl_append(const fs::path& file, std::string_view summary_in) {
  ChainRow row;
  // A single row with bytes that are not UTF-8 would make read_utf8_text turn down the whole file
  // at the next append, so they are replaced before the row is hashed and written.
  row.summary = velk::is_valid_utf8(summary_in) ? std::string(summary_in) : velk::utf8_lossy(summary_in);

  std::lock_guard in_process(file_mutex(file));
  // Opened first, without creating: a missing file is the caller's error,
  // and no lock file is left beside a file that does not exist.
  platform::OpenedFile out = platform::open_for_append(file, 0);
  if (!out.ok()) return Err{EngineError::io(out.error)};
  fs::path lock_path = file;
  lock_path += ".lock";
  // Stays in scope until the return. If another writer could append between reading the last hash
  // and writing this row, two rows would carry the same prev and the chain would fork.
  auto lock = velk::LockFile::acquire(lock_path, "chained ledger locked: " + lock_path.string());
  if (!lock) return Err{EngineError::message(lock.error())};

  // Remains in place when the file holds no rows yet.
  row.prev = std::string(kGenesis);
  if (auto text = read_utf8_text(file)) {
    for_each_line_backwards(*text, [&](std::string_view line) {
      // Returning false goes on to the line before; the empty line after the final newline is
      // passed over this way.
      if (blank(line)) return false;
      if (auto h = row_text_field(line, "hash")) row.prev = std::move(*h);
      // The search ends at the last row whether or not its hash could be read; the hash of an
      // older row is not used in its stead.
      return true;
    });
  }
  row.hash = chain_hash(row.prev, row.summary);
  if (auto ec = platform::write_all(out.fd.get(), chain_line(row))) return Err{EngineError::io(ec)};
  // Durable before the caller acts on it: a move records its row first.
  if (auto ec = platform::sync_file(out.fd.get())) return Err{EngineError::io(ec)};
  if (auto ec = out.fd.close()) return Err{EngineError::io(ec)};
  return row;
}

// For callers that need no more than success or failure. It does not create a missing file either.
bool ledger_append(const fs::path& file, std::string_view summary) { return ledger_jsonl_append(file, summary).ok(); }

// Walks the rows forwards, carrying the hash each one should name as prev. `brokenAt` counts
// non-blank rows from 1, while `rows` goes on counting after a break: with a changed summary in
// the second of three rows, brokenAt is 2 and rows is 3.
ChainVerdict verify_chain_text(std::string_view text) {
  ChainVerdict v;
  std::string expected_prev(kGenesis);
  for_each_line(text, [&](std::string_view line) {
    if (blank(line)) return;
    ++v.rows;
    if (!v.intact) return;
    auto fail = [&](std::string problem) {
      v.intact = false;
      v.brokenAt = v.rows;
      v.problem = std::move(problem);
    };
    auto prev = row_text_field(line, "prev");
    auto summary = row_text_field(line, "summary");
    auto hash = row_text_field(line, "hash");
    if (!prev || !summary || !hash) return fail("row lacks prev, summary or hash");
    // The link is tested before the row's own hash, which tells two kinds of damage apart. If the
    // middle of three rows is taken out, the old third row still names the missing hash and is
    // reported here as row 2; a summary edited in place passes this test and fails the next.
    if (*prev != expected_prev) {
      return fail(v.rows == 1 ? "first row does not start at genesis" : "prev does not match the row before");
    }
    if (*hash != chain_hash(*prev, *summary)) return fail("hash does not match prev and summary");
    expected_prev = std::move(*hash);
  });
  return v;
}

// A file that cannot be read counts as not intact, with the read error as the problem. The bytes
// go on without a UTF-8 check.
ChainVerdict verify_chain_file(const fs::path& file) {
  auto bytes = velk::read_file_bounded(file, UINT64_MAX);
  if (!bytes) {
    ChainVerdict v;
    v.intact = false;
    v.problem = bytes.error();
    return v;
  }
  return verify_chain_text(*bytes);
}

// The output holds no space, equals sign or quotation mark, and parse_vault_record_line depends on
// that to find where keys and values end. For example, "C:\a b" becomes "C%3A%5Ca%20b". Bytes
// above 127 are encoded one by one.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (velk::is_ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '/' || ch == '_') {
      out += ch;
    } else {
      out += '%';
      velk::append_hex(out, static_cast<std::uint8_t>(ch), velk::HexCase::Upper);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return velk::utf8_lossy(velk::percent_decode(text)); }

// The keys must match kKeys in parse_vault_record_line. The size is not stored, and the status
// word is left out because the two flags determine it.
std::string vault_record_summary(const VaultQuarantineRecord& r) {
  std::string s;
  s += "id=" + percent_encode(r.id);
  s += " original=" + percent_encode(r.originalPath);
  s += " vault=" + percent_encode(r.vaultPath);
  s += " sha256=" + percent_encode(r.sha256);
  s += " detector=" + percent_encode(r.detector);
  s += " verdict=" + percent_encode(r.verdict);
  s += " rule=" + percent_encode(r.rule);
  s += r.restored ? " restored=true" : " restored=false";
  s += r.deleted ? " deleted=true" : " deleted=false";
  return s;
}

// Plain searches suffice because the values are percent-encoded: the first quotation mark ends the
// summary, and an equals sign can only belong to a key. An original path containing "rule=" is
// stored with "rule%3D" and so cannot be taken for the rule field.
std::optional<VaultQuarantineRecord> parse_vault_record_line(std::string_view line) {
  constexpr std::string_view kSummary = "\"summary\":\"";
  const std::size_t at = line.find(kSummary);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kSummary.size();
  const std::size_t close = line.find('"', start);
  const std::string_view summary =
      line.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);

  static constexpr std::array<std::string_view, 9> kKeys = {"id=",       "original=", "vault=",    "sha256=",
                                                            "detector=", "verdict=",  "rule=",     "restored=",
                                                            "deleted="};
  std::array<std::string, 9> values;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const std::size_t pos = summary.find(kKeys[k]);
    // All nine keys are required, so rows with another kind of summary are no records and callers
    // pass over them.
    if (pos == std::string_view::npos) return std::nullopt;
    const std::size_t from = pos + kKeys[k].size();
    // The last value has no space after it and runs to the end of the summary.
    const std::size_t to = summary.find(' ', from);
    values[k] = percent_decode(summary.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
  }
  VaultQuarantineRecord r;
  r.id = std::move(values[0]);
  r.originalPath = std::move(values[1]);
  r.vaultPath = std::move(values[2]);
  r.sha256 = std::move(values[3]);
  r.detector = std::move(values[4]);
  r.verdict = std::move(values[5]);
  r.rule = std::move(values[6]);
  r.restored = values[7] == "true";
  r.deleted = values[8] == "true";
  r.sizeBytes = 0;
  r.status = quarantine_status_word(r.restored, r.deleted);
  return r;
}

// A change of state is added as a new row and no earlier row is rewritten. ensure_file comes first
// because the append refuses a missing file.
velk::Status vault_record_append(const fs::path& folder, const VaultQuarantineRecord& record) {
  auto file = ensure_file(folder / kLedgerName);
  if (!file) return velk::err(file.error().display());
  auto row = ledger_jsonl_append(*file, vault_record_summary(record));
  if (!row) return velk::err(row.error().display());
  return {};
}

// The first match from the end wins, so a later row with deleted=true hides the row written when
// the file was stored. An unreadable ledger gives the same error as an unknown id.
velk::Result<VaultQuarantineRecord> ledger_find(const fs::path& folder, std::string_view id) {
  std::optional<VaultQuarantineRecord> found;
  if (auto text = read_utf8_text(folder / kLedgerName)) {
    for_each_line_backwards(*text, [&](std::string_view line) {
      auto r = parse_vault_record_line(line);
      if (!r || r->id != id) return false;
      found = std::move(*r);
      return true;
    });
  }
  if (!found) return velk::err("quarantine id not found");
  return std::move(*found);
}

// Removes the stored copy first and records it afterwards. An entry that is already gone counts as
// removed, so if the ledger row could not be written, a second call can still add it.
velk::Result<VaultQuarantineRecord> vault_delete(const fs::path& folder, std::string_view id,
                                                 const fs::path& evidence_file) {
  auto found = ledger_find(folder, id);
  if (!found) return velk::err(found.error());
  VaultQuarantineRecord record = std::move(*found);

  // Only a stored copy inside this quarantine folder is ever deleted. The
  // last name is not resolved: a link there is removed, not its target.
  const fs::path vault_path = utf8_path(record.vaultPath);
  fs::path absolute_root;
  fs::path root;
  // Both platform calls return an error code, so a true value means failure, and a path that
  // cannot be resolved is refused.
  if (platform::absolute(folder, absolute_root) || platform::weakly_canonical(absolute_root, root) ||
      vault_path.filename().empty()) {
    return velk::err("vault path outside the quarantine folder");
  }
  fs::path absolute_vault;
  fs::path parent;
  // The parent is resolved, so "/v/q/../x" turns into "/v/x" and is refused for the folder "/v/q".
  // The names "." and ".." need tests of their own: the last name is joined unresolved, and
  // "/v/q/.." would otherwise pass as one component below the folder.
  if (platform::absolute(vault_path, absolute_vault) ||
      platform::weakly_canonical(absolute_vault.parent_path(), parent) || vault_path.filename() == "." ||
      vault_path.filename() == ".." ||
      !strictly_inside(parent / vault_path.filename(), root)) {
    return velk::err("vault path outside the quarantine folder");
  }

  // Links are not followed, so a link whose target is missing still counts as present.
  auto present = [&] { return platform::exists(vault_path, platform::Links::NotFollowed); };
  if (present()) {
    if (const std::error_code ec = platform::remove_entry(vault_path)) return velk::err(ec.message());
  }
  if (present()) return velk::err("delete postcondition failed: vault object still present");

  record.deleted = true;
  record.status = quarantine_status_word(record.restored, record.deleted);
  (void)ledger_append(evidence_file, "delete id=" + std::string(id) + " consent=true vault_absent=true");
  // The evidence row is best effort and its result is dropped, but this row must succeed, since
  // ledger_find takes the deleted state from it.
  if (auto appended = vault_record_append(folder, record); !appended) return velk::err(appended.error());
  return record;
}

VaultQuarantineRecord quarantine_item_view(const VaultQuarantineRecord& row) {
  VaultQuarantineRecord view = row;
  view.status = quarantine_status_word(row.restored, row.deleted);
  return view;
}

// Deletion outranks restoring: with both flags set the word is "Deleted".
std::string quarantine_status_word(bool restored, bool deleted) {
  if (deleted) return "Deleted";
  if (restored) return "Restored";
  return "Quarantined";
}

}  // namespace velk::engine
