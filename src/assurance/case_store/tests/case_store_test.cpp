// The device-assurance store: identifiers and file names, numbering, the
// passport log, case files and the store lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"

#include "assurance/case_model/case_json.h"
#include "assurance/case_store/case_store.h"
#include "assurance/case_store/passport_log.h"
#include "velk/base/scoped_override.h"
#include "velk/base/time.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;


// Gives a test its own store directory and a clock that stands still at 09:15:02.250Z. The order
// of the members matters: env_ calls root(), which reads tmp_, and use_clock_ refers to clock_, so
// each must be declared after what it needs. Destruction runs the other way round, so the
// overrides are undone before the directory and the clock go.
class CaseStore : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "store"; }
  StoreLock lock() {
    auto held = lock_store();
    EXPECT_TRUE(held.ok());
    return std::move(*held);
  }
  // Only the id and updatedAt vary between samples; createdAt is the same in all of them, so an
  // order between two samples cannot come from it.
  DeviceCase sample(std::string id, std::string updated = "2030-03-01T09:15:02.250+00:00") {
    DeviceCase c;
    c.caseId = std::move(id);
    c.createdAt = "2030-03-01T09:00:00+00:00";
    c.updatedAt = std::move(updated);
    c.purpose = CasePurpose::PurchaseEvaluation;
    c.identity.manufacturer = "Acme";
    c.identity.internalKey = "acme|book 14|sn-77ab";
    c.assessmentAlgorithmVersion = "1.0.0";
    return c;
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", root().string()};
  platform::testing::FakeClock clock_{*parse_rfc3339("2030-03-01T09:15:02.250Z")};
  ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST(CaseIds, SanitisingKeepsLettersDigitsAndDashes) {
  struct Case {
    std::string id;
    std::string want;  // the file name part, or the error text
  };
  // A dot is replaced like other unsupported characters, so "..." becomes "___", but the whole ids
  // "." and ".." are refused. Slashes, backslashes and NUL are refused rather than replaced, so
  // "a/b" cannot end up in the file of "a_b". The NUL row needs the explicit length 3; without it
  // the string would end after "a".
  const Case cases[] = {
      {" VELK-2030-000001 ", "VELK-2030-000001"},
      {"\xE2\x80\x83VELK-1\t", "VELK-1"},  // Unicode white space is trimmed too
      {"Case 7", "Case_7"},
      {"\xC3\xA9-1", "_-1"},  // one "_" a code point
      {"...", "___"},
      {"", "Case id is required."},
      {"   ", "Case id is required."},
      {".", "Invalid case id."},
      {"..", "Invalid case id."},
      {"a/b", "Invalid case id."},
      {"a\\b", "Invalid case id."},
      {std::string("a\0b", 3), "Invalid case id."},
  };
  for (const Case& c : cases) {
    auto got = sanitize_case_id(c.id);
    // Folds the value and the error text into one string, so that a row needs a single expected
    // column for both outcomes.
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want) << c.id;
  }
}

TEST(CaseIds, CounterTextGivesTheLastNumberOfThisYear) {
  struct Case {
    std::string text;
    std::uint64_t last;
  };
  // A bare "41" counts for the current year, while "2029:41" gives 0 because its year differs.
  // White space is accepted around the whole text but not after the colon, so "2030: 5" gives 0.
  // The two long numbers are the largest 64-bit value, which reads whole, and the next one, which
  // must give 0 instead of wrapping.
  const Case cases[] = {
      {"2030:41", 41},  {"2029:41", 0},  {"41", 41},        {"2030:7\n", 7},
      {" 2030:+7 ", 7}, {"2030:-7", 0},  {"2030:x", 0},     {"2030:", 0},
      {"", 0},          {"2030:1:2", 0}, {"2030: 5", 0},    {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},       {"2030:0x10", 0},  {"+", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_case_counter_text(c.text, "2030"), c.last) << c.text;
  EXPECT_EQ(format_case_id("2030", 42), "VELK-2030-000042");
  // Six digits are a minimum width: 1000000 keeps all seven.
  EXPECT_EQ(format_case_id("2030", 1000000), "VELK-2030-1000000");
}

TEST_F(CaseStore, NumbersFollowTheCounterAndPassOverCasesThatExist) {
  const auto now = clock_.wall_now();
  StoreLock held = lock();
  // With no counter file yet, numbering starts at 1. The empty fallback turns a failed allocation
  // into a plain mismatch.
  EXPECT_EQ(allocate_case_id(held, now).value_or(""), "VELK-2030-000001");
  EXPECT_EQ(read_file(root() / "case_counter.txt"), "2030:1");
  EXPECT_EQ(mode_of(root() / "case_counter.txt"), 0600u);
  EXPECT_EQ(mode_of(root()), 0700u);

  write_file(root() / "case_counter.txt", "2030:41");
  EXPECT_EQ(allocate_case_id(held, now).value_or(""), "VELK-2030-000042");
  // Another year's counter counts as 0, so the next number is 1. It is still free although it was
  // handed out above, because allocating an id does not create a case file.
  write_file(root() / "case_counter.txt", "2029:41");
  EXPECT_EQ(allocate_case_id(held, now).value_or(""), "VELK-2030-000001");

  // A counter set back: the numbers whose files exist are passed over and
  // kept as they are; the counter records the number handed out.
  ASSERT_TRUE(save_case(held, sample("VELK-2030-000002")).ok());
  ASSERT_TRUE(save_case(held, sample("VELK-2030-000003")).ok());
  const std::string kept = read_file(root() / "cases" / "VELK-2030-000002.json");
  // The last number is 1, so the search starts at 2, finds the files of 2 and 3, and settles on 4.
  write_file(root() / "case_counter.txt", "2030:1");
  EXPECT_EQ(allocate_case_id(held, now).value_or(""), "VELK-2030-000004");
  EXPECT_EQ(read_file(root() / "case_counter.txt"), "2030:4");
  EXPECT_EQ(read_file(root() / "cases" / "VELK-2030-000002.json"), kept);

  // A counter that cannot be written hands nothing out.
  fs::remove(root() / "case_counter.txt");
  // A directory under the counter's name makes the write fail whichever user runs the test, which
  // taking away write permission would not do for root.
  fs::create_directory(root() / "case_counter.txt");
  EXPECT_FALSE(allocate_case_id(held, now).ok());
}

TEST_F(CaseStore, EventIdsCountUpWithinTheProcess) {
  const std::string a = new_event_id();
  const std::string b = new_event_id();
  const std::string ns = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            clock_.wall_now().time_since_epoch())
                                            .count());
  // The clock stands still, so both ids carry the same nanoseconds and only the trailing count
  // tells them apart.
  ASSERT_TRUE(a.starts_with("evt-" + ns + "-")) << a;
  // The count belongs to the process, and other tests may already have drawn ids, so the start is
  // read from the first id: if that ends in 5, the second must end in 6.
  const std::uint64_t n = std::stoull(a.substr(a.rfind('-') + 1));
  EXPECT_EQ(b, "evt-" + ns + "-" + std::to_string(n + 1));
}

TEST_F(CaseStore, CaseFilesRoundTripOwnerOnlyAndNeverReplaceANewOne) {
  StoreLock held = lock();
  DeviceCase c = sample("VELK-2030-000001");
  ASSERT_TRUE(save_new_case(held, c).ok());
  const fs::path file = root() / "cases" / "VELK-2030-000001.json";
  const std::string text = read_file(file);
  EXPECT_EQ(text, serialize_device_case_pretty(c));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root() / "cases"), 0700u);
  // The padded id finds the file of the trimmed one. A failed load would yield the empty fallback
  // case, which does not equal c.
  EXPECT_EQ(load_case(" VELK-2030-000001 ").value_or(DeviceCase{}), c);

  // Same id but a different updatedAt, so the file's text shows which of the two saves took
  // effect: save_new_case must leave the first case's bytes alone, and save_case must replace
  // them.
  DeviceCase other = sample("VELK-2030-000001", "2030-04-01T00:00:00+00:00");
  EXPECT_FALSE(save_new_case(held, other).ok());
  EXPECT_EQ(read_file(file), text);
  ASSERT_TRUE(save_case(held, other).ok());
  EXPECT_EQ(load_case("VELK-2030-000001").value_or(DeviceCase{}), other);
  // One entry means that neither the refused save nor the replacement left a temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "cases"), fs::directory_iterator()), 1);

  // The message quotes the id as the caller gave it, spaces included, hence the two spaces after
  // the colon.
  EXPECT_EQ(load_case(" VELK-2030-000009 ").error(), "Case not found:  VELK-2030-000009 ");
  EXPECT_EQ(load_case("  ").error(), "Case id is required.");
  // This is well-formed JSON that lacks required keys, so the error has to name the missing field
  // as well as the position.
  write_file(root() / "cases" / "broken.json", "{\n  \"schemaVersion\": 1\n}");
  const std::string broken = load_case("broken").error();
  EXPECT_NE(broken.find("missing field `caseId`"), std::string::npos) << broken;
  EXPECT_NE(broken.find(" at line "), std::string::npos) << broken;
}

TEST_F(CaseStore, ListingSkipsWhatDoesNotReadAndPutsTheNewestFirst) {
  fs::create_directories(root() / "cases");
  write_file(root() / "cases" / "note.txt", "hello");
  // The content is a readable case, so only the upper-case extension can keep it out of the list.
  write_file(root() / "cases" / "UPPER.JSON", serialize_device_case_pretty(sample("UPPER")));
  write_file(root() / "cases" / "bad.json", "{");
  EXPECT_TRUE(list_all_cases().empty());

  StoreLock held = lock();
  // A is saved first and comes first by name, but B was updated a day later. Expecting B first
  // therefore rules out both name order and save order.
  ASSERT_TRUE(save_case(held, sample("A", "2025-03-01T10:00:00+00:00")).ok());
  ASSERT_TRUE(save_case(held, sample("B", "2025-03-02T09:00:00+00:00")).ok());
  const std::vector<DeviceCase> listed = list_all_cases();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].caseId, "B");
  EXPECT_EQ(listed[1].caseId, "A");
}

TEST_F(CaseStore, PreservationRecordAndIntakePathsFollowTheSanitisedId) {
  EXPECT_EQ(intake_snapshot_path(" Case 7 ").value_or(fs::path()), root() / "assessments" / "Case_7.intake.json");
  EXPECT_EQ(intake_snapshot_path("  ").error(), "Case id is required.");
  StoreLock held = lock();
  ASSERT_TRUE(save_preservation_record(held, PreservationGateRecord{}, "Case 7").ok());
  const fs::path file = root() / "assessments" / "Case_7.preservation.json";
  EXPECT_EQ(read_file(file), store_json(PreservationGateRecord{}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(save_preservation_record(held, PreservationGateRecord{}, "a/b").error(), "Invalid case id.");
}

// The time is kept as plain text: a test below passes "t", which must read back although it is no
// timestamp.
PassportEvent event(std::string id, std::string at) {
  PassportEvent e;
  e.eventId = std::move(id);
  e.caseId = "VELK-2030-000001";
  e.deviceKey = "k";
  e.at = std::move(at);
  e.kind = "note";
  e.summary = "s";
  return e;
}

TEST_F(CaseStore, PassportLinesAreAppendedWholeAndReadBackInOrder) {
  EXPECT_TRUE(read_passport_events().empty());  // no log yet
  StoreLock held = lock();
  const PassportEvent a = event("evt-1", "2030-03-01T09:15:02+00:00");
  ASSERT_TRUE(append_passport_event(held, a).ok());
  const fs::path log = root() / "passport_events.jsonl";
  EXPECT_EQ(read_file(log), serialize_passport_event(a) + "\n");
  EXPECT_EQ(mode_of(log), 0600u);

  // A blank line, a line that is not UTF-8, a line without `at`, one with
  // only the required keys, and a truncated last line.
  const std::string minimal =
      R"({"schemaVersion":1,"eventId":"evt-2","caseId":"c","at":"t","kind":"k","summary":"s"})";
  // Keeps the appended line and adds five more, of which only the minimal one reads, so two events
  // are expected. Its "\r\n" ending must not stop it from reading. The last line is the first 20
  // bytes of an event, much like an append that broke off.
  write_file(log, read_file(log) + "  \n\xFF\xFE\n" +
                      R"({"schemaVersion":1,"eventId":"x","caseId":"c","kind":"k","summary":"s"})" + "\n" +
                      minimal + "\r\n" + serialize_passport_event(a).substr(0, 20));
  const std::vector<PassportEvent> events = read_passport_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], a);
  EXPECT_EQ(events[1].eventId, "evt-2");
  EXPECT_EQ(events[1].deviceKey, "");
  EXPECT_EQ(events[1].operatorName, "");
}

TEST(PassportLog, PiecesOfAnySizeReadAsTheWholeAndOverlongLinesArePassedOver) {
  const std::string line = serialize_passport_event(event("evt-1", "t"));
  std::string overlong = line;
  // Inserting before the closing brace keeps the line well-formed JSON. The padding alone is as
  // long as the limit, so with the rest of the event the line exceeds it.
  overlong.insert(overlong.size() - 1, ",\"pad\":\"" + std::string(PassportLogReader::kMaxPassportLine, 'x') + "\"");
  // The two copies of the short line read; the overlong line and the blank one are passed over.
  const std::string text = line + "\n" + overlong + "\n\n" + line;  // the last line has no line feed
  EXPECT_EQ(read_passport_log_text(text).size(), 2u);
  for (std::size_t piece : {1u, 7u, 4096u}) {
    std::vector<PassportEvent> got;
    PassportLogReader reader([&](PassportEvent&& e) { got.push_back(std::move(e)); });
    // Pieces of one byte split every line, and the overlong line spans many pieces at each of
    // these sizes. substr shortens the last piece to what is left.
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
    reader.finish();
    EXPECT_EQ(got, read_passport_log_text(text)) << piece;
  }
}

TEST_F(CaseStore, TheLockIsOneHolderAtATimeAndBusyOtherwise) {
  StoreLock held = lock();
  EXPECT_TRUE(fs::exists(root() / "store.lock"));
  // launch::async forces a second thread. A deferred task would run lock_store inside get() on
  // this thread, which already holds the lock.
  auto other = std::async(std::launch::async, [] { return lock_store(); });
  auto r = other.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Device-assurance store is busy \xE2\x80\x94 try again.");
  { StoreLock gone = std::move(held); }
  // The inner scope took the lock over and released it at its closing brace. The moved-from `held`
  // is still in scope here and must not keep the store locked.
  EXPECT_TRUE(std::async(std::launch::async, [] { return lock_store(); }).get().ok());
}

}  // namespace
}  // namespace velk::assurance
