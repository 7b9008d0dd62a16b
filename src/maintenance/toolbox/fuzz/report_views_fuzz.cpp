// Fuzz entry for the technician report views: the first byte picks a
// reader, the rest is what a file, a script or a page gave. The views keep
// their bounds (rows, lines, limits), never split a character of valid
// text, and every script reader answers a complete record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/event_logs/event_logs.h"
#include "maintenance/helper/helper.h"
#include "maintenance/log_excerpt/log_excerpt.h"
#include "maintenance/registry_guard/registry_guard.h"
#include "maintenance/signin_recovery/signin_recovery.h"
#include "maintenance/toolbox/toolbox.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"

namespace {

using namespace velk;

// Turns arbitrary bytes into calls on the viewer, log, account, backup and registry functions and
// aborts when a promised property does not hold. LLVMFuzzerTestOneInput strips the first byte and
// hands the rest to views, which runs one case on it. Cases that read script answers go through
// script_answer, so input that is not JSON exercises their error path, and cases that need several
// arguments cut the input with parts. An abort is what the fuzzer records as a crash, and unlike
// assert it also works in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Counts line feeds, not lines: "a\nb" gives 1.
std::size_t lines_in(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The input cut in `n` parts at NUL bytes (the last part takes the rest).
std::vector<std::string_view> parts(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  // Stops one short of n so that the last part keeps any further NUL bytes: "a\0b\0c" with n = 2
  // gives "a" and "b\0c". Missing parts are filled with empty views, so callers may index up to n
  // - 1. The views point into the input and must not outlive it.
  while (out.size() + 1 < n) {
    const std::size_t at = in.find('\0');
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  while (out.size() < n) out.emplace_back();
  return out;
}

Result<json::Value> script_answer(std::string_view in) {
  auto doc = json::parse(in);
  // The input itself becomes the error text, cut to 64 bytes, so the readers also meet hostile
  // wording in failures.
  if (!doc) return err(std::string(in.substr(0, 64)));
  return std::move(*doc);
}

void views(std::uint8_t pick, std::string_view in) {
  // The modulus must equal the number of cases, or a new case is not reached. Changing it also
  // gives saved inputs a different case.
  switch (pick % 11) {
    case 0: {
      const std::string dump = maintenance::hex_dump(in);
      // Rounds up to rows of 16 bytes: 17 bytes give (17 + 15) / 16 = 2 rows, none give 0, and
      // anything over 4096 stops at 256.
      const std::size_t rows = (std::min<std::size_t>(in.size(), 4096) + 15) / 16;
      // A cut dump has one more line feed, from the blank line before its closing note.
      check(lines_in(dump) == rows + (in.size() > 4096 ? 1 : 0));
      check(is_valid_utf8(dump));
      break;
    }
    case 1: {
      // Takes the limit from the data, 0 to 765 in steps of 3, so inputs fall on both sides of it.
      // The cast keeps bytes above 127 from turning negative.
      const std::size_t limit = in.empty() ? 0 : static_cast<std::uint8_t>(in[0]) * 3;
      const std::string out = maintenance::truncate_text(in, limit);
      if (in.size() <= limit) {
        check(out == in);
      } else {
        // The 16 is the marker's length: 3 bytes of ellipsis, 2 line feeds and 11 for
        // "(truncated)".
        check(out.size() <= limit + 16 && out.ends_with("\xE2\x80\xA6\n\n(truncated)"));
        // Input that was already invalid may be cut anywhere, so validity is demanded only when it
        // came in valid.
        if (is_valid_utf8(in)) check(is_valid_utf8(out));
      }
      break;
    }
    case 2:
      // Printing and parsing again must give an equal value; input that is not valid UTF-8 is left
      // out of that promise.
      if (auto v = json::parse(in); v && is_valid_utf8(in)) {
        auto again = json::parse(maintenance::pretty_json(*v));
        check(again && *again == *v);
      }
      break;
    case 3: {
      // The first part serves as the path, which also decides whether the bytes are treated as
      // JSON, and the second as the content.
      const auto p = parts(in, 2);
      const maintenance::FileView v = maintenance::view_of_bytes(p[0], p[1], maintenance::json_named(p[0]));
      check(v.ok == (v.kind == "json" || v.kind == "json-raw" || v.kind == "hex" || v.kind == "text"));
      // With the bytes already in hand, the refusals of view_file, such as "missing", cannot
      // arise, so each view must be ok.
      check(v.ok);
      if (v.kind == "text" || v.kind == "json-raw") check(v.text.size() <= 200'000 + 16);
      break;
    }
    case 4: {
      const std::string lines = maintenance::first_lines(in);
      // At most 59 line feeds, which leaves room for 60 lines when the last one has none.
      check(lines_in(lines) <= 59 && lines.size() <= in.size());
      // A line's own carriage return before its line feed is dropped, so
      // every line of the excerpt is a line of the text.
      check(in.starts_with(lines.substr(0, lines.find_first_of("\r\n"))));
      if (maintenance::in_crash_report_words(in)) check(in.find("..") == std::string_view::npos);
      break;
    }
    case 5: {
      const diagnostics::EventLogSearchResult r = diagnostics::event_log_result_from(script_answer(in), "q", 6);
      // Holds for failures too: the note and the command must be filled even when the answer was
      // an error.
      check(r.entries.size() <= 80 && !r.note.empty() && !r.command.empty());
      break;
    }
    case 6:
      // At least one row must come back for any answer, an error included.
      check(!maintenance::service_rows_from(script_answer(in)).empty());
      (void)maintenance::note_from(script_answer(in), "e", "f");
      break;
    case 7: {
      const auto rows = maintenance::local_accounts_from(script_answer(in));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        check(!rows[i].name.empty() && !rows[i].home.empty() && !rows[i].isHidden);
        // Uses <= because two accounts in the input may carry the same name.
        if (i > 0) check(rows[i - 1].name <= rows[i].name);
      }
      break;
    }
    case 8:
      for (const std::string& line : maintenance::restore_points_from(script_answer(in))) {
        check(!line.empty());
        (void)maintenance::restore_point_row(line);
      }
      break;
    case 9: {
      const maintenance::DiskEncryptionStatus s = maintenance::disk_encryption_from(script_answer(in));
      // Enabled without a known status is the combination ruled out here.
      check(!s.deferred && (s.statusKnown || !s.enabled) && !s.detail.empty());
      const std::string dest = maintenance::backup_destinations_from(script_answer(in));
      // The failure text may itself contain words such as "Running" from the input, and must still
      // not count as an active backup.
      if (dest.starts_with("Unavailable: ")) check(!maintenance::backup_destination_active(dest));
      break;
    }
    case 10: {
      const auto p = parts(in, 3);
      const Status s = registry_guard::registry_write_guard(p[0], p[1], p[2]);
      const std::string key = registry_guard::normalise_registry_subkey(p[1]);
      // A write that passes must have a subkey that normalises to one of these two; a refusal must
      // carry the fixed prefix.
      if (s) check(key == "software\\ostel" || key == "software\\microsoft\\windows\\currentversion\\policies\\datacollection");
      else check(s.error().starts_with("refused registry write (not allowlisted): "));
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would read past an empty input and size - 1 would wrap round to a huge
  // length.
  if (size == 0) return 0;
  views(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
