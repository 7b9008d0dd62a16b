// The toolbox commands end to end through velk-invoke: the viewer over
// planted files, FIFOs and the data-protection key, and real runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velk::testing::json_quoted;
using velk::testing::worded_json;

// Runs the commands with the local data folder inside a temporary home. `home_` is declared before
// `env_`, so it is ready when the constructor body uses it and is destroyed after `env_`.
class ToolboxCommands : public ::testing::Test {
 protected:
  ToolboxCommands() { env_.set("LOCALAPPDATA", (home_.path() / "local").string()); }
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }
  // The path is quoted as JSON, so a backslash or quote in it cannot break the argument object.
  static std::string view(const fs::path& p) { return "toolbox_view_file {\"path\":" + json_quoted(p.string()) + "}"; }
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(ToolboxCommands, ViewerHexFifoAndKeyMaterial) {
  std::string binary(5000, '\0');
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats, starting
  // with a zero byte, so the content cannot pass for text.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const fs::path bin = home_.path() / "blob.bin";
  ASSERT_TRUE(velk::testing::write_file(bin, binary));
  const fs::path fifo = home_.path() / "pipe";
  ASSERT_TRUE(velk::testing::make_fifo(fifo));
  // This is below the folder that the fixture sets as LOCALAPPDATA, where the viewer is expected
  // to recognise the key.
  const fs::path key = home_.path() / "local" / "VELK" / "data-protection.key";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(velk::testing::write_file(key, std::string(32, 'k')));
  // The link has a harmless name and lies outside the key's folder, so a check of the requested
  // name alone would miss it; the refusal has to come from the link's target.
  fs::create_symlink(key, home_.path() / "key-link.txt");

  std::vector<std::string> answers;
  // Opening a FIFO for reading normally blocks until a writer appears. The helper turns such a
  // hang into a test failure, and the other two views share the same run.
  ASSERT_TRUE(velk::testing::returns_without_blocking(
      [&] { answers = run({view(bin), view(fifo), view(home_.path() / "key-link.txt")}); }, {fifo}));
  ASSERT_EQ(answers.size(), 3u);
  const json::Value hex = worded_json(answers[0]);
  EXPECT_EQ(hex.find("kind")->as_string(), "hex");
  EXPECT_TRUE(hex.find("ok")->as_bool());
  const std::string& text = hex.find("text")->as_string();
  // Two of the 257 newlines stand directly before the truncation notice. The other 255 separate
  // 256 lines of dump.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 256 + 1);
  // The escaped bytes are the UTF-8 form of an ellipsis. The total is the size of the file, 5000,
  // not the size of the part shown.
  EXPECT_TRUE(text.ends_with("\n\n\xE2\x80\xA6 truncated (5000 bytes total)"));
  EXPECT_EQ(worded_json(answers[1]).find("kind")->as_string(), "error");
  EXPECT_EQ(worded_json(answers[1]).find("text")->as_string(), "Not a regular file.");
  const json::Value key_view = worded_json(answers[2]);
  EXPECT_EQ(key_view.find("kind")->as_string(), "rejected");
  EXPECT_EQ(key_view.find("text")->as_string(), "Refused: VELK key material is not shown.");
  EXPECT_FALSE(key_view.find("ok")->as_bool());
}

TEST_F(ToolboxCommands, CatalogueRunsAndStatements) {
  const auto answers = run({"toolbox_list {}", R"(toolbox_run {"id":"nettop"})", R"(toolbox_run {"id":"sysctl_hw"})",
                            R"(toolbox_run {"id":"NETTOP"})", "toolbox_sysdiagnose {}", "toolbox_policy_note {}"});
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(worded_json(answers[0]).as_array().size(), 6u);
  const json::Value nettop = worded_json(answers[1]);
  EXPECT_FALSE(nettop.find("ok")->as_bool());
  // The failure text carries the full program path, while `command` keeps the short form with its
  // arguments, even though the program did not start.
  EXPECT_THAT(nettop.find("text")->as_string(), StartsWith("failed to execute /usr/bin/nettop"));
  EXPECT_EQ(nettop.find("command")->as_string(), "nettop -P -L 1");
  if (fs::exists("/usr/sbin/sysctl")) {  // a program that exists runs with the catalogue's arguments
    const json::Value sysctl = worded_json(answers[2]);
    EXPECT_EQ(sysctl.find("command")->as_string(), "sysctl hw");
  }
  // Ids are matched by exact case: "NETTOP" finds no tool, so there is no command to report, and
  // the answer is still a result, not an error.
  EXPECT_EQ(worded_json(answers[3]).find("command")->as_string(), "");
  EXPECT_EQ(worded_json(answers[4]).find("summary")->as_string(), "NotApplicable on Windows.");
  EXPECT_THAT(worded_json(answers[5]).as_string(), StartsWith("Toolbox has no unrestricted terminal."));
}

}  // namespace
}  // namespace velk::commands
