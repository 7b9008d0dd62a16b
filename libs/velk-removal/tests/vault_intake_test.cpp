// Files sealed while they are copied into a quarantine folder as a group:
// what lands there, what is left at the sources, and the refusals.
#include <fmt/format.h>

#include <thread>
#include <vector>

#include "removal_fixtures.h"
#include "velk/removal/perms.h"
#include "velk/removal/vault.h"
#include "velk/removal/vault_intake.h"
#include "velk/testing/samples.h"

namespace velk::removal::test {
namespace {

using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

using VaultIntakeTest = RemovalTest;

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  // Directory iteration has no fixed order, so the names are sorted to make comparisons with a
  // literal list stable.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VaultIntakeTest, EachFileLandsSealedWithItsSidecarAndItsSourceGoes) {
  const fs::path data = dir_ / "data";
  const fs::path set = dir_ / "q" / "set-1";
  fs::create_directories(data);
  fs::create_directories(set);
  // The sizes cover an empty file, a short one and 3u << 20, which is 3145728 bytes. The empty one
  // matters because it must still yield a sealed file and not be skipped.
  const std::vector<std::string> contents = {"", "small", velk::testing::noise(3u << 20, 9)};  // over one piece
  VaultIntake intake(set);
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path source = data / fmt::format("f{}.bin", i);
    ASSERT_TRUE(write_file(source, contents[i]));
    // The sources get 0640, 0641 and 0642. With a different mode for each, a sidecar that ended up
    // beside the wrong item would show.
    fs::permissions(source, fs::perms(0640 + i));
    auto slot = intake.add(source, fmt::format("{:03}_f{}.bin", i, i));
    ASSERT_TRUE(slot);
    slots.push_back(*slot);
  }
  std::vector<std::thread> threads;
  // Slots are added on one thread and staged on several. k is captured by value because the loop
  // variable changes while the threads run, and the joins must finish before commit, which places
  // the group from a single thread.
  for (std::size_t k : slots) threads.emplace_back([&, k] { intake.stage(k); });
  for (auto& t : threads) t.join();
  intake.commit();

  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(intake.status(slots[i])) << intake.status(slots[i]).error().message;
    const fs::path item = set / fmt::format("{:03}_f{}.bin", i, i);
    EXPECT_FALSE(fs::exists(data / fmt::format("f{}.bin", i)));
    EXPECT_TRUE(is_sealed_payload(item));
    EXPECT_EQ(mode_of(item), 0600u);
    EXPECT_EQ(plain_content(item), contents[i]);
    auto record = read_permission_sidecar(item);
    // Two checks: the outer one says that reading worked, the inner one that a record was there.
    // Testing the outer one alone would let a missing sidecar through to the dereference below.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->permissions.unixMode, 0640u + i);
    EXPECT_EQ(mode_of(permission_sidecar_path(item)), 0600u);
    // It restores as any vaulted file does.
    const fs::path back = dir_ / "back" / fmt::format("f{}.bin", i);
    ASSERT_TRUE(restore_from_vault(item, back));
    EXPECT_EQ(read_file(back), contents[i]);
    EXPECT_EQ(mode_of(back), 0640u + i);
  }
  // Each restore above takes its item and sidecar out of the folder, so anything still listed here
  // would be a leftover of staging or committing.
  EXPECT_TRUE(names_in(set).empty());  // no temporary or sidecar left behind
}

TEST_F(VaultIntakeTest, LinksMissingFilesAndTakenNamesStayWhereTheyAre) {
  const fs::path data = dir_ / "data";
  const fs::path set = dir_ / "q" / "set-1";
  fs::create_directories(data);
  fs::create_directories(set);
  ASSERT_TRUE(write_file(data / "target", "what the link leads to"));
  fs::create_symlink(data / "target", data / "link");
  ASSERT_TRUE(write_file(data / "kept", "mine"));
  ASSERT_TRUE(write_file(set / "002_kept", "already here"));

  VaultIntake intake(set);
  const auto link = intake.add(data / "link", "000_link");
  const auto missing = intake.add(data / "gone", "001_gone");
  const auto taken = intake.add(data / "kept", "002_kept");
  ASSERT_TRUE(link && missing && taken);
  // A source whose parent folder cannot be opened gets no slot at all. The three before it do get
  // one, and their refusals show up later in the status of the slot, so a caller has to check both
  // places.
  EXPECT_FALSE(intake.add(dir_ / "no-such-folder" / "f", "003_f"));  // its folder cannot be opened
  // Refused slots go through stage and commit like any other. One bad file must not keep the group
  // from being committed, and its error has to survive until status is read.
  for (std::size_t k : {*link, *missing, *taken}) intake.stage(k);
  intake.commit();

  EXPECT_FALSE(intake.status(*link));
  EXPECT_TRUE(fs::is_symlink(data / "link"));
  EXPECT_EQ(read_file(data / "target"), "what the link leads to");
  ASSERT_FALSE(intake.status(*missing));
  EXPECT_EQ(intake.status(*missing).error().message, "quarantine source missing: " + (data / "gone").string());
  ASSERT_FALSE(intake.status(*taken));
  EXPECT_EQ(intake.status(*taken).error().message,
            "quarantine destination already exists: " + (set / "002_kept").string());
  // An empty item_at means that the item never left its source, so the caller has nothing to look
  // for in the quarantine folder.
  EXPECT_FALSE(intake.status(*taken).error().item_at);
  EXPECT_EQ(read_file(data / "kept"), "mine");
  EXPECT_EQ(read_file(set / "002_kept"), "already here");
  // The earlier file is the sole entry: the refused items left neither a temporary nor a sidecar
  // beside it.
  EXPECT_EQ(names_in(set), std::vector<std::string>{"002_kept"});
}

}  // namespace
}  // namespace velk::removal::test
