// The engine-vault item operations: the list, restore with its checks of
// the row's paths, and delete with consent and a token, each with its
// action event.
#include "quarantine/av_vault/av_vault_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarantine/av_vault/av_vault.h"
#include "velk/base/text.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;
using velk::testing::eicar;
using velk::testing::read_file;
using velk::testing::write_file;

// Runs the real quarantine and item code against a temporary home: the vault, the source files and
// the protected folder all lie below it, and the environment variables point there. Tests edit the
// ledger by appending rows, just as the worker does.
class AvVaultItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a value from the surrounding environment cannot reach the test.
    env.unset("OSTEL_QUARANTINE_ROOT");
    env.set("LOCALAPPDATA", (home / "local").string());
    env.set("OSTEL_AV_QUARANTINE_ROOT", vault().string());
    // EditedRowsCannotSteerTheRestore needs this folder to be one that a restore refuses.
    env.set("PROGRAMDATA", (home / "programdata").string());
    fs::create_directories(data);
  }
  fs::path vault() const { return home.path() / "vault"; }
  // Stores the EICAR test string under the given name; the scan has to block it, or the worker
  // refuses. On failure the expectation is recorded and an empty record returned, so an error
  // result is not dereferenced.
  engine::VaultQuarantineRecord quarantined(const std::string& name) {
    write_file(data / name, eicar());
    auto r = quarantine_av_path((data / name).string());
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : engine::VaultQuarantineRecord{};
  }

  velk::testing::ScopedEnv env;
  // Must stay above data, whose initializer calls home.path(): members are initialized in the
  // order they are declared.
  velk::testing::TempDir home;
  fs::path data = home.path() / "data";
  SessionLog log;
};

TEST_F(AvVaultItems, ListRestoreTwiceAndRestoreAgainOnceTheFileIsGone) {
  const auto r = quarantined("eicar.com");
  auto listed = list_av_quarantine_items();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).id, r.id);
  // The ledger keeps no size: the listed size is the vault copy's.
  EXPECT_EQ(listed->at(0).sizeBytes, eicar().size());
  // The literal pins the size on its own, so a sample helper that returned a wrong text would not
  // pass unnoticed.
  EXPECT_EQ(listed->at(0).sizeBytes, 68u);
  EXPECT_EQ(listed->at(0).status, "Quarantined");

  auto restored = restore_av_quarantine_item(r.id, log);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, r.originalPath);
  EXPECT_EQ(read_file(r.originalPath), eicar());
  // The mode comes from how the restore creates the file, not from the original's mode.
  EXPECT_EQ(velk::testing::mode_of(r.originalPath), 0600u);
  EXPECT_TRUE(fs::exists(r.vaultPath));  // the vault copy is kept
  // The item leaves the list although its copy still exists, because its newest row is marked
  // restored.
  EXPECT_TRUE(list_av_quarantine_items()->empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.entries().front().summary, "Restored AV quarantine item " + r.id);
  EXPECT_EQ(log.entries().front().command, "av_restore_quarantine_item");
  EXPECT_EQ(log.entries().front().result, "ok");
  EXPECT_NE(read_file(vault() / "evidence.jsonl").find("restore id=" + r.id + " sha256=" + r.sha256 +
                                                       " restored_hash_matches=true"),
            std::string::npos);

  // Being restored already does not refuse the item; the file now at the destination does.
  EXPECT_EQ(restore_av_quarantine_item(r.id, log).error(), "destination exists; restore aborted");
  // With the destination free again, the kept vault copy serves a second restore.
  fs::remove(r.originalPath);
  EXPECT_TRUE(restore_av_quarantine_item(r.id, log).ok());
}

// A copy that is gone, or a row whose copy lies outside the vault, lists
// no size rather than another file's.
TEST_F(AvVaultItems, TheListedSizeIsOnlyEverTheVaultCopys) {
  const auto gone = quarantined("gone.com");
  // Only the copy goes, its row stays, so the item must still be listed, with size 0.
  fs::remove(gone.vaultPath);
  auto listed = list_av_quarantine_items();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).sizeBytes, 0u);

  const auto moved = quarantined("moved.com");
  // 500 bytes differ from both 0 and the sample's 68, so a size taken from this file would show.
  write_file(home.path() / "outside", std::string(500, 'x'));
  auto outside = moved;
  outside.vaultPath = (home.path() / "outside").string();
  // The row has the same id as the stored item and is newer, so it replaces that item's row in the
  // list.
  ASSERT_TRUE(engine::vault_record_append(vault(), outside).ok());
  listed = list_av_quarantine_items();
  ASSERT_TRUE(listed.ok());
  // Covers both items: the one whose copy is gone and the one whose row points outside.
  for (const auto& row : *listed) EXPECT_EQ(row.sizeBytes, 0u) << row.id;
}

TEST_F(AvVaultItems, EditedRowsCannotSteerTheRestore) {
  const auto r = quarantined("a.com");
  // A newer row that points the item at a protected place.
  auto protected_row = r;
  protected_row.originalPath = (home.path() / "programdata" / "evil.com").string();
  ASSERT_TRUE(engine::vault_record_append(vault(), protected_row).ok());
  auto refused = restore_av_quarantine_item(r.id, log);
  ASSERT_FALSE(refused.ok());
  // Only the start of the text is compared, so the test does not depend on the reason or path that
  // follows.
  EXPECT_TRUE(refused.error().starts_with("refused restore destination")) << refused.error();
  EXPECT_FALSE(fs::exists(home.path() / "programdata" / "evil.com"));

  // A link at the destination, pointing where nothing is yet: never written through.
  fs::create_directories(home.path() / "elsewhere");
  // The link's target does not exist, so a look that followed the link would find the destination
  // free. The check on the target below shows that nothing was written through it.
  fs::create_symlink(home.path() / "elsewhere" / "x.com", data / "x.com");
  auto linked_row = r;
  linked_row.originalPath = (data / "x.com").string();
  ASSERT_TRUE(engine::vault_record_append(vault(), linked_row).ok());
  EXPECT_FALSE(restore_av_quarantine_item(r.id, log).ok());
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere" / "x.com"));

  // A copy outside the vault folder.
  write_file(home.path() / "planted", eicar());
  // The planted file has the sample's content, so its hash matches the row, and the destination is
  // new and free. That leaves the copy's place as the only ground for refusal.
  auto planted = r;
  planted.vaultPath = (home.path() / "planted").string();
  planted.originalPath = (data / "fresh.com").string();
  ASSERT_TRUE(engine::vault_record_append(vault(), planted).ok());
  EXPECT_EQ(restore_av_quarantine_item(r.id, log).error(), "vault path outside the quarantine folder");
  EXPECT_FALSE(fs::exists(data / "fresh.com"));
  // None of the three refused restores left an action entry.
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(AvVaultItems, IdsConsentAndTokensOfDelete) {
  // Covers an empty and a blank id, both separators, and ".." inside a name.
  for (const char* id : {"", "   ", "a/b", "a\\b", "a..b"}) {
    EXPECT_EQ(restore_av_quarantine_item(id, log).error(), "quarantine id refused") << id;
    if (velk::trim_unicode_white_space(id).empty()) continue;
    // The token is consumed before the id is judged.
    auto token = removal::issue_purge_confirmation(std::string("av-quarantine:") + id);
    ASSERT_TRUE(token.ok()) << id;
    EXPECT_EQ(delete_av_quarantine_item(id, true, *token, log).error(), "quarantine id refused") << id;
    // The same token now fails as a token, not on the id, which shows that the refused call before
    // it used the token up.
    EXPECT_EQ(delete_av_quarantine_item(id, true, *token, log).error(),
              "permanent delete refused: confirmation token is not valid");
  }
  const auto r = quarantined("b.com");
  auto token = removal::issue_purge_confirmation("av-quarantine:" + r.id);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(delete_av_quarantine_item(r.id, false, *token, log).error(),
            "permanent delete refused: explicit consent is required");
  // A wrong token does not use up the right one either: the delete below still succeeds with it.
  EXPECT_EQ(delete_av_quarantine_item(r.id, true, "wrong", log).error(),
            "permanent delete refused: confirmation token is not valid");
  ASSERT_TRUE(delete_av_quarantine_item(r.id, true, *token, log).ok());  // still valid after the consent refusal
  EXPECT_FALSE(fs::exists(r.vaultPath));
  // The row outlives the copy: the item is still found by id, and its deleted mark stops the
  // restore before the copy is opened.
  EXPECT_EQ(restore_av_quarantine_item(r.id, log).error(), "vault object already deleted");
  // Just the one successful delete is logged; the refused restores and deletes before it added
  // nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.entries().front().summary, "Permanently deleted AV quarantine item " + r.id);
  EXPECT_EQ(log.entries().front().result, "consent=true token=consumed");
  EXPECT_EQ(delete_av_quarantine_item(r.id, true, *token, log).error(),
            "permanent delete refused: confirmation token is not valid");  // consumed
}

}  // namespace
