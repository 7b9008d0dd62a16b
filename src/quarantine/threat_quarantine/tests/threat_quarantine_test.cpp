// The threat quarantine move: item names and detail lines, folders that
// never share a name, and a manifest that lists every moved item even when
// one of its writes fails.
#include "quarantine/threat_quarantine/threat_quarantine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <velk/platform/facility.h>

#include "fake_clock.h"
#include "quarantine/restore/restore_steps.h"
#include "quarantine/threat_quarantine/threat_manifest.h"
#include "velk/base/json/parse.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;
using velk::testing::read_file;
using velk::testing::write_file;

namespace {

// 2025-01-05T14:15:02.250Z
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736086502250));

// Runs the move against real files below a temporary home, with a fixed clock so that folder ids
// are known in advance.
class ThreatQuarantineMove : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    env_.set("VELK_REMOVAL_STATE", (home_.path() / "state").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    fs::create_directories(data());
  }
  fs::path root() const { return home_.path() / "q"; }
  fs::path data() const { return home_.path() / "data"; }
  std::string file(const std::string& name, const std::string& content = "payload") {
    write_file(data() / name, content);
    return (data() / name).string();
  }
  // Uses EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns
  // a value. A manifest that fails to parse is reported here and comes back empty, so the caller's
  // own checks can go on.
  ThreatManifest manifest(const std::string& id) {
    auto m = parse_threat_manifest(read_file(root() / id / "manifest.json"));
    EXPECT_TRUE(m.ok()) << m.error();
    return m ? *m : ThreatManifest{};
  }

  // The home folder is declared first and so removed last, after the clock override and the
  // environment have been undone.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeClock clock_{kAt};
  platform::ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST_F(ThreatQuarantineMove, NamesItemsByRequestIndexAndNeverSharesAFolder) {
  const std::string a = file("a.txt");
  const std::string c = file("c.bin");
  auto first = quarantine_move_with_manifest({a, "/etc/hostname", c});
  ASSERT_TRUE(first.ok) << first.detail;
  EXPECT_EQ(first.quarantineId, "20250105T141502Z");
  // Two of three paths moved. The number in a stored name is the position in the request, so the
  // refused path leaves a gap at 001.
  EXPECT_EQ(first.moved, 2u);
  EXPECT_EQ(first.summary, "Quarantined 2 item(s) to batch 20250105T141502Z.");
  const fs::path folder = root() / "20250105T141502Z";
  EXPECT_EQ(first.detail, "MOVED: " + a + " \u2192 " + (folder / "000_a.txt").string() +
                              "\nREFUSED (SIP/system): /etc/hostname\nMOVED: " + c + " \u2192 " +
                              (folder / "002_c.bin").string());
  EXPECT_EQ(first.command, "mv \u2192 " + folder.string());
  EXPECT_FALSE(fs::exists(a));
  // The payload is stored sealed, so it is not a plain copy under another name.
  EXPECT_TRUE(removal::is_sealed_payload(folder / "000_a.txt"));

  // The same second again: a folder of its own, both manifests intact.
  const std::string d = file("d.txt");
  // The clock has not moved, so the id is taken and -2 is added. The missing path gets a detail
  // line but no manifest entry.
  auto second = quarantine_move_with_manifest({d, (data() / "gone").string()});
  EXPECT_EQ(second.quarantineId, "20250105T141502Z-2");
  // Skips the first line, the one for the moved file, to compare the second alone.
  EXPECT_EQ(second.detail.substr(second.detail.find('\n') + 1), "MISSING: " + (data() / "gone").string());

  const ThreatManifest one = manifest("20250105T141502Z");
  EXPECT_EQ(one.id, "20250105T141502Z");
  // The manifest keeps the milliseconds that the folder id leaves out, so two folders made in one
  // second can still differ in time.
  EXPECT_EQ(one.createdAt, "2025-01-05T14:15:02.250+00:00");
  ASSERT_EQ(one.entries.size(), 2u);
  EXPECT_EQ(one.entries[0], (ManifestEntry{a, "000_a.txt", "2025-01-05T14:15:02.250+00:00"}));
  EXPECT_EQ(one.entries[1].quarantinedName, "002_c.bin");
  const ThreatManifest two = manifest("20250105T141502Z-2");
  ASSERT_EQ(two.entries.size(), 1u);
  EXPECT_EQ(two.entries[0].originalPath, d);
  // Three keys, two-space indented.
  EXPECT_EQ(read_file(root() / "20250105T141502Z-2" / "manifest.json").substr(0, 34),
            "{\n  \"id\": \"20250105T141502Z-2\",\n  ");
}

TEST_F(ThreatQuarantineMove, NothingMovedStillLeavesAListedEmptyFolder) {
  // Both paths fail for different reasons, one refused and one missing, yet the id is returned and
  // a readable manifest with no entries exists.
  auto r = quarantine_move_with_manifest({"/etc/hostname", (data() / "nope").string()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.moved, 0u);
  EXPECT_EQ(r.summary, "Quarantined 0 item(s) to batch 20250105T141502Z.");
  ASSERT_TRUE(r.quarantineId);
  EXPECT_TRUE(manifest(*r.quarantineId).entries.empty());
}

TEST_F(ThreatQuarantineMove, AFailedListWriteFailsTheMoveButEarlierWritesStand) {
  const std::string a = file("a.txt");
  const std::string b = file("b.txt");
  // Must equal the path the move will choose, since the fault compares whole paths; it follows
  // from the fixed clock.
  const fs::path listed = root() / "20250105T141502Z" / "manifest.json";
  // The first write (empty) and the one after the first move land; the one
  // after the second move does not.
  int writes = 0;
  // Stands in for the file operations' fault hook and fails one chosen rename. The count is kept
  // outside, reached through a pointer.
  struct CountingFaults : platform::FileOpFaults {
    fs::path target;
    int* seen;
    std::error_code before(platform::FileOp op, const fs::path& path) override {
      // The order of the conditions matters: the counter goes up only for a rename onto the
      // manifest, so renames of other files do not shift the count. The writes are 1 for the empty
      // list, 2 after a.txt and 3 after b.txt, and the third gets the error.
      if (op == platform::FileOp::Rename && path == target && ++*seen == 3) return std::make_error_code(std::errc::io_error);
      return {};
    }
  } counting;
  counting.target = listed;
  counting.seen = &writes;
  platform::ScopedOverride<platform::FileOpFaults> use(counting);

  auto r = quarantine_move_with_manifest({a, b});
  EXPECT_FALSE(r.ok);
  // Both files had already moved when the write failed, so the count says 2 although the result is
  // not ok.
  EXPECT_EQ(r.moved, 2u);
  EXPECT_TRUE(r.detail.ends_with("\nCould not update the quarantine list.")) << r.detail;
  const ThreatManifest m = manifest("20250105T141502Z");
  // The failed rename left the previous manifest in place, complete and readable, and that one
  // lists only a.txt.
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].originalPath, a);
}

TEST(ThreatManifest, ReadsSetManifestsAndRemovesOnlyMatchingEntries) {
  // A quarantine set's manifest reads as a threat manifest.
  auto set = parse_threat_manifest(
      R"({"id":"opt-1","module":"m","createdAt":"t","entries":[{"originalPath":"/p","quarantinedName":"000_p",)"
      R"("sizeBytes":1,"reason":"r","module":"m","movedAt":"t1","originalMode":384,"originalSddl":null}],"totalBytes":1})");
  ASSERT_TRUE(set.ok()) << set.error();
  // Keys that only sets use, such as sizeBytes and originalMode, are passed over; the three shared
  // ones are kept.
  EXPECT_EQ(set->entries.at(0), (ManifestEntry{"/p", "000_p", "t1"}));
  EXPECT_EQ(parse_threat_manifest(R"({"id":"x","createdAt":"t"})").error(), "missing field `entries`");
  // One incomplete entry refuses the whole manifest; it is not skipped.
  EXPECT_FALSE(parse_threat_manifest(R"({"id":"x","createdAt":"t","entries":[{"originalPath":"/p"}]})").ok());

  auto v = json::parse(R"([{"quarantinedName":"a"},7,{"quarantinedName":1},{"quarantinedName":"b"},{"x":"a"},{"quarantinedName":"a"}])");
  ASSERT_TRUE(v.ok());
  // Works on the raw JSON array, so entries that are kept stay as they were. Both "a" entries go,
  // the name "c" matches nothing, and the number 7, the numeric name and the object without a name
  // stay in their order.
  remove_manifest_entries(v->as_array(), {"a", "c"});
  EXPECT_EQ(json::encode(*v), R"([7,{"quarantinedName":1},{"quarantinedName":"b"},{"x":"a"}])");
}

}  // namespace
