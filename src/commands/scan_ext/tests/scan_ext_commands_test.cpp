// The scan-extension settings commands end to end through velk-invoke, one
// call per child process, with a settings folder of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Settings and audit log both live in a folder inside the test's own temporary one. The calls of a
// test share state only through these files, as each call is a separate process.
class ScanExtCommands : public velk::testing::InvokeTest {
 protected:
  std::vector<std::string> child_environment() const override {
    // The inherited folders are removed before the test's own are set, so the real user's settings
    // are neither read nor changed.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "HOME=", "USERPROFILE=", "VELK_RESIDENT_RUNTIME=", "VELK_SCAN_EXT_DIR="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    env.push_back("VELK_RESIDENT_RUNTIME=" + (tmp.path() / "resident").string());
    env.push_back("VELK_SCAN_EXT_DIR=" + dir().string());
    return env;
  }
  // `settings` is inserted as raw JSON and must already be a complete value. Backslashes in paths
  // therefore have to be escaped by the caller.
  std::string update(const std::string& settings) { return invoke({"scan_ext_settings_update", "{\"settings\":" + settings + "}"}); }
  fs::path dir() const { return tmp.path() / "scan-ext"; }
  fs::path settings_file() const { return dir() / "scan-ext-settings.json"; }
  // A missing file reads as empty text, so audit() returns no lines before anything has been
  // logged.
  std::string file_or_empty(const fs::path& p) const { return fs::exists(p) ? velk::testing::read_file(p) : ""; }
  // The audit lines without their time stamps.
  std::vector<std::string> audit() const {
    // Drops the first field of each line, which has to be the time stamp and must hold no comma.
    // For example, {"t":5,"action":"add"} is cut after the comma and becomes {"action":"add"}.
    std::vector<std::string> out;
    const std::string text = file_or_empty(dir() / "scan-ext-audit.jsonl");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      // Without a final newline `end` is npos, and the huge length makes substr take the rest of
      // the text.
      std::string line = text.substr(at, end - at);
      const std::size_t comma = line.find(',');
      out.push_back("{" + line.substr(comma + 1));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

TEST_F(ScanExtCommands, ReadWithoutAFileAnswersTheDefaults) {
  EXPECT_EQ(invoke({"scan_ext_settings_read"}),
            R"({"resolved": {"scanArchives":true,"scanScriptsMacros":true,"scanRemovable":true,"memoryScan":false,)"
            R"("schedule":"off","lastScanUnix":null,"exclusionPaths":[],"exclusionExtensions":[]}})"
            "\n");
}

TEST_F(ScanExtCommands, AnExtensionIsNormalisedSavedAndAuditedOnce) {
  // The extension " .Tar " loses its spaces and its dot and is lower-cased to "tar". Fields that
  // were not sent come back with their defaults.
  EXPECT_EQ(update(R"({"exclusionExtensions":[" .Tar "],"lastScanUnix":1700000000})"),
            R"({"resolved": {"scanArchives":true,"scanScriptsMacros":true,"scanRemovable":true,"memoryScan":false,)"
            R"("schedule":"off","lastScanUnix":1700000000,"exclusionPaths":[],"exclusionExtensions":["tar"]}})"
            "\n");
  // Only the new extension is audited; the changed lastScanUnix leaves no line.
  EXPECT_EQ(audit(), std::vector<std::string>{R"({"action":"add","kind":"extension","value":"tar","reason":null})"});
  EXPECT_NE(file_or_empty(settings_file()).find("\"exclusionExtensions\": [\n    \"tar\"\n  ]"), std::string::npos);

  // The stored settings sent back change nothing and write no audit line.
  const std::string read = invoke({"scan_ext_settings_read"});
  // Checks the wrapper before it is cut off by fixed lengths.
  ASSERT_TRUE(read.starts_with("{\"resolved\": ") && read.ends_with("}\n")) << read;
  // The opening {"resolved": with its space is 13 characters and the closing brace and newline are
  // 2, so 15 go in all and the bare settings object remains.
  const std::string stored = read.substr(13, read.size() - 15);
  EXPECT_EQ(update(stored), read);
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(ScanExtCommands, RefusalsLeaveTheFileAndAuditOneRejectLine) {
  // A valid save comes first, so that the comparisons below have real content to protect. With no
  // file, an unchanged empty text would prove little.
  ASSERT_NE(update(R"({"exclusionPaths":["/data/x"]})").find("\"resolved\""), std::string::npos);
  const std::string before = file_or_empty(settings_file());
  ASSERT_NE(before.find("/data/x"), std::string::npos);
  // The settings to send, the rejection text expected, and the audit line expected without its
  // time stamp.
  struct Case {
    const char* settings;
    const char* message;
    const char* line;
  };
  // Both root forms are refused whatever the platform, and \Temp is not absolute because it names
  // no drive. A parent segment is refused even in an absolute path. Path refusals are logged with
  // the kind settings and an empty value, while the extension refusal keeps its own kind and the
  // value sent.
  const Case cases[] = {
      {R"({"exclusionPaths":["C:\\"]})", "refusing to exclude a filesystem root",
       R"({"action":"reject","kind":"settings","value":"","reason":"refusing to exclude a filesystem root"})"},
      {R"({"exclusionPaths":["/"]})", "refusing to exclude a filesystem root",
       R"({"action":"reject","kind":"settings","value":"","reason":"refusing to exclude a filesystem root"})"},
      {R"({"exclusionPaths":["\\Temp"]})", "exclusion path must be absolute",
       R"({"action":"reject","kind":"settings","value":"","reason":"exclusion path must be absolute"})"},
      {R"({"exclusionPaths":["C:\\Temp\\..\\Windows"]})", "exclusion path must not contain a parent segment",
       R"({"action":"reject","kind":"settings","value":"","reason":"exclusion path must not contain a parent segment"})"},
      {R"({"exclusionExtensions":["tar.gz"]})", "extension is empty, too broad, or not a plain suffix",
       R"({"action":"reject","kind":"extension","value":"tar.gz","reason":"extension is empty, too broad, or not a plain suffix"})"},
  };
  // Starts from what the first save logged, so each refusal is measured as one line more.
  std::size_t lines = audit().size();
  for (const Case& c : cases) {
    EXPECT_EQ(update(c.settings), std::string("{\"rejected\": \"") + c.message + "\"}\n") << c.settings;
    const auto now = audit();
    // Fatal, because back() on an empty list would be undefined.
    ASSERT_EQ(now.size(), lines + 1) << c.settings;
    EXPECT_EQ(now.back(), c.line);
    lines = now.size();
    // The file must keep its exact bytes: a refused update may not save even a part of the
    // request.
    EXPECT_EQ(file_or_empty(settings_file()), before) << c.settings;
  }

  // A value the record cannot take is the dispatcher's refusal: nothing audited.
  const std::string bad = update(R"({"schedule":"hourly"})");
  // Only the word rejected and the argument's name are looked for, which leaves the dispatcher's
  // wording free to change.
  EXPECT_NE(bad.find("\"rejected\""), std::string::npos) << bad;
  EXPECT_NE(bad.find("settings"), std::string::npos) << bad;
  EXPECT_EQ(audit().size(), lines);
}

}  // namespace
