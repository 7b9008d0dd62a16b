// Every item a batch move takes can be put back: for links of every kind,
// paths through linked folders, hard links, relative paths and the
// product's own stores, a move followed by a restore gives back the same
// tree (names, bytes, link texts, modes), or the move refuses and nothing
// changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_process_identity.h"
#include "quarantine/restore/restore.h"
#include "quarantine/sets/sets.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// What a tree holds, a link never followed: for each entry its kind, and
// its bytes, link text and mode.
using Tree = std::map<std::string, std::string>;

// Keys are paths relative to top, so two snapshots compare directly. The recursive iterator does
// not enter linked folders by default, which keeps /etc and link loops out of the result. The top
// folder itself has no entry, so a change to its own mode would not show.
Tree snapshot(const fs::path& top) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    // Worked out on the text alone; fs::relative would resolve links and file an entry under its
    // target.
    const std::string rel = p.lexically_relative(top).generic_string();
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder " + std::to_string(static_cast<unsigned>(st.permissions()) & 07777);
    } else {
      // The mode is printed in decimal: report.txt with mode 0640 becomes "file 416 the user's
      // only copy".
      out[rel] = "file " + std::to_string(static_cast<unsigned>(st.permissions()) & 07777) + " " + read_file(p);
    }
  }
  return out;
}

// One small user profile with links of several kinds. The product's stores lie inside it under
// AppData/Local, so the refusal cases can name a store, its parent and the whole profile.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_ / "bin" / "ostel";
    env_.set("OSTEL_QUARANTINE_ROOT", (tmp_ / "Quarantine").string());
    env_.set("LOCALAPPDATA", local().string());
    env_.set("VELK_REMOVAL_STATE", (local() / "OSTEL" / "removal").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    env_.set("OSTEL_LEDGER_ROOT", (local() / "OSTEL" / "Ledger").string());
    env_.set("VELK_RESIDENT_RUNTIME", (local() / "OSTEL" / "resident").string());
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    fs::create_directories(home() / "Documents" / "deep");
    fs::create_directories(home() / "Downloads" / "project");
    fs::create_directories(local() / "OSTEL" / "Ledger");
    write_file(home() / "Documents" / "report.txt", "the user's only copy");
    write_file(home() / "Documents" / "deep" / "notes.md", "notes");
    ::chmod((home() / "Documents" / "report.txt").c_str(), 0640);
    write_file(home() / "Downloads" / "project" / "main.c", "int main;");
    // This text is relative and leads to Documents only from the project folder. From inside
    // quarantine it would point elsewhere, so the link must be kept as text and not resolved.
    fs::create_symlink("../../Documents/report.txt", home() / "Downloads" / "project" / "inner-link");
    fs::create_directory_symlink(home() / "Documents", home() / "Downloads" / "old-stuff");
    fs::create_symlink(home() / "Documents" / "report.txt", home() / "Downloads" / "report-link");
    fs::create_symlink(home() / "gone" / "nothing", home() / "Downloads" / "dangling");
    fs::create_directory_symlink("/etc", home() / "Downloads" / "etc-link");
    fs::create_directory_symlink(home() / "Downloads", home() / "dl");
    write_file(home() / "Downloads" / "setup.exe", "installer bytes");
    // Both names share one file, so changing its bytes in place while setting aside one name would
    // also damage report.txt.
    fs::create_hard_link(home() / "Documents" / "report.txt", home() / "Downloads" / "hard-report.txt");
  }

  fs::path home() const { return tmp_ / "home"; }
  fs::path local() const { return home() / "AppData" / "Local"; }

  // Restores a set, with the second confirmation when the rescan asks for it.
  ReclaimResult restore(const std::string& id) {
    ReclaimResult r = quarantine_restore(id, std::nullopt);
    // The request for confirmation is recognised by its summary text. Other failures go back
    // unchanged, so a test sees the real reason.
    if (r.ok || r.summary.find("second confirmation") == std::string::npos) return r;
    auto token = removal::issue_purge_confirmation("restore:" + id);
    EXPECT_TRUE(token.ok());
    return quarantine_restore(id, *token);
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
};

// The cases share one tree and run in order, so each must leave it as it found it. A failed move
// or restore stops the test, since later cases would start from a damaged tree.
TEST_F(RoundTrip, EveryMoveComesBackWholeOrChangesNothing) {
  struct Case {
    std::string name;
    std::string path;
    bool moves;
    std::string refusal;  // part of the REFUSED line when it does not move
  };
  const std::string dl = (home() / "Downloads").string();
  const std::vector<Case> cases = {
      {"file link", dl + "/report-link", true, ""},
      {"folder link to a user folder", dl + "/old-stuff", true, ""},
      {"dangling link", dl + "/dangling", true, ""},
      {"link to a protected folder", dl + "/etc-link", false, "(forbidden)"},
      {"link in a parent folder", (home() / "dl" / "setup.exe").string(), true, ""},
      {"hard link", dl + "/hard-report.txt", true, ""},
      {"folder holding a link", dl + "/project", true, ""},
      {"dot", ".", false, "(not a full path)"},
      {"dot slash", "./x", false, "(not a full path)"},
      {"bare name", "Downloads", false, "(not a full path)"},
      {"a product store", (local() / "OSTEL" / "Ledger").string(), false, "(forbidden)"},
      {"LOCALAPPDATA itself", local().string(), false, "(forbidden)"},
      {"the profile folder", home().string(), false, "(forbidden)"},
  };
  // The user's tree: the product's own stores change as it works.
  auto users_tree = [this] {
    Tree t = snapshot(home());
    // Drops the AppData folder's own entry as well as those below it, because its key starts with
    // the same text.
    std::erase_if(t, [](const auto& e) { return e.first.starts_with("AppData"); });
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree before = users_tree();
    const ReclaimResult moved = quarantine_batch_move({c.path}, "test", "round trip");
    if (!c.moves) {
      EXPECT_FALSE(moved.ok) << moved.detail;
      // For the path "." this looks for "REFUSED: . (refused quarantine source (not a full path)".
      EXPECT_NE(moved.detail.find("REFUSED: " + c.path + " (refused quarantine source " + c.refusal), std::string::npos)
          << moved.detail;
      EXPECT_EQ(users_tree(), before);
      continue;
    }
    ASSERT_TRUE(moved.ok) << moved.detail;
    // Nothing a link leads to moved with it, and a second name keeps its bytes.
    EXPECT_EQ(read_file(home() / "Documents" / "report.txt"), "the user's only copy");
    EXPECT_EQ(read_file(home() / "Documents" / "deep" / "notes.md"), "notes");
    const ReclaimResult back = restore(*moved.batchId);
    ASSERT_TRUE(back.ok) << back.summary << "\n" << back.detail;
    // Covers link texts and modes as well as bytes, and also catches extra files left behind.
    EXPECT_EQ(users_tree(), before);
  }
}

// The link is reached through dl, itself a link to Downloads, so the parent and the last part of
// the path must be treated differently.
TEST_F(RoundTrip, ALinkIsRecordedAsALinkAtItsRealLocation) {
  const ReclaimResult moved =
      quarantine_batch_move({(home() / "dl" / "old-stuff").string()}, "test", "round trip");
  ASSERT_TRUE(moved.ok) << moved.detail;
  EXPECT_TRUE(fs::is_directory(home() / "Documents"));
  const auto batch = json::decode_text<QuarantineBatch>(
      read_file(tmp_ / "Quarantine" / *moved.batchId / "manifest.json"));
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->entries.size(), 1u);
  // The parent is resolved but the last name is not. Resolving the whole path would give
  // Documents, and the restore would then aim at the user's real folder.
  EXPECT_EQ(batch->entries[0].originalPath, (fs::canonical(home() / "Downloads") / "old-stuff").string());
  // The target is recorded as the link's own text, without resolving it, so the same link can be
  // made again.
  EXPECT_EQ(batch->entries[0].linkTarget, (home() / "Documents").string());
  // The size does not count anything in the folder that the link leads to.
  EXPECT_EQ(batch->entries[0].sizeBytes, 0u);
  EXPECT_TRUE(fs::is_symlink(tmp_ / "Quarantine" / *moved.batchId / batch->entries[0].quarantinedName));
}

}  // namespace
}  // namespace velk::quarantine
