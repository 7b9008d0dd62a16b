/*
 * Checks how the program starts: which mode a command line selects, how its arguments and the
 * first log line are written, and where the WebView2 version is looked up. The command-line and
 * formatting functions are checked with plain inputs and expected outputs, while code that reads
 * the registry, the process identity or the known folders gets fakes through ScopedOverride. The
 * last two tests run startup_log_init over a temporary folder and read startup.log back from disk.
 * The selftest slot and the journal's fault log are process-wide state, so those tests depend on
 * what ran earlier in the same process.
 */
#include "main/program_main.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "fake_registry.h"
#include "support/version.h"

namespace velk {
namespace {

using Mode = CommandLineChoice::Mode;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;
using platform::ScopedOverride;
using platform::testing::FakeProcessIdentity;
using platform::testing::FakeRegistry;

// The rows fix the precedence as well as the spelling. "skarn" counts only as the first word and
// then beats "--resident"; after it come removal, resident and last the selftest. Matching is
// case-sensitive, and anything unknown opens the window. In {"--startup-selftest", "resident"} the
// second word selects Resident although it stands where a result path would.
TEST(ChooseMode, DispatchOrder) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Window},
      {{"skarn", "status"}, Mode::Skarn},
      {{"skarn", "--resident"}, Mode::Skarn},
      {{"x", "skarn"}, Mode::Window},
      {{"SKARN"}, Mode::Window},
      {{"--Resident"}, Mode::Window},
      {{"Remove-Persistence"}, Mode::Window},
      {{"unknown", "words"}, Mode::Window},
      {{"--resident", "--remove-persistence"}, Mode::Removal},
      {{"remove-persistence", "resident"}, Mode::Removal},
      {{"--startup-selftest", "out.json", "--resident"}, Mode::Resident},
      {{"--startup-selftest", "resident"}, Mode::Resident},
      {{"status", "--resident"}, Mode::Resident},
      {{"--startup-selftest", "a.json"}, Mode::Selftest},
      {{"--startup-selftest"}, Mode::SelftestUsageError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_mode(c.args).mode, c.mode) << ::testing::PrintToString(c.args);
  }
  // The leading "skarn" is dropped and only the words after it are handed on.
  EXPECT_EQ(choose_mode({"skarn", "status"}).skarn_args, std::vector<std::string>{"status"});
  EXPECT_TRUE(choose_mode({"skarn"}).skarn_args.empty());
}

// path_or_error is read according to mode: the result path for Selftest, the usage message
// otherwise. A word such as "-o" is refused as a path and quoted in the message. In the two rows
// that carry both selftest flags, the path and `second` follow the flag that stands first.
TEST(ChooseMode, SelftestOptions) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string path_or_error;
    bool second;
  };
  const Case cases[] = {
      {{"--startup-selftest"}, Mode::SelftestUsageError, "--startup-selftest requires a result.json path", false},
      {{"--startup-selftest", "-o"}, Mode::SelftestUsageError,
       "--startup-selftest requires a result.json path, got -o", false},
      {{"x", "--startup-selftest-second"}, Mode::SelftestUsageError,
       "--startup-selftest-second requires a result.json path", false},
      {{"--startup-selftest", ""}, Mode::Selftest, "", false},
      {{"--startup-selftest-second", "b.json", "--startup-selftest", "a.json"}, Mode::Selftest, "b.json", true},
      {{"--startup-selftest", "a.json", "--startup-selftest-second"}, Mode::Selftest, "a.json", false},
  };
  for (const Case& c : cases) {
    CommandLineChoice got = choose_mode(c.args);
    // ASSERT rather than EXPECT, because the mode decides which fields of the choice are compared
    // below.
    ASSERT_EQ(got.mode, c.mode) << ::testing::PrintToString(c.args);
    if (c.mode == Mode::Selftest) {
      EXPECT_EQ(got.selftest.result_path, c.path_or_error);
      EXPECT_EQ(got.selftest.second, c.second);
    } else {
      EXPECT_EQ(got.usage_error, c.path_or_error);
    }
  }
}

TEST(FormatArgumentList, EscapesLikeTheLogExpects) {
  // The expected texts are raw strings, so what stands between the parentheses is exactly what the
  // log shows: one backslash in the argument becomes two.
  EXPECT_EQ(format_argument_list({"C:\\VELK\\ostel.exe"}), R"(["C:\\VELK\\ostel.exe"])");
  EXPECT_EQ(format_argument_list({"a", "say \"hi\"", "it's"}), R"(["a", "say \"hi\"", "it's"])");
  // The explicit length of 9 keeps the NUL and the dot after it; without it the string would end
  // at the NUL.
  EXPECT_EQ(format_argument_list({std::string("t\tr\rn\nz\0.", 9)}), R"(["t\tr\rn\nz\0."])");
  // Other controls and format characters as \u{hex}; printable non-ASCII kept.
  EXPECT_EQ(format_argument_list({"\x1b[0m\x7f", "\xE2\x80\x8B", "\xC2\xAD", "caf\xC3\xA9 \xE6\x97\xA5"}),
            R"(["\u{1b}[0m\u{7f}", "\u{200b}", "\u{ad}", "café 日"])");
  // Bytes that are not UTF-8 are shown as U+FFFD.
  EXPECT_EQ(format_argument_list({"a\xFF"}), "[\"a\xEF\xBF\xBD\"]");
  EXPECT_EQ(format_argument_list({}), "[]");
}

constexpr std::string_view kWow =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kNative = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Stores each unit low byte first, as Windows keeps registry text, so 0xD83D becomes 3D D8. No
// terminator is added: a case that wants one lists the 0 itself.
RegistryValue utf16(std::vector<std::uint16_t> units, RegistryType type = RegistryType::String) {
  RegistryValue v{type, {}};
  for (std::uint16_t u : units) {
    v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

// Order under test: the machine root before the user root, and within each the WOW6432Node key
// before the native one.
TEST(WebView2RuntimeVersion, TriesFourPlacesInOrder) {
  FakeRegistry reg;
  // Declared after the fake, so it is destroyed first and the override ends while the fake still
  // exists.
  ScopedOverride<platform::Registry> use(reg);
  // With an empty registry no place answers, which forces all four lookups to happen and be
  // recorded.
  EXPECT_EQ(webview2_runtime_version(), "(unavailable)");
  // `auto` makes this a copy, so the lookups further down do not change it.
  const auto calls = reg.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].root, RegistryRoot::LocalMachine);
  EXPECT_EQ(calls[0].key, kWow);
  EXPECT_EQ(calls[1].key, kNative);
  EXPECT_EQ(calls[2].root, RegistryRoot::CurrentUser);
  EXPECT_EQ(calls[2].key, kWow);
  EXPECT_EQ(calls[3].key, kNative);
  EXPECT_EQ(calls[3].name, "pv");

  // Filled from the last place upwards: the user's native key answers alone, then the machine's
  // native key, second in order, overrides it.
  reg.put_string(RegistryRoot::CurrentUser, kNative, "pv", "120.0.2210.91");
  EXPECT_EQ(webview2_runtime_version(), "120.0.2210.91");
  reg.put_string(RegistryRoot::LocalMachine, kNative, "pv", "121.0.1.1");
  EXPECT_EQ(webview2_runtime_version(), "121.0.1.1");
}

// Each bad value sits in the first place and "fallback" in the last, so "fallback" shows that the
// value was passed over and the search went on. The surrogate pair D83D DE00 combines to U+1F600,
// which is F0 9F 98 80 in UTF-8. The one-byte value is built directly because utf16() writes bytes
// in pairs.
TEST(WebView2RuntimeVersion, UnusableValuesFallThrough) {
  struct Case {
    RegistryValue first;  // at HKLM WOW6432Node
    std::string expected;
  };
  const Case cases[] = {
      {utf16({'1', '.', '2', 0}, RegistryType::ExpandString), "fallback"},  // wrong type
      {RegistryValue{RegistryType::String, {'1'}}, "fallback"},              // shorter than 2 bytes
      {utf16({0xD800, '1', 0}), "fallback"},                                 // unpaired surrogate
      {utf16({0}), ""},                                                      // empty version counts
      {utf16({'9', '.', '1', 0, 'x', 'x'}), "9.1"},                          // up to the first NUL
      {utf16({'7', '7'}), "77"},                                             // no NUL at all
      {utf16({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},                         // a valid pair
  };
  for (const Case& c : cases) {
    FakeRegistry reg;
    ScopedOverride<platform::Registry> use(reg);
    reg.put(RegistryRoot::LocalMachine, kWow, "pv", c.first);
    reg.put_string(RegistryRoot::CurrentUser, kNative, "pv", "fallback");
    EXPECT_EQ(webview2_runtime_version(), c.expected);
  }
}

TEST(FirstLogLine, DescribesTheStart) {
  FakeRegistry reg;
  FakeProcessIdentity id;
  ScopedOverride<platform::Registry> use_reg(reg);
  ScopedOverride<platform::ProcessIdentity> use_id(id);
  // The byte FF is not valid UTF-8, so the line must show U+FFFD in its place and keep the rest of
  // the path.
  id.executable = "/opt/velk/\xFFostel";
  EXPECT_EQ(first_log_line({"ostel", "--resident"}),
            "startup begin version=" + std::string(kProductVersion) + " exe=/opt/velk/\xEF\xBF\xBDostel args=[\"ostel\", \"--resident\"] "
            "os=windows webview2=(unavailable)");
  // An empty executable path must still fill its field, so the line keeps its shape.
  id.executable.clear();
  EXPECT_NE(first_log_line({"ostel"}).find(" exe=(unknown) "), std::string::npos);
}

// The first expectation holds only if nothing in this process has recorded a request yet. A second
// request is refused and leaves the first one whole, both path and flag.
TEST(SelftestRequestSlot, IsSetOnce) {
  EXPECT_EQ(selftest_request(), nullptr);
  EXPECT_TRUE(record_selftest_request({"a.json", false}));
  EXPECT_FALSE(record_selftest_request({"b.json", true}));
  ASSERT_NE(selftest_request(), nullptr);
  EXPECT_EQ(selftest_request()->result_path, "a.json");
  EXPECT_FALSE(selftest_request()->second);
}

}  // namespace
}  // namespace velk

#include <filesystem>

#include "fake_folders.h"
#include "velk/mosk/action_journal.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

// EXPECT_DEATH runs its block in a child process and matches the pattern against the child's
// stderr. Memory changed there is lost to the parent, but the log file stays on disk, which is why
// the checks after it read the file. The DeathTest suffix makes googletest run this suite ahead of
// the ordinary ones.
TEST(LogPanicHookDeathTest, PanicIsWrittenToTheStartupLog) {
  namespace fs = std::filesystem;
  const velk::testing::TempDir dir;
  const fs::path root = dir.path();
  platform::testing::FakeFolders folders(root);
  ScopedOverride<platform::Folders> use(folders);
  FakeRegistry reg;
  ScopedOverride<platform::Registry> use_reg(reg);
  EXPECT_DEATH(
      {
        startup_log_init({"ostel"});
        panic("the sky fell");
      },
      "panic at .*program_main_test.cpp:[0-9]+:[0-9]+: the sky fell");
  const std::string text = velk::testing::read_file(root / "LocalAppData" / "VELK" / "logs" / "startup.log");
  EXPECT_NE(text.find("] startup begin version=" + std::string(kProductVersion) + " "), std::string::npos) << text;
  const std::size_t at = text.find("] PANIC at ");
  ASSERT_NE(at, std::string::npos) << text;
  // Searching from `at` ties the file name to the panic entry rather than to anything logged
  // before it.
  EXPECT_NE(text.find("program_main_test.cpp:", at), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": the sky fell\n")) << text;
}

// Unlike the death test, this one initializes the log in the test process itself, so what it sets
// up stays until it is cleared.
TEST(StartupLogInit, ActionJournalWriteFaultsGoToTheStartupLog) {
  namespace fs = std::filesystem;
  const velk::testing::TempDir dir;
  const fs::path root = dir.path();
  platform::testing::FakeFolders folders(root);
  ScopedOverride<platform::Folders> use(folders);
  FakeRegistry reg;
  ScopedOverride<platform::Registry> use_reg(reg);
  startup_log_init({"ostel"});
  // A plain file stands where the journal needs a folder, so opening the journal below it must
  // fail.
  ASSERT_TRUE(velk::testing::write_file(root / "blocker", "x"));
  mosk::ActionJournal journal(root / "blocker" / "mosk-actions.jsonl");
  mosk::append_chained_action(journal, 1, "kill", 4, "");
  const std::string text = velk::testing::read_file(root / "LocalAppData" / "VELK" / "logs" / "startup.log");
  EXPECT_NE(text.find("] action journal write failed: " + (root / "blocker" / "mosk-actions.jsonl").string()),
            std::string::npos)
      << text;
  // The fault log is shared by all journals, not held by this one; clearing it keeps it from
  // reaching into later tests.
  mosk::set_journal_fault_log(nullptr);
}

}  // namespace
}  // namespace velk
