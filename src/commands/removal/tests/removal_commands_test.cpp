// The removal commands end to end through velk-invoke: their rejections
// and a hold answered as its record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs one call in a child process with the given home, and returns its standard output with the
// closing newline, which the expected texts therefore include.
std::string invoke(const fs::path& home, const std::string& name, const std::string& args) {
  return velk::testing::run_with_home(VELK_INVOKE_PATH, {name, args}, home).out;
}

TEST(RemovalCommands, RejectionsCarryTheStepsTexts) {
  velk::testing::TempDir home;
  EXPECT_EQ(invoke(home.path(), "removal_undo", "{}"), "{\"rejected\": \"nothing to restore\"}\n");
  EXPECT_EQ(invoke(home.path(), "removal_quarantine", R"({"paths":[]})"), "{\"rejected\": \"No paths provided.\"}\n");
  // A token is supplied here, yet the missing consent alone is enough for the refusal.
  EXPECT_EQ(invoke(home.path(), "removal_purge", R"({"id":"hold-x","name":"000_a","consent":false,"confirmationToken":"t"})"),
            "{\"rejected\": \"permanent delete refused: explicit consent is required\"}\n");
  // The id is treated as a single folder name, so a parent reference is refused.
  EXPECT_EQ(invoke(home.path(), "removal_restore", R"({"id":"..","name":"000_a","originalPath":"/tmp/x"})"),
            "{\"rejected\": \"refused quarantine leaf (traversal): ..\"}\n");
}

TEST(RemovalCommands, AHoldAnswersItsRecord) {
  velk::testing::TempDir home;
  const fs::path file = home.path() / "data" / "a.txt";
  velk::testing::write_file(file, "alpha");
  // The path is pasted into the JSON unescaped, which needs a temporary path free of quotes and
  // backslashes.
  const std::string out = invoke(home.path(), "removal_quarantine", "{\"paths\":[\"" + file.string() + "\"]}");
  EXPECT_TRUE(out.starts_with("{\"resolved\": {\"ok\":true,\"summary\":\"Held 1 item(s) in hold-")) << out;
  // The id differs from run to run, so only its hold- prefix is compared.
  EXPECT_NE(out.find("\"detail\":\"MOVED: " + file.string() + "\",\"id\":\"hold-"), std::string::npos) << out;
  // The file is moved, not copied.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
