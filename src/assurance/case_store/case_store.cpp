/*
 * Keeps the store's files on disk: it turns case ids into file names, guards changes with a
 * two-stage lock, and reads and writes cases, assessment documents, the case counter and the
 * passport log. Each path built from a case id goes through sanitize_case_id first, so reading and
 * writing agree on the name. A writer calls lock_store, then for a new case allocate_case_id and
 * save_new_case, or for an existing one load_case and save_case, and appends its events under the
 * same lock. Reads are bounded or streamed in pieces, and text must be valid UTF-8 before
 * whole-file parsing.
 */
#include "assurance/case_store/case_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "assurance/case_model/case_json.h"
#include "assurance/case_store/passport_log.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCounterName = "case_counter.txt";
constexpr std::string_view kLockName = "store.lock";
// Forty tries of 25 ms make about one second for each of the two lock stages, so a caller may wait
// about two seconds in all.
constexpr int kLockTries = 40;
constexpr std::chrono::milliseconds kLockDelay{25};
// Case files are the store's own, but a damaged or planted one must not make
// a listing hold gigabytes: no case this store writes comes near this.
constexpr std::uint64_t kMaxCaseFile = 64ull << 20;
// A counter text is tiny: a four-digit year, a colon and at most 20 digits.
constexpr std::uint64_t kMaxCounterFile = 4096;

// Runs on each path request, so a folder removed while the program runs is made again at the next
// use. The result is dropped because a path is returned either way.
fs::path made(fs::path folder) {
  (void)platform::make_private_dir(folder);
  return folder;
}

// One mutex for the whole process, built on first use. It is not recursive: a thread that already
// holds the store lock must not call lock_store again.
std::timed_mutex& store_mutex() {
  static std::timed_mutex m;
  return m;
}

// The suffix is added after sanitising, which would otherwise turn its dots into "_".
Result<fs::path> assessment_file(std::string_view case_id, std::string_view suffix) {
  auto id = sanitize_case_id(case_id);
  if (!id) return err(std::move(id).error());
  return assessments_dir() / utf8_path(*id + std::string(suffix));
}

std::string utc_year(std::chrono::system_clock::time_point now) {
  // The first four characters of the RFC 3339 text are the UTC year.
  return rfc3339(now, 0, true).substr(0, 4);
}

// A number of the counter: decimal digits, an optional leading "+", 64 bits.
std::optional<std::uint64_t> counter_number(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is removed here. Only one is: "+7" gives
  // 7, while "++7" fails the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Twenty digits can still exceed 64 bits; from_chars then reports an error and the text counts
  // as no number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// With `replace` an existing file is overwritten; without it the write must find the name free.
// The file name comes from the case's own caseId, so changing that field would save to another
// file.
Status write_case_file(const DeviceCase& device_case, bool replace) {
  auto path = case_file_path(device_case.caseId);
  if (!path) return err(std::move(path).error());
  const std::string text = serialize_device_case_pretty(device_case);
  return replace ? atomic_write_private(*path, text) : atomic_write_new_private(*path, text);
}

}  // namespace

// ---- where things are --------------------------------------------------------

fs::path device_assurance_root() { return made(paths::device_assurance_root()); }
fs::path cases_dir() { return made(device_assurance_root() / "cases"); }
fs::path assessments_dir() { return made(device_assurance_root() / "assessments"); }
fs::path passport_events_path() { return device_assurance_root() / "passport_events.jsonl"; }

Result<std::string> sanitize_case_id(std::string_view case_id) {
  const std::string_view id = trim_unicode_white_space(case_id);
  if (id.empty()) return err(std::string(kCaseIdRequired));
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // end before it. These ids are refused here because the loop below would quietly turn them into
  // underscores.
  if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return err(std::string(kInvalidCaseId));
  }
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const char first = id[i];
    char32_t c = 0;
    // Moves `i` past the whole code point, so a character of several bytes gives one "_": "A 7é"
    // becomes "A_7_".
    next_utf8(id, i, c);
    out += is_ascii_alnum(first) || first == '-' ? first : '_';
  }
  return out;
}

Result<fs::path> case_file_path(std::string_view case_id) {
  auto id = sanitize_case_id(case_id);
  if (!id) return err(std::move(id).error());
  return cases_dir() / utf8_path(*id + ".json");
}

Result<fs::path> intake_snapshot_path(std::string_view case_id) { return assessment_file(case_id, ".intake.json"); }

Result<fs::path> preservation_record_path(std::string_view case_id) {
  return assessment_file(case_id, ".preservation.json");
}

// ---- the store lock -------------------------------------------------------------

Result<StoreLock> lock_store() {
  // Threads of this process queue on the mutex first, so at most one of them at a time contends
  // for the lock file. If the file cannot be had, leaving the function unlocks the mutex.
  std::unique_lock<std::timed_mutex> in_process(store_mutex(), std::defer_lock);
  if (!in_process.try_lock_for(kLockTries * kLockDelay)) return err(std::string(kStoreBusy));
  auto across = LockFile::acquire(device_assurance_root() / kLockName, kStoreBusy, kLockTries, kLockDelay);
  if (!across) return err(std::move(across).error());
  // The members of StoreLock are destroyed in reverse order, so the lock file goes before the
  // mutex.
  return StoreLock(std::move(in_process), std::move(*across));
}

// ---- cases ------------------------------------------------------------------------

Result<DeviceCase> load_case(std::string_view case_id) {
  auto path = case_file_path(case_id);
  if (!path) return err(std::move(path).error());
  auto text = read_file_bounded(*path, kMaxCaseFile);
  // Text that is not valid UTF-8 gets the same answer as a file that cannot be read; only a
  // parsing failure brings the reader's own message.
  if (!text || !is_valid_utf8(*text)) return err("Case not found: " + std::string(case_id));
  return deserialize_device_case(*text);
}

Status save_case(const StoreLock&, const DeviceCase& device_case) { return write_case_file(device_case, true); }

Status save_new_case(const StoreLock&, const DeviceCase& device_case) {
  return write_case_file(device_case, false);
}

// The file is named by `case_id`, not by anything inside the record, so the caller must pass the
// id of the case the record belongs to.
Status save_preservation_record(const StoreLock&, const PreservationGateRecord& record, std::string_view case_id) {
  auto path = preservation_record_path(case_id);
  if (!path) return err(std::move(path).error());
  return atomic_write_private(*path, store_json(record));
}

Status save_intake_snapshot(const StoreLock&, const IntakeSnapshot& snapshot) {
  auto path = intake_snapshot_path(snapshot.caseId);
  if (!path) return err(std::move(path).error());
  return atomic_write_private(*path, write_intake_snapshot_indented(snapshot));
}

Result<IntakeSnapshot> load_intake_snapshot(std::string_view case_id) {
  auto path = intake_snapshot_path(case_id);
  if (!path) return err(std::move(path).error());
  auto text = read_file_bounded(*path, kMaxCaseFile);
  if (!text || !is_valid_utf8(*text)) return err("No intake snapshot for case " + std::string(case_id));
  return read_intake_snapshot(std::string_view(*text));
}

std::vector<DeviceCase> list_all_cases() {
  std::vector<DeviceCase> cases;
  const fs::path folder = cases_dir();
  std::vector<fs::path> files;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    // Names are gathered first and the files opened after the walk; returning true keeps the walk
    // going.
    files.push_back(folder / e.name);
    return true;
  });
  for (const fs::path& file : files) {
    if (path_utf8(file.extension()) != ".json") continue;
    auto text = read_file_bounded(file, kMaxCaseFile);
    if (!text || !is_valid_utf8(*text)) continue;
    auto read = deserialize_device_case(*text);
    if (read) cases.push_back(std::move(*read));
  }
  std::stable_sort(cases.begin(), cases.end(),
                   [](const DeviceCase& a, const DeviceCase& b) { return a.updatedAt > b.updatedAt; });
  return cases;
}

// ---- numbering ----------------------------------------------------------------------

std::uint64_t read_case_counter_text(std::string_view text, std::string_view year) {
  // For the year "2025", "2025:41" gives 41 and "2024:41" gives 0, so numbering starts again at 1
  // in a new year. A bare "17" gives 17, and "2025:4:1" gives 0 because "4:1" is not a number.
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return counter_number(trimmed).value_or(0);
  if (trimmed.substr(0, colon) != year) return 0;
  return counter_number(trimmed.substr(colon + 1)).value_or(0);
}

std::string format_case_id(std::string_view year, std::uint64_t number) {
  // 42 becomes "000042", while 1234567 keeps its seven digits.
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "VELK-" + std::string(year) + "-" + digits;
}

Result<std::string> allocate_case_id(const StoreLock&, std::chrono::system_clock::time_point now) {
  const std::string year = utc_year(now);
  const fs::path counter = device_assurance_root() / kCounterName;
  std::uint64_t last = 0;
  // A missing or unreadable counter is no failure: `last` stays 0 and the loop below finds the
  // first free number.
  if (auto text = read_file_bounded(counter, kMaxCounterFile); text && is_valid_utf8(*text)) {
    last = read_case_counter_text(*text, year);
  }
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // Stays at the maximum instead of wrapping to 0.
  std::uint64_t next = last == kTop ? kTop : last + 1;
  // A counter that was lost or edited may point at numbers already in use:
  // those are passed over, never replaced.
  for (;;) {
    auto path = case_file_path(format_case_id(year, next));
    // Links are not followed, so a link under that name counts as taken whatever it points at.
    // With a counter of 41 and a file already there for 42, the loop stops at 43.
    if (!path || !platform::exists(*path, platform::Links::NotFollowed)) break;
    if (next == kTop) return err("No free case number is left for " + year + ".");
    ++next;
  }
  // Recorded before the id is handed out: if the caller then fails to save its case, the number is
  // skipped, not given out twice.
  if (auto st = atomic_write_private(counter, year + ":" + std::to_string(next)); !st) return err(st.error());
  return format_case_id(year, next);
}

std::string new_event_id() {
  // The counter tells apart events made in the same nanosecond. It begins at 0 in each process, so
  // the time part is what separates one run from another.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  std::uint64_t ns = unix_now_ns();
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ns = 0;
  return "evt-" + std::to_string(ns) + "-" + std::to_string(n);
}

// ---- the passport log -------------------------------------------------------------------

Status append_passport_event(const StoreLock&, const PassportEvent& event) {
  const fs::path root = device_assurance_root();
  // device_assurance_root drops the error of making the folder, so it is made once more here to
  // report the cause along with the path.
  if (auto ec = platform::make_private_dir(root)) return err(path_utf8(root) + ": " + ec.message());
  return append_line(root / "passport_events.jsonl", serialize_passport_event(event));
}

// Leaves eventId empty; it has to be set before the event is appended, as append_passport_event
// writes the event as it stands.
PassportEvent case_event(const DeviceCase& device_case, std::string at, std::string kind, std::string summary,
                         std::string detail, std::string operator_name) {
  PassportEvent event;
  event.schemaVersion = 1;
  event.caseId = device_case.caseId;
  event.deviceKey = device_case.identity.internalKey;
  event.at = std::move(at);
  event.kind = std::move(kind);
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  event.operatorName = std::move(operator_name);
  return event;
}

std::vector<PassportEvent> read_passport_events() {
  std::vector<PassportEvent> events;
  platform::OpenedFile log = platform::open_for_read(passport_events_path());
  if (!log.ok()) return events;
  PassportLogReader reader([&](PassportEvent&& e) { events.push_back(std::move(e)); });
  // The log is read in pieces of up to 64 KiB that may end in the middle of a line, so the reader
  // has to see them in file order.
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const std::error_code ec = stream_open_file(log.fd.get(), buffer, [&](std::span<const std::uint8_t> piece) {
    reader.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    // An empty error code tells the stream to go on.
    return std::error_code();
  });
  // A read error ends the log there; a line cut off by it is not taken.
  if (!ec) reader.finish();
  return events;
}

}  // namespace velk::assurance
