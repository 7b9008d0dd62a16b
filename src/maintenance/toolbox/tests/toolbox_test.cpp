// The toolbox: the catalogue runs exactly as fixed, the text helpers, and
// the viewer over files the tests plant (FIFOs, devices and the key file
// included).
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_data_protection.h"
#include "maintenance/toolbox/toolbox.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;

// Pins down the tool runner, the text formatters and the file viewer by comparing whole results,
// so notes, command lines and markers are fixed along with the ok flag. The runner tests put a
// FakeProgramRunner in place, which answers the exact path and arguments given to on_command; a
// changed argument therefore shows up as a tool that could not run. The formatter tests need no
// double. The Viewer fixture gives each test its own temporary folder and data-protection double,
// so one test's files and key path do not reach another.
TEST(Toolbox, CatalogueOrder) {
  std::vector<std::string> ids;
  for (const ToolboxTool& t : toolbox_catalogue()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nettop", "powermetrics", "fs_usage", "vm_stat", "iostat", "sysctl_hw"}));
  EXPECT_EQ(json::encode(toolbox_catalogue()[1]),
            R"({"id":"powermetrics","name":"powermetrics sample","description":"One power/thermal sample. Some metrics )"
            "need root \xE2\x80\x94 we report honestly if denied.\",\"needsAdmin\":true,\"sampleSecs\":2}");
}

TEST(Toolbox, RunsOnlyCatalogueIdsWithTheirFixedArguments) {
  velk::testing::FakeProgramRunner programs;
  // The double applies the Windows allow-list by default, which would refuse these /usr paths
  // before any canned answer is used.
  programs.set_check_allowlist(false);
  programs.on_command("/usr/bin/nettop", {"-P", "-L", "1"}, CannedRun::output("", "", 0));
  programs.on_command("/usr/sbin/iostat", {"-c", "2"}, CannedRun::output("disk0 1 2", "warn"));
  programs.on_command("/usr/bin/fs_usage", {"-w", "-f", "filesys"}, CannedRun::output("", "denied", 1));
  programs.on_command("/usr/bin/powermetrics", {"-n", "1", "-i", "500", "--samplers", "cpu_power,thermal"},
                      CannedRun::output("", "powermetrics must be invoked as the superuser: Permission denied", 1));
  // One byte over the limit of 30,000, the smallest output of one stream that must be cut.
  programs.on_command("/usr/sbin/sysctl", {"hw"}, CannedRun::output(std::string(30'001, 'h')));
  ScopedOverride<ProgramRunner> use(programs);

  const ToolRunResult nettop = toolbox_run_tool("nettop");
  // Both streams are empty, and the text is the line feed that joins them; iostat below shows the
  // same join with content, "disk0 1 2\nwarn".
  EXPECT_EQ(nettop, (ToolRunResult{"nettop", true, "\n", "nettop -P -L 1", "Sample only."}));
  EXPECT_EQ(toolbox_run_tool("iostat"), (ToolRunResult{"iostat", true, "disk0 1 2\nwarn", "iostat -c 2", ""}));
  const ToolRunResult fs_usage = toolbox_run_tool("fs_usage");
  // The exit code 1 makes the result not ok, and the note then explains why the output may be
  // empty.
  EXPECT_FALSE(fs_usage.ok);
  EXPECT_EQ(fs_usage.note, "Stopped after 3s. Empty output often means permission limits.");
  const ToolRunResult power = toolbox_run_tool("powermetrics");
  EXPECT_FALSE(power.ok);
  EXPECT_EQ(power.note, "powermetrics denied without root \xE2\x80\x94 Phase 7 helper required for full samples.");
  const ToolRunResult sysctl = toolbox_run_tool("sysctl_hw");
  EXPECT_TRUE(sysctl.ok);
  EXPECT_EQ(sysctl.text, std::string(30'000, 'h') + "\xE2\x80\xA6\n\n(truncated)");
  // vm_stat is not answered: it could not run, so its text stays empty.
  EXPECT_EQ(toolbox_run_tool("vm_stat"), (ToolRunResult{"vm_stat", false, "", "vm_stat", ""}));

  // Remembers the number of runs so far, so that the check after the loop can prove that no
  // unknown id started a program.
  const std::size_t runs = programs.calls().size();
  // Another case, a real program outside the catalogue, a trailing space and an empty id: ids are
  // matched exactly, with no trimming or folding.
  for (const char* id : {"NETTOP", "bash", "nettop ", ""}) {
    const ToolRunResult r = toolbox_run_tool(id);
    EXPECT_EQ(r, (ToolRunResult{id, false,
                                "Unknown tool id '" + std::string(id) + "'. Only whitelisted toolbox tools are allowed.",
                                "", "No free-form shell \xE2\x80\x94 by design."}));
  }
  EXPECT_EQ(programs.calls().size(), runs);
  // Builds the result for a run whose worker failed, with the reason placed in the text.
  EXPECT_EQ(failed_tool_run("iostat", "cancelled").text, "Toolbox worker failed: cancelled");
}

TEST(Toolbox, WindowsRuleRefusesTheCataloguePaths) {
  velk::testing::FakeProgramRunner programs;  // the Windows allow-list applies
  ScopedOverride<ProgramRunner> use(programs);
  // A refusal arrives as a normal result with ok false and the reason as its text, and the command
  // line is still shown.
  EXPECT_EQ(toolbox_run_tool("nettop"), (ToolRunResult{"nettop", false,
                                                       "refused to execute non-whitelisted binary: /usr/bin/nettop",
                                                       "nettop -P -L 1", ""}));
  // Unlike nettop, vm_stat keeps its text empty when it could not run, so the refusal's wording
  // does not appear.
  EXPECT_EQ(toolbox_run_tool("vm_stat"), (ToolRunResult{"vm_stat", false, "", "vm_stat", ""}));
}

TEST(Toolbox, TruncateTextNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  // The marker comes on top of the limit: "abcdef" cut at 5 gives 5 + 16 = 21 bytes.
  const std::string mark = "\xE2\x80\xA6\n\n(truncated)";
  // A text exactly as long as the limit stays whole. In the third row, byte 3 would fall between
  // C3 and A9, so the cut steps back to 2. The lock takes four bytes, so a limit of 2 steps back
  // to 0 and leaves just the marker.
  const Case cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde" + mark},
      {"ab\xC3\xA9", 3, "ab" + mark},            // é would be cut in two
      {"\xF0\x9F\x94\x92x", 2, "" + mark},       // so would the lock
      {"\xFF\xFE\xFD", 1, "\xFF" + mark},        // bytes that are no UTF-8 still cut
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_text(c.text, c.limit), c.out) << c.text;
}

TEST(Toolbox, HexDumpRowsAndTruncationLine) {
  // Four bytes take 11 characters of hex and a full row takes 16 * 3 - 1 = 47, so 36 spaces keep
  // the text column in line. The space (0x20) is shown as a dot, like the control byte.
  EXPECT_EQ(hex_dump("AB \x01"), "00000000  41 42 20 01" + std::string(36, ' ') + "  AB..\n");
  std::string bytes(5000, '\0');
  // The cast wraps every 256 bytes, so a row's offset tells its content: 0xff0 is 4080, and 4080
  // mod 256 is 0xf0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  const std::string dump = hex_dump(bytes);
  // 4096 / 16 = 256 rows, each with a line feed, and one more for the blank line before the
  // closing note.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 257);
  EXPECT_EQ(dump.substr(0, 76),
            "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n");
  // Offset 0xff0 is the last row before the limit of 4096 bytes, so this proves that the dump
  // reaches it.
  EXPECT_NE(dump.find("\n00000ff0  f0 f1"), std::string::npos);
  EXPECT_TRUE(dump.ends_with("\n\n\xE2\x80\xA6 truncated (5000 bytes total)"));
  EXPECT_EQ(hex_dump(""), "");
}

TEST(Toolbox, PrettyJsonKeepsFileOrder) {
  // "z" stands before "a" so that sorted keys would fail the test; the empty object covers the
  // form that stays on one line.
  auto v = json::parse(R"({"z":1,"a":[true,{"k":null}],"e":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(pretty_json(*v),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    {\n      \"k\": null\n    }\n  ],\n  \"e\": {}\n}");
}

class Viewer : public ::testing::Test {
 protected:
  // use_dp_ is declared after dp_, so it is built once the double exists and is removed before the
  // double is destroyed.
  Viewer() : use_dp_(dp_) {}
  std::string at(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(velk::testing::write_file(p, bytes));
    return p.string();
  }
  velk::testing::TempDir dir_;
  platform::testing::FakeDataProtection dp_;
  ScopedOverride<platform::DataProtection> use_dp_;
};

TEST_F(Viewer, KindsByContentAndName) {
  struct Case {
    std::string name;
    std::string bytes;
    const char* kind;
    std::string text;
  };
  // The name's extension is matched without regard to case, and JSON that does not parse is shown
  // raw. Outside JSON names the bytes decide: tabs, line ends and form feeds still count as text,
  // while the two UTF-8 bytes of an accent or a NUL lead to a hex dump. The explicit length 3
  // keeps the string from ending at its NUL.
  const Case cases[] = {
      {"data.JSON", R"({"b":1,"a":2})", "json", "{\n  \"b\": 1,\n  \"a\": 2\n}"},
      {"bad.json", "{nope", "json-raw", "{nope"},
      {"latin.json", "\xE9t\xE9", "json-raw", ""},
      {"notes.txt", "one\ttwo\r\n\f", "text", "one\ttwo\r\n\f"},
      {"spaces.log", "  \n \n", "text", "  \n \n"},
      {"accent.txt", "caf\xC3\xA9", "hex", hex_dump("caf\xC3\xA9")},
      {"nul.txt", std::string("a\0b", 3), "hex", hex_dump(std::string("a\0b", 3))},
      {"empty.bin", "", "text", ""},
  };
  for (const Case& c : cases) {
    const std::string path = at(c.name, c.bytes);
    const FileView v = view_file(path);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
    EXPECT_TRUE(v.ok) << c.name;
    EXPECT_EQ(v.path, path);
  }
}

TEST_F(Viewer, RefusalsAndLimits) {
  // The two dots are refused even inside a file name, and before the disk is asked: the file does
  // not exist, yet the answer is "rejected" and not "missing".
  EXPECT_EQ(view_file(dir_.path().string() + "/notes..txt"),
            (FileView{dir_.path().string() + "/notes..txt", "rejected", "Refused path traversal.", false}));
  EXPECT_EQ(view_file((dir_.path() / "none").string()).kind, "missing");
  EXPECT_EQ(view_file((dir_.path() / "none").string()).text, "File not found.");
  // 256 KiB is 262,144 bytes, and a file of exactly that size is still shown; one byte more is
  // refused.
  EXPECT_EQ(view_file(at("exact", std::string(262'144, 'a'))).kind, "text");
  const FileView big = view_file(at("big", std::string(262'145, 'a')));
  EXPECT_EQ(big, (FileView{big.path, "too-large",
                           "File is 262145 bytes \xE2\x80\x94 open in an external viewer (limit 256 KiB).", false}));
  fs::create_directories(dir_.path() / "folder" / "cfg.json");
  EXPECT_EQ(view_file((dir_.path() / "folder").string()).kind, "error");
  EXPECT_EQ(view_file((dir_.path() / "folder").string()).text, "Is a directory");
  EXPECT_EQ(view_file((dir_.path() / "folder" / "cfg.json").string()),
            (FileView{(dir_.path() / "folder" / "cfg.json").string(), "json-raw", "", true}));
}

TEST_F(Viewer, FifosAndDevicesAnswerAtOnce) {
  const fs::path fifo = dir_.path() / "pipe.txt";
  ASSERT_TRUE(velk::testing::make_fifo(fifo));
  FileView v;
  // Opening a FIFO that has no writer normally blocks, so the call runs under a helper that
  // notices a hang. The helper is given the FIFO's path as well.
  EXPECT_TRUE(velk::testing::returns_without_blocking([&] { v = view_file(fifo.string()); }, {fifo}));
  EXPECT_EQ(v, (FileView{fifo.string(), "error", "Not a regular file.", false}));
  // This device yields zeros without end, so reading it to the end would not finish.
  EXPECT_EQ(view_file("/dev/zero"), (FileView{"/dev/zero", "error", "Not a regular file.", false}));
}

TEST_F(Viewer, KeyMaterialIsNeverShown) {
  const fs::path key_dir = dir_.path() / "local" / "VELK";
  fs::create_directories(key_dir);
  ASSERT_TRUE(velk::testing::write_file(key_dir / "data-protection.key", std::string(32, 'k')));
  ASSERT_TRUE(velk::testing::write_file(key_dir / "other.txt", "x"));
  // Tells the double where the key lies, so the viewer learns the place from the data-protection
  // layer and not from a file name.
  dp_.set_key_file(key_dir / "data-protection.key");
  fs::create_symlink(key_dir / "data-protection.key", dir_.path() / "innocent.txt");
  fs::create_directory_symlink(key_dir, dir_.path() / "dir-link");
  const FileView refused{"", "rejected", "Refused: VELK key material is not shown.", false};
  // Five routes to the same refusal: the key itself, a link with a harmless name, another file in
  // the key's folder, a path through a linked folder, and the folder itself. A check on the path
  // as typed would miss the links.
  for (const fs::path& p : {key_dir / "data-protection.key", dir_.path() / "innocent.txt", key_dir / "other.txt",
                            dir_.path() / "dir-link" / "data-protection.key", key_dir}) {
    FileView v = view_file(p.string());
    // Each answer repeats the path it was asked for, so that is cleared before comparing with the
    // one expected record.
    v.path.clear();
    EXPECT_EQ(v, refused) << p;
  }
  // The counter-check: an ordinary file beside those links is still shown while the key file is
  // set.
  EXPECT_EQ(view_file(at("fine.txt", "ok")).kind, "text");
}

}  // namespace
}  // namespace velk::maintenance
