// The fleet store file: its exact form, the reading rules, replacement by
// serial, and the writer's lock and its keeping of a file that did not read.
#include "fleet/store/fleet_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::fleet {
namespace {

namespace fs = std::filesystem;

// Only the id, the serial and the score vary; the other fields are fixed texts, so a test can tell
// devices apart by id.
FleetDevice device(std::string id, std::string serial, std::int32_t score = 0) {
  return FleetDevice{std::move(id), "Site", "HOST", "Model", std::move(serial), "Windows (10)", "on", "off",
                     "n/a", "n/a", score, "2026-01-02T03:04:05Z", "note"};
}

// Read as binary, so the comparison with the expected text covers line endings too.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the folders first, because an output stream does not. The temporary stream is closed
// when the statement ends, so the file is complete on return.
void write_all(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A complete device with every required key, on one line. The reading tests change it by replacing
// exact pieces of this text, so its spelling and spacing must stay in step with them.
const std::string kDeviceJson =
    R"({"id":"S1-1","site":"s","hostName":"h","model":"m","serial":"S1","osVersion":"o","filevault":"on",)"
    R"("firewall":"on","gatekeeper":"n/a","sip":"n/a","postureScore":100,"capturedAt":"t","notes":""})";

// `dir` comes before `env`, whose value is built from it; the store then lies under the temporary
// folder and not in the user's own profile.
class FleetStoreFile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv env{"LOCALAPPDATA", (dir / "local").string()};
};

TEST_F(FleetStoreFile, IsWrittenIndentedInFieldOrderWithoutTrailingNewline) {
  EXPECT_EQ(fleet_store_path(), dir / "local" / "OSTEL" / "Fleet" / "devices.json");
  FleetStore store;
  // An empty list is written as `[]` on the key's own line.
  EXPECT_EQ(fleet_store_text(store), "{\n  \"site\": \"\",\n  \"devices\": []\n}");
  store.site = "Main";
  store.devices.push_back(device("S1-1", "S1", -7));
  const std::string text = fleet_store_text(store);
  EXPECT_TRUE(text.starts_with("{\n  \"site\": \"Main\",\n  \"devices\": [\n    {\n      \"id\": \"S1-1\",\n"
                               "      \"site\": \"Site\",\n      \"hostName\": \"HOST\",\n"))
      << text;
  EXPECT_NE(text.find("\"sip\": \"n/a\",\n      \"postureScore\": -7,\n      \"capturedAt\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"notes\": \"note\"\n    }\n  ]\n}")) << text;

  ASSERT_TRUE(save_fleet_store(store).ok());
  EXPECT_EQ(read_all(fleet_store_path()), text);
  // The file is for its owner alone, and so is the folder that the save had to create.
  EXPECT_EQ(testing::mode_of(fleet_store_path()), 0600u);
  EXPECT_EQ(testing::mode_of(fleet_store_dir()), 0700u);
  EXPECT_EQ(load_fleet_store(), store);
}

TEST_F(FleetStoreFile, ReadingRules) {
  const std::string dev = kDeviceJson;
  // Swaps one piece of the device text and wraps the result in a store. If `from` does not occur,
  // replace() throws std::out_of_range, so a mistyped case cannot pass unnoticed.
  auto with = [&](std::string from, std::string to) {
    std::string d = dev;
    d.replace(d.find(from), from.size(), to);
    return R"({"site":"x","devices":[)" + d + "]}";
  };
  // A text and whether it must read. The score cases sit on the 32-bit edge: -2147483648 is the
  // smallest value and reads, 2147483648 is one above the largest and is refused. Key order and
  // unknown keys do not matter, but a repeated key is refused in the store and in a device alike.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"devices":[],"site":"any order"})", true},
      {with(R"("notes":"")", R"("notes":"","extra":[1,{"k":null}])"), true},
      {with("\"postureScore\":100", "\"postureScore\":-2147483648"), true},
      {"\xEF\xBB\xBF" R"({"site":"","devices":[]})", false},
      {R"({"site":"","devices":[]} x)", false},
      {R"({"site":"","devices":[],"site":"again"})", false},
      {R"({"site":""})", false},
      {with(R"(,"notes":"")", ""), false},
      {with("\"postureScore\":100", "\"postureScore\":50.5"), false},
      {with("\"postureScore\":100", "\"postureScore\":2147483648"), false},
      {with("\"postureScore\":100", "\"postureScore\":\"100\""), false},
      {with(R"("model":"m")", R"("model":null)"), false},
      {with(R"("serial":"S1")", R"("serial":"S1","serial":"S2")"), false},
  };
  for (const Case& c : cases) {
    auto r = parse_fleet_store(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.text << (r.ok() ? "" : " -> " + r.error());
  }
  auto missing = parse_fleet_store(with(R"(,"notes":"")", ""));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `notes`"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("line 1 column"), std::string::npos) << missing.error();
  // Two devices with the same serial are read as two: replacing by serial is the work of
  // merge_fleet_device, not of the parser.
  EXPECT_TRUE(parse_fleet_devices("[" + dev + "," + dev + "]").ok());
  EXPECT_FALSE(parse_fleet_devices("{}").ok());
}

TEST_F(FleetStoreFile, MissingOrBadFilesLoadAsTheEmptyStore) {
  EXPECT_EQ(load_fleet_store(), FleetStore{});
  // The first 40 characters end just after an opening quote, so the device breaks off inside a
  // key. The load gives the empty store instead of an error.
  write_all(fleet_store_path(), R"({"site":"x","devices":[)" + kDeviceJson.substr(0, 40) + "]}");
  EXPECT_EQ(load_fleet_store(), FleetStore{});
  // The same wrapper around the whole device loads, which shows that the cut caused the empty
  // result above.
  write_all(fleet_store_path(), R"({"site":"x","devices":[)" + kDeviceJson + "]}");
  EXPECT_EQ(load_fleet_store().devices.size(), 1u);
}

// c removes a, as both have S1, while b stays because s1 differs in case. d and e both stay, since
// the dash stands for an unknown serial and matches nothing.
TEST(FleetStoreMerge, ReplacesByExactSerialAndNeverByTheUnknownOne) {
  FleetStore store;
  store.site = "kept";
  merge_fleet_device(store, device("a", "S1"));
  merge_fleet_device(store, device("b", "s1"));
  merge_fleet_device(store, device("c", "S1"));
  merge_fleet_device(store, device("d", std::string(kUnknownText)));
  merge_fleet_device(store, device("e", std::string(kUnknownText)));
  // Placed at the front so that f, which replaces it, shows that the new device goes to the end
  // and does not take over the old position.
  store.devices.insert(store.devices.begin(), device("old", "S2"));
  merge_fleet_device(store, device("f", "S2"));
  std::vector<std::string> ids;
  for (const auto& d : store.devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d", "e", "f"}));
  EXPECT_EQ(store.site, "kept");
  // Two stored with the serial: both go, the new one is last.
  store.devices.push_back(device("g", "S1"));
  merge_fleet_device(store, device("h", "S1"));
  ids.clear();
  for (const auto& d : store.devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "e", "f", "h"}));
}

TEST_F(FleetStoreFile, AChangeKeepsAnUnreadableFileAsideBeforeItsFirstSave) {
  // The first device is good and only the second is broken, yet the change starts with no devices:
  // a file is read whole or not at all. Keeping it aside is what saves the good one.
  const std::string damaged = R"({"site":"client","devices":[)" + kDeviceJson + R"(,{"id":"broken"}]})";
  write_all(fleet_store_path(), damaged);
  auto change = FleetStoreChange::open();
  ASSERT_TRUE(change.ok()) << change.error();
  EXPECT_TRUE(change->store().devices.empty());
  change->store().devices.push_back(device("new", "S9"));
  auto note = change->save();
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_TRUE(note->starts_with("\nThe unreadable fleet store was kept as ")) << *note;

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(fleet_store_dir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("devices.unreadable-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(note->find(aside[0].string()), std::string::npos);
  const std::string name = aside[0].filename().string();
  // This test runs on the real clock, so only the length of the time stamp can be compared, not
  // its digits.
  EXPECT_EQ(name.size(), std::string("devices.unreadable-20260102-030405.json").size()) << name;
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(read_all(aside[0]), damaged);
  EXPECT_EQ(load_fleet_store().devices.size(), 1u);
  // The second save of the same change writes over its own good file only.
  EXPECT_EQ(*change->save(), "");
  EXPECT_TRUE(fs::exists(dir / "local" / "OSTEL" / "Fleet" / "devices.lock"));
}

// The lock is held from before the load until `change` goes out of scope, so each writer sees what
// the earlier ones saved. Without it two writers could load the same store, and the later save
// would drop the other's device.
TEST_F(FleetStoreFile, ConcurrentChangesLoseNoDevice) {
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. Each
    // writer has its own serial, so no merge replaces another's device.
    writers.emplace_back([i] {
      auto change = FleetStoreChange::open();
      ASSERT_TRUE(change.ok()) << change.error();
      merge_fleet_device(change->store(), device("id" + std::to_string(i), "S" + std::to_string(i)));
      ASSERT_TRUE(change->save().ok());
    });
  }
  // All writers must have ended before the store is counted.
  for (auto& t : writers) t.join();
  EXPECT_EQ(load_fleet_store().devices.size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace velk::fleet
