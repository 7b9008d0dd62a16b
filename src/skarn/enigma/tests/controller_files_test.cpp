// The controller's protected files: settings and stop latch, their keys,
// MACs and the "private to this user" test. Each test has a fresh runtime
// folder (the product-folder fixture).
#include "skarn/enigma/controller_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "skarn/enigma/settings.h"
#include "skarn/enigma/stop_latch.h"
#include "velk/testing/files.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Uses symlink_status, so a link is reported itself rather than its target; the mask keeps just
// the owner, group and other permission bits.
unsigned mode_of(const fs::path& p) {
  return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 0777u;
}

// Changes the first match only. A missing text fails the test, so a case cannot pass by having
// changed nothing. The ASSERT needs a void function and leaves this helper, not its caller.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

// Returns the settings as the save normalised them, which is what a later load must equal. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
EnigmaSettings saved_settings() {
  EnigmaSettings s;
  s.enable_executioner = true;
  // The path and "TOOL" both reduce to "tool", the empty entry is dropped and "/opt/zeta" becomes
  // "zeta", so four entries end as two.
  s.extra_exempt_images = {"C:\\Apps\\Tool.exe", "TOOL", "", "/opt/zeta"};
  auto saved = save_enigma_settings(settings_path(), s);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  return saved ? *saved : s;
}

TEST(EnigmaSettingsFile, NoFileGivesTheDefaultsAndWritesNothing) {
  auto loaded = load_enigma_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, EnigmaSettings{});
  EXPECT_FALSE(loaded->enable_core);
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(enigma_dir()));
}

TEST(EnigmaSettingsFile, FirstSaveMakesAPrivateFolderKeyAndFileAndLaterSavesKeepTheKey) {
  const EnigmaSettings saved = saved_settings();
  EXPECT_EQ(saved.extra_exempt_images, (std::vector<std::string>{"tool", "zeta"}));
  EXPECT_GT(saved.written_at_ms, 0u);
  EXPECT_EQ(mode_of(enigma_dir()), 0700u);
  EXPECT_EQ(mode_of(enigma_dir() / "settings.key"), 0600u);
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  const std::string key = read_file(enigma_dir() / "settings.key");
  // 64 hex digits encode the 32 bytes of the key.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(enigma_dir() / "settings.tmp"));

  const std::string text = read_file(settings_path());
  EXPECT_TRUE(text.starts_with("{\n  \"settings\": {\n    \"noiseBaseIntensity\": \"Low\",\n")) << text;
  EXPECT_NE(text.find("    \"extraExemptImages\": [\n      \"tool\",\n      \"zeta\"\n    ],\n"), std::string::npos)
      << text;
  // The expected MAC is computed from the stored key and the normalised settings, which ties the
  // file's last field to both. The text must end at the brace, with no line break.
  EXPECT_TRUE(text.ends_with("\n  },\n  \"mac\": \"" +
                             settings_mac(*read_settings_key(enigma_dir() / "settings.key"), saved) + "\"\n}"))
      << text;
  auto loaded = load_enigma_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, saved);

  // A second save with other values must reuse the key and replace the file; the default empty
  // image list is written as [].
  EnigmaSettings again;
  again.enable_core = true;
  ASSERT_TRUE(save_enigma_settings(settings_path(), again));
  EXPECT_EQ(read_file(enigma_dir() / "settings.key"), key);
  EXPECT_TRUE(load_enigma_settings()->enable_core);
  EXPECT_NE(read_file(settings_path()).find("\"extraExemptImages\": [],"), std::string::npos);
}

// Each case changes the saved profile and names the text loading gives, or
// "" when it still loads.
struct Tamper {
  const char* what;
  std::function<void()> change;
  // A view, so it must point at text that outlives the table, such as a literal or one of the
  // named constants.
  std::string_view text;
};

TEST(EnigmaSettingsFile, EveryChangeByHandIsRefusedWithItsText) {
  const fs::path file = settings_path();
  const fs::path key = enigma_dir() / "settings.key";
  auto edit = [file](std::string_view from, std::string_view to) {
    // The edit runs later, from the loop, so the texts are copied into the closure instead of
    // being kept as views.
    return [file, from = std::string(from), to = std::string(to)] {
      std::string t = read_file(file);
      replace_once(t, from, to);
      write_file(file, t);
    };
  };
  auto edit_mac = [file](const std::function<std::string(std::string)>& f) {
    return [file, f] {
      std::string t = read_file(file);
      // The searched text, from the opening quote of the name to the opening quote of the value,
      // is 8 characters long, so this lands on the first of the 64 MAC digits.
      const auto at = t.find("\"mac\": \"") + 8;
      t.replace(at, 64, f(t.substr(at, 64)));
      write_file(file, t);
    };
  };
  // Building the table changes no file; each change runs in the loop on a fresh profile. The
  // re-indented case is expected to load because the MAC covers values, not layout, while 0.75
  // turned into 0.8 breaks it.
  const std::vector<Tamper> cases = {
      {"re-indented", edit("\n    \"atavismBaseTtlMs\"", "\n\t\t\"atavismBaseTtlMs\""), ""},
      {"a value changed", edit("0.75", "0.8"), kSettingsIntegrityFailed},
      {"an extra key in the settings", edit("\"writtenAtMs\"", "\"other\": 1, \"writtenAtMs\""), kSettingsNotParsed},
      {"an extra key in the envelope", edit("\"mac\"", "\"note\": 1, \"mac\""), kSettingsNotParsed},
      {"a key given twice", edit("\"writtenAtMs\"", "\"enableExecutioner\": true, \"writtenAtMs\""),
       kSettingsNotParsed},
      {"not JSON", [file] { write_file(file, "{"); }, kSettingsNotParsed},
      {"an upper-case mac", edit_mac([](std::string m) {
         // The cast matters: toupper on a negative char is undefined. The MAC is expected to match
         // in lower case only.
         for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return m;
       }),
       kSettingsIntegrityFailed},
      {"a shorter mac", edit_mac([](std::string m) { return m.substr(0, 63); }), kSettingsIntegrityFailed},
      {"no key", [key] { fs::remove(key); }, kKeyNotPrivate},
      {"an upper-case key with a line break", [key] {
         // Unlike the MAC, the key is expected to load in upper case and with blanks and a line
         // break around it.
         std::string k = read_file(key);
         for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(key, "  " + k + "\n");
       },
       ""},
      {"a key of 63 digits", [key] { write_file(key, read_file(key).substr(1)); }, kKeyDamaged},
      {"a key of 65 digits", [key] { write_file(key, read_file(key) + "a"); }, kKeyDamaged},
      {"a key with a g", [key] { write_file(key, "g" + read_file(key).substr(1)); }, kKeyDamaged},
      {"a key another account may write", [key] { fs::permissions(key, fs::perms::group_write, fs::perm_options::add); },
       kKeyNotPrivate},
      {"a file another account may write",
       [file] { fs::permissions(file, fs::perms::others_write, fs::perm_options::add); }, kFileNotPrivate},
      {"a folder another account may write",
       [] { fs::permissions(enigma_dir(), fs::perms::group_write, fs::perm_options::add); }, kFolderNotPrivate},
      {"a file that is a link", [file] {
         // The link's relative target resolves inside its own folder, so the contents and MAC are
         // still good and being a link is the sole reason for refusal.
         fs::rename(file, enigma_dir() / "real.json");
         fs::create_symlink("real.json", file);
       },
       kFileNotPrivate},
      {"a file that is a folder", [file] {
         // The file has to go first, as a folder cannot be created over it.
         fs::remove(file);
         fs::create_directory(file);
       },
       kFileNotPrivate},
      {"a folder that is a link", [] {
         // The real folder moves next to the old place and a link takes its name, so every file is
         // still reachable through the usual path.
         const fs::path real = enigma_dir().parent_path() / "elsewhere";
         fs::rename(enigma_dir(), real);
         fs::create_directory_symlink(real, enigma_dir());
       },
       kFolderNotPrivate},
  };
  for (const Tamper& c : cases) {
    // After a linked-folder case, remove_all deletes the link and not its target, so "elsewhere"
    // needs its own removal; left behind, it would make a later rename onto it fail.
    fs::remove_all(enigma_dir());
    fs::remove_all(enigma_dir().parent_path() / "elsewhere");
    saved_settings();
    c.change();
    auto loaded = load_enigma_settings_at(file);
    if (c.text.empty()) {
      EXPECT_TRUE(loaded) << c.what << ": " << (loaded ? "" : loaded.error());
    } else {
      // Stops the test here because the next line reads the error, which a loaded result does not
      // have.
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), c.text) << c.what;
    }
  }
}

// The saved value is already false, so leaving the field out decodes to the same settings and the
// old MAC still fits.
TEST(EnigmaSettingsFile, AMissingEnableCoreReadsAsFalseUnderTheSameMac) {
  saved_settings();
  std::string t = read_file(settings_path());
  replace_once(t, "    \"enableCore\": false,\n", "");
  write_file(settings_path(), t);
  auto loaded = load_enigma_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->enable_core);
}

TEST(StopLatchFile, WritesTightenClearRemovesAndTheKeyStays) {
  EXPECT_EQ(read_stop_latch(), LatchReading{});

  auto first = write_stop_latch(false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->executioner_disabled);
  EXPECT_FALSE(first->emergency_stop);
  EXPECT_EQ(mode_of(enigma_dir() / "stop-latch.key"), 0600u);
  EXPECT_EQ(mode_of(stop_latch_path()), 0600u);
  const std::string text = read_file(stop_latch_path());
  EXPECT_TRUE(text.starts_with("{\n  \"latch\": {\n    \"executionerDisabled\": true,\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  LatchReading r = read_stop_latch();
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.executioner_disabled);
  EXPECT_EQ(r.written_at_ms, first->written_at_ms);

  // Sets the stop, then writes without it: the second write must carry the stop over from the
  // trusted file.
  ASSERT_TRUE(write_stop_latch(true));
  auto kept = write_stop_latch(false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->emergency_stop) << "a write never removes the emergency stop";
  EXPECT_TRUE(read_stop_latch().emergency_stop);

  const std::string key = read_file(enigma_dir() / "stop-latch.key");
  // Each fallback is the opposite of the expected value, so an error fails the check as well as a
  // wrong answer. The second call finds no latch and gives false.
  EXPECT_EQ(clear_stop_latch().value_or(false), true);
  EXPECT_EQ(clear_stop_latch().value_or(true), false);
  EXPECT_EQ(read_file(enigma_dir() / "stop-latch.key"), key);
  EXPECT_EQ(read_stop_latch(), LatchReading{});
}

TEST(StopLatchFile, AnyFailureReadsAsRemovalOffWithItsText) {
  const fs::path file = stop_latch_path();
  const fs::path key = enigma_dir() / "stop-latch.key";
  const std::vector<Tamper> cases = {
      {"edited by hand", [file] {
         std::string t = read_file(file);
         // Lifting the stop by hand leaves valid JSON with the old MAC, so the integrity check has
         // to catch it, not the parser.
         replace_once(t, "\"emergencyStop\": true", "\"emergencyStop\": false");
         write_file(file, t);
       },
       kLatchIntegrityFailed},
      {"not a latch", [file] { write_file(file, "[]"); }, kLatchNotParsed},
      {"an extra key", [file] {
         // The unknown field is refused while parsing, before the MAC is compared.
         std::string t = read_file(file);
         replace_once(t, "\"mac\"", "\"x\": 0, \"mac\"");
         write_file(file, t);
       },
       kLatchNotParsed},
      {"the key deleted", [key] { fs::remove(key); }, kKeyNotPrivate},
      {"the key damaged", [key] { write_file(key, "00"); }, kKeyDamaged},
      {"a folder that is a link", [] {
         const fs::path real = enigma_dir().parent_path() / "elsewhere";
         fs::rename(enigma_dir(), real);
         fs::create_directory_symlink(real, enigma_dir());
       },
       kFolderNotPrivate},
      {"not UTF-8", [file] { write_file(file, "{\"latch\":\"\xff\"}"); },
       "it cannot be read: the system did not allow the change"},
  };
  for (const Tamper& c : cases) {
    fs::remove_all(enigma_dir());
    fs::remove_all(enigma_dir().parent_path() / "elsewhere");
    // The stop is set in every starting file, so the check for no emergency stop below shows that
    // no value from a refused file gets through.
    ASSERT_TRUE(write_stop_latch(true));
    c.change();
    const LatchReading r = read_stop_latch();
    // Compares the whole reading, so the write time must be 0 too. Where the file itself cannot be
    // read, the text is the read prefix followed by the plain words for the failure.
    EXPECT_EQ(r, untrusted_latch_reading(std::string(c.text))) << c.what;
    EXPECT_TRUE(r.executioner_disabled) << c.what;
    EXPECT_FALSE(r.emergency_stop) << c.what;
  }
}

TEST(ControllerFiles, PlainWordsOfFileFailures) {
  const std::pair<std::errc, std::string_view> cases[] = {
      {std::errc::no_such_file_or_directory, "a folder it needs is missing"},
      {std::errc::permission_denied, "permission was denied"},
      {std::errc::file_exists, "a leftover file is in the way"},
      {std::errc::read_only_file_system, "the disk is read-only"},
      {std::errc::no_space_on_device, "the disk is full"},
      {std::errc::io_error, "the system did not allow the change"},
  };
  // The last pair, an I/O error, gets the general wording; the other five have words of their own.
  for (const auto& [code, words] : cases) EXPECT_EQ(plain_file_error(std::make_error_code(code)), words);
  write_file(enigma_dir().parent_path() / "x", "");
  // Creating a file that already exists must fail rather than open or empty it, and the error must
  // arrive in the same plain words as in the table.
  auto created = create_new_file(enigma_dir().parent_path() / "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "a leftover file is in the way");
}

}  // namespace
}  // namespace velk::skarn
