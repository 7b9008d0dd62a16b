// Vault move and restore: round trips of files and folder trees, the copy
// way across volumes, refusals, roll-backs, and a failure at every step.
#include "fake_file_security.h"
#include "fault_injector.h"
#include "removal_fixtures.h"
#include "velk/platform/facility.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal_tree.h"
#include "velk/removal/vault.h"
#include "velk/testing/samples.h"

namespace velk::removal::test {
namespace {

using platform::FileOp;
using platform::ScopedOverride;
using platform::testing::FaultInjector;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

enum class Item { File, Folder };

// A file of a few pieces, or a folder tree with files of several modes.
void make_item(const fs::path& at, Item kind) {
  if (kind == Item::File) {
    ASSERT_TRUE(write_file(at, velk::testing::noise(3000, 5)));
    // 0751 is a mode that default permissions would hardly produce, so a restore that ignored the
    // record would not match the snapshot.
    fs::permissions(at, fs::perms(0751));
    return;
  }
  fs::create_directories(at / "bin" / "lib");
  ASSERT_TRUE(write_file(at / "run.exe", velk::testing::noise(5000, 6)));
  ASSERT_TRUE(write_file(at / "bin" / "tool", "#!/bin/sh\n"));
  ASSERT_TRUE(write_file(at / "bin" / "lib" / "x.so", velk::testing::noise(70000, 7)));
  // This name ends like a control file, so the sweep leaves it readable in the middle of a sealed
  // folder. It still has to come back with the rest.
  ASSERT_TRUE(write_file(at / "bin" / "notes.json", "{\"readable\":true}"));
  fs::permissions(at / "bin" / "tool", fs::perms(0755));
  fs::permissions(at / "bin" / "lib" / "x.so", fs::perms(0640));
  // The four modes set here all differ, so a mode put back on the wrong entry shows up when whole
  // snapshots are compared.
  fs::permissions(at / "bin", fs::perms(0750));
  fs::permissions(at, fs::perms(0711));
}

Tree contents_only(Tree t) {
  // Items in the vault are restricted to the owner, so their modes differ from the source on
  // purpose and the true ones are in the sidecar. Clearing the modes, on a copy taken by value,
  // leaves the contents to compare. Sealed files compare equal to plain ones because the snapshot
  // holds what they contain, not their sealed bytes.
  for (auto& [rel, n] : t) n.mode = 0;
  return t;
}

using VaultTest = RemovalTest;

TEST_F(VaultTest, FilesAndFolderTreesComeBackWithTheirBytesAndModes) {
  for (Item kind : {Item::File, Item::Folder}) {
    const fs::path source = dir_ / (kind == Item::File ? "evil.exe" : "evil-folder");
    const fs::path vault = dir_ / "q" / "set-1" / source.filename();
    make_item(source, kind);
    const Tree original = snapshot(source);

    ASSERT_TRUE(vault_move_in(source, vault)) << source;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(mode_of(vault.parent_path()), 0700u);
    auto record = read_permission_sidecar(vault);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->permissions.unixMode, original.at("").mode);
    // The snapshot counts the item itself and the sidecar keeps that one apart from its children,
    // hence one less. For a single file this gives 1 - 1 = 0 children.
    EXPECT_EQ((*record)->children.size(), original.size() - 1);
    // The move seals a single file at once. A folder is not checked at this point, since its files
    // may still be plain until the sweep below has run.
    if (kind == Item::File) {
      EXPECT_TRUE(is_sealed_payload(vault));
    }
    // The next batch's sweep seals what a folder holds (the sidecar stays readable).
    ASSERT_TRUE(seal_quarantine_tree(vault.parent_path()));
    EXPECT_TRUE(all_sealed(snapshot(vault)));
    EXPECT_FALSE(is_sealed_payload(permission_sidecar_path(vault)));
    EXPECT_EQ(contents_only(snapshot(vault)), contents_only(original));

    auto restored = restore_from_vault(vault, source);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_FALSE(restored->warning);
    // This compares modes as well as contents. In the vault the modes were tightened, so they can
    // match again only if the restore applied the sidecar.
    EXPECT_EQ(snapshot(source), original);
    EXPECT_TRUE(none_sealed(snapshot(source)));
    EXPECT_FALSE(fs::exists(vault));
    // A record left behind would be stale, and an item later moved to the same vault path could be
    // matched with it.
    EXPECT_FALSE(fs::exists(permission_sidecar_path(vault)));
  }
}

TEST_F(VaultTest, AcrossVolumesTheCopyIsSealedBeforeTheSourceGoes) {
  // On Linux /dev/shm is normally a memory file system of its own, so a rename from the test
  // folder fails and the move has to copy. Where it does not exist, the test is skipped, not
  // failed.
  velk::testing::TempDir other("/dev/shm");
  std::error_code ec;
  if (fs::status(other.path(), ec).type() == fs::file_type::not_found) GTEST_SKIP();
  for (Item kind : {Item::File, Item::Folder}) {
    const fs::path source = dir_ / (kind == Item::File ? "f.bin" : "tree");
    const fs::path vault = other / "q" / source.filename();
    make_item(source, kind);
    const Tree original = snapshot(source);
    ASSERT_TRUE(vault_move_in(source, vault));
    EXPECT_FALSE(fs::exists(source));
    if (kind == Item::File) {
      EXPECT_TRUE(is_sealed_payload(vault));
    }
    EXPECT_EQ(contents_only(snapshot(vault)), contents_only(original));
    ASSERT_TRUE(seal_quarantine_tree(other / "q"));
    auto restored = restore_from_vault(vault, source);
    ASSERT_TRUE(restored) << restored.error().message;
    // The way back crosses volumes too. A fresh copy does not carry the old modes by itself, so
    // the full comparison also covers applying the record.
    EXPECT_EQ(snapshot(source), original);
    EXPECT_FALSE(fs::exists(vault));
  }
}

TEST_F(VaultTest, MissingDestinationFoldersAreMadeWithoutFollowingALink) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "set-1" / "f";
  ASSERT_TRUE(write_file(file, "mine"));
  ASSERT_TRUE(vault_move_in(file, vault));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "home");
  const fs::path through = dir_ / "home" / "sub" / "f";
  // The link is home, but the message names the whole parent path, home/sub. The refusal has to
  // come before any folder is made, or sub would appear inside elsewhere, which the next check
  // rules out.
  EXPECT_EQ(restore_from_vault(vault, through).error().message,
            "restore refused: link on the destination path: " + through.parent_path().string());
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(is_sealed_payload(vault));

  const fs::path made = dir_ / "real" / "a" / "b" / "f";
  // The refusal above left the item sealed and in place, so the same vault file can be restored
  // again, this time through three folders that do not exist yet.
  ASSERT_TRUE(restore_from_vault(vault, made));
  EXPECT_EQ(read_file(made), "mine");
}

TEST_F(VaultTest, RefusalsChangeNothing) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "f";
  ASSERT_TRUE(write_file(file, "mine"));
  fs::create_symlink(file, dir_ / "link");
  // A link moves as the link itself: what it leads to stays as it is.
  const fs::path held = dir_ / "q" / "link";
  ASSERT_TRUE(vault_move_in(dir_ / "link", held));
  EXPECT_TRUE(fs::is_symlink(held));
  EXPECT_EQ(fs::read_symlink(held), file);
  // symlink_status looks at the link itself. A plain exists follows links, so it would answer for
  // the target and could miss a dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_EQ(vault_move_in(dir_ / "gone", vault).error().message, "quarantine source missing: " + (dir_ / "gone").string());
  fs::create_directories(vault.parent_path());
  ASSERT_TRUE(write_file(vault, "already"));
  EXPECT_EQ(vault_move_in(file, vault).error().message, "quarantine destination already exists: " + vault.string());
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_EQ(read_file(vault), "already");

  fs::remove(vault);
  ASSERT_TRUE(vault_move_in(file, vault));
  ASSERT_TRUE(write_file(file, "new file at the old place"));
  // The sealed bytes are kept so that a refused restore can be shown to leave the vault file
  // untouched, not merely still sealed.
  const std::string sealed = read_file(vault);
  EXPECT_EQ(restore_from_vault(vault, file).error().message, "restore destination already exists: " + file.string());
  EXPECT_EQ(read_file(file), "new file at the old place");
  EXPECT_EQ(read_file(vault), sealed);

  // This is valid JSON but no permission record. A sidecar that is present but unreadable stops
  // the restore, while an item recorded as having none is restored with default permissions.
  // Falling back to defaults here would silently drop the access that was recorded.
  ASSERT_TRUE(write_file(permission_sidecar_path(vault), "[1, 2]"));
  const auto refused = restore_from_vault(vault, dir_ / "elsewhere");
  EXPECT_TRUE(refused.error().message.starts_with("refusing restore: permission sidecar unreadable for " +
                                                  permission_sidecar_path(vault).string() + ": "))
      << refused.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(read_file(vault), sealed);
}

// A file made at the target between the check and the move is never
// replaced: the move and the restore place items with the rename that keeps
// what is there.
TEST_F(VaultTest, ATargetTakenMeanwhileIsNeverReplaced) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "f";
  ASSERT_TRUE(write_file(file, "mine"));
  {
    FaultInjector faults;
    // The hook runs just before the first rename, after the check for an existing destination has
    // passed. A rename that replaces its target would destroy the other file at this point, so the
    // error must come from the rename itself.
    faults.before_nth(FileOp::Rename, 1, [&] { write_file(vault, "someone else's"); });
    ScopedOverride<platform::FileOpFaults> use(faults);
    EXPECT_EQ(vault_move_in(file, vault).error().message, "quarantine destination already exists: " + vault.string());
  }
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_EQ(read_file(vault), "someone else's");
  fs::remove(vault);

  ASSERT_TRUE(vault_move_in(file, vault));
  const std::string sealed = read_file(vault);
  {
    FaultInjector faults;
    // The restore's rename is the placement of its verified temporary.
    faults.before_nth(FileOp::Rename, 1, [&] { write_file(file, "made meanwhile"); });
    ScopedOverride<platform::FileOpFaults> use(faults);
    EXPECT_EQ(restore_from_vault(vault, file).error().message, "restore destination already exists: " + file.string());
  }
  EXPECT_EQ(read_file(file), "made meanwhile");
  EXPECT_EQ(read_file(vault), sealed);
  // The sidecar has to survive a refused restore, or a later attempt at a free path would have
  // lost the modes.
  EXPECT_TRUE(fs::exists(permission_sidecar_path(vault)));
}

TEST_F(VaultTest, AFolderThatCannotBeCapturedTravelsWithoutARecordAndComesBackWithSafeDefaults) {
  const fs::path source = dir_ / "tree", vault = dir_ / "q" / "tree";
  fs::create_directories(source);
  ASSERT_TRUE(write_file(source / "a..b", "two dots"));
  // 0604 differs from the default for new files, so the test can tell whether the mode was
  // restored or replaced by the default.
  fs::permissions(source / "a..b", fs::perms(0604));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(vault_move_in(source, vault));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // "a..b" is an ordinary file name, but the capture refuses it because it contains two dots. The
  // move goes on with a warning: getting the item into quarantine counts for more than keeping its
  // modes.
  EXPECT_NE(err.find("velk-removal: warning: could not capture permissions for " + source.string() +
                     ": refusing permission path a..b; recording no sidecar\n"),
            std::string::npos)
      << err;
  auto record = read_permission_sidecar(vault);
  ASSERT_TRUE(record && *record);
  // Reading succeeds and yields a record marked as having no sidecar, with empty permissions. This
  // marker leads the restore to the defaults and the warning, instead of the refusal an unreadable
  // sidecar gets.
  EXPECT_TRUE(is_no_sidecar(**record));
  EXPECT_EQ((**record).permissions, SavedPermissions{});

  ASSERT_TRUE(seal_quarantine_tree(dir_ / "q"));
  ::umask(022);
  ::testing::internal::CaptureStderr();
  auto restored = restore_from_vault(vault, source);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored) << restored.error().message;
  const std::string warning = "warning: no permission sidecar for " + vault.string() + "; restoring with safe default permissions";
  EXPECT_EQ(restored->warning, warning);
  EXPECT_NE(err2.find(warning), std::string::npos);
  EXPECT_EQ(read_file(source / "a..b"), "two dots");
  // With the umask set to 022 above, 0777 becomes 0755 for the folder and 0666 becomes 0644 for
  // the file. The 0604 from before the move is gone, which is what the warning tells the user.
  EXPECT_EQ(mode_of(source), 0755u);
  EXPECT_EQ(mode_of(source / "a..b"), 0644u);
}

TEST_F(VaultTest, ASealedFileWhoseAccessCannotBeAppliedStaysSealedWithItsSidecar) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "f";
  ASSERT_TRUE(write_file(file, "mine"));
  ASSERT_TRUE(vault_move_in(file, vault));
  // A record made on Windows: an access list and no mode.
  ASSERT_TRUE(write_permission_sidecar(vault, {{std::nullopt, "D:P(A;;FA;;;OW)"}, {}, std::nullopt}));
  // Both files are kept as bytes. A sealed file is restored by writing it out beside its
  // destination, so a failure to apply access can drop that new file and leave the vault exactly
  // as it was.
  const std::string sealed = read_file(vault), sidecar = read_file(permission_sidecar_path(vault));
  auto restored = restore_from_vault(vault, file);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message,
            "restore failed and was rolled back; original permissions were not restored: permissions were not restored on " +
                file.string() + ": record has a Windows access list and this host cannot apply it");
  // The message joins several causes, and this check has to find the permission failure in the
  // middle of the text, since the text is what tells it from other errors.
  EXPECT_TRUE(mentions_permission_failure(restored.error().message));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(vault), sealed);
  EXPECT_EQ(read_file(permission_sidecar_path(vault)), sidecar);
}

TEST_F(VaultTest, AFolderWithADamagedFileStaysInQuarantineSealed) {
  const fs::path source = dir_ / "tree", vault = dir_ / "q" / "tree";
  fs::create_directories(source);
  for (const char* f : {"1", "2", "3"}) ASSERT_TRUE(write_file(source / f, std::string("file ") + f));
  ASSERT_TRUE(vault_move_in(source, vault));
  ASSERT_TRUE(seal_quarantine_tree(dir_ / "q"));
  std::string damaged = read_file(vault / "2");
  // Changing one bit of the last byte keeps the length and leaves the file recognisable as sealed,
  // so the damage comes to light only when the content is opened.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  ASSERT_TRUE(write_file(vault / "2", damaged));
  auto restored = restore_from_vault(vault, source);
  ASSERT_FALSE(restored);
  // The path in the message is inside the vault: a folder is opened in place before it is moved.
  // File 1 is therefore plain when file 2 fails, and it has to be sealed again for the check on
  // the whole folder below to hold.
  EXPECT_EQ(restored.error().message, "restore failed; the item stays in quarantine: could not open " + (vault / "2").string() +
                                          ": could not open quarantine payload");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(all_sealed(snapshot(vault)));
}

// The sealed content is already in place when only restricting it fails:
// the roll-back opens it again, so the user gets their own bytes back.
TEST_F(VaultTest, ARollBackAfterSealingGivesBackThePlainFile) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "f";
  make_item(file, Item::File);
  const Tree original = snapshot(file);
  // The key is obtained before the injector is active, so file operations needed to make it cannot
  // shift the count of mode changes.
  ASSERT_TRUE(quarantine_key());
  FaultInjector faults;
  // Mode changes: the sidecar's temporary and target, the sealed file's
  // temporary, then the sealed file itself.
  faults.fail_nth(FileOp::ModeChange, 4, std::make_error_code(std::errc::permission_denied));
  // The override lasts as long as the lambda. The checks after it run without injected failures,
  // so the snapshots read the true state.
  VaultStatus moved = [&] {
    ScopedOverride<platform::FileOpFaults> use(faults);
    return vault_move_in(file, vault);
  }();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "could not restrict " + vault.string() + " to the owner (" + vault.string() +
                                       ": Permission denied)");
  // No item_at means the item is back where it came from. The snapshot below includes the mode, so
  // the roll-back must also undo the tightening to the owner.
  EXPECT_FALSE(moved.error().item_at);
  EXPECT_EQ(snapshot(file), original);
  EXPECT_TRUE(none_sealed(snapshot(file)));
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_FALSE(fs::exists(permission_sidecar_path(vault)));
}

TEST_F(VaultTest, ARollBackThatFailsIsReportedAndTheItemStaysSealed) {
  const fs::path file = dir_ / "f", vault = dir_ / "q" / "f";
  make_item(file, Item::File);
  const Tree original = snapshot(file);
  ASSERT_TRUE(quarantine_key());
  FaultInjector faults;
  // Two failures are needed: this one starts the roll-back, the one on the fifth rename then
  // breaks it.
  faults.fail_nth(FileOp::ModeChange, 4);  // sealed, not restricted
  // Then the rename back: the move in, the sidecar, the seal, the opening, the way back.
  faults.fail_nth(FileOp::Rename, 5);
  VaultStatus moved = [&] {
    ScopedOverride<platform::FileOpFaults> use(faults);
    ::testing::internal::CaptureStderr();
    auto r = vault_move_in(file, vault);
    (void)::testing::internal::GetCapturedStderr();
    return r;
  }();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message.ends_with("; rollback also failed: the item is at " + vault.string()))
      << moved.error().message;
  // When the roll-back fails too, item_at is the one field that tells the caller where the item is
  // now, without taking the message apart.
  EXPECT_EQ(moved.error().item_at, vault);
  EXPECT_FALSE(fs::exists(file));
  // By the fifth rename the roll-back has already opened the file. As it cannot go home, it has to
  // be sealed again, or plain content would stay in the vault.
  EXPECT_TRUE(is_sealed_payload(vault));
  EXPECT_EQ(contents_only(snapshot(vault)), contents_only(original));
}

TEST(VaultMessages, PermissionFailuresAreToldApart) {
  // The phrase is matched anywhere in the message and in any case: the second entry is in
  // capitals, the third has it after other text. The last two are failures of another kind and
  // must not match.
  const std::pair<const char*, bool> cases[] = {
      {"permissions were not restored on C:\\x: path missing", true},
      {"PERMISSIONS WERE NOT RESTORED ON C:\\x: the ACL was empty", true},
      {"restore failed and was rolled back; original permissions were not restored: x", true},
      {"restore destination already exists: C:\\Users\\a\\f.exe", false},
      {"quarantine source missing: /x", false},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(mentions_permission_failure(message), want) << message;
}

TEST_F(VaultTest, CopyAndRemoveTrees) {
  const fs::path tree = dir_ / "t";
  make_item(tree, Item::Folder);
  // The parent folder "copy" does not exist yet, so the copy has to make the way to its target
  // first.
  ASSERT_TRUE(copy_tree(tree, dir_ / "copy" / "deeper"));
  EXPECT_EQ(contents_only(snapshot(dir_ / "copy" / "deeper")), contents_only(snapshot(tree)));
  EXPECT_FALSE(copy_tree(tree, dir_ / "copy" / "deeper"));  // never into what is there
  // The link is added after the first copies because a single link anywhere in the tree makes the
  // whole copy fail. The next lines cover both a link deep inside and a link given as the root.
  fs::create_symlink(tree / "run.exe", tree / "bin" / "link");
  EXPECT_EQ(copy_tree(tree, dir_ / "copy2").error(), "refusing to copy a symlink");
  EXPECT_EQ(copy_tree(tree / "bin" / "link", dir_ / "copy3").error(), "refusing to copy a symlink");
  // Opening a FIFO for reading can block until a writer appears, so its type has to be checked
  // before any attempt to read it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy_tree(dir_ / "fifo", dir_ / "copy4").error(), "not a file or directory");

  fs::create_directory_symlink(dir_ / "copy", dir_ / "t-link");
  ASSERT_TRUE(remove_path(dir_ / "t-link"));  // the link, not what it points to
  EXPECT_TRUE(fs::exists(dir_ / "copy" / "deeper" / "run.exe"));
  ASSERT_TRUE(remove_path(tree));
  EXPECT_FALSE(fs::exists(tree));
  // Removing what is already gone counts as success, so clean-up can be repeated after a partial
  // failure.
  EXPECT_TRUE(remove_path(tree));
  ASSERT_TRUE(remove_path(dir_ / "fifo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "fifo")));
}

// ---- a failure at every step ----

struct Variant {
  Item item;
  bool across;  // the first rename fails as between volumes: the copy way
  const char* name;
};
constexpr Variant kVariants[] = {{Item::File, false, "file"},
                                 {Item::File, true, "file across volumes"},
                                 {Item::Folder, false, "folder"},
                                 {Item::Folder, true, "folder across volumes"}};
// This list and the names below it run in parallel by index, and the loops and counters use a
// fixed size of 6. Adding an operation means changing all of these together.
constexpr FileOp kOps[] = {FileOp::Rename, FileOp::Copy, FileOp::Write, FileOp::Sync, FileOp::ModeChange, FileOp::Remove};
constexpr const char* kOpNames[] = {"rename", "copy", "write", "fsync", "mode change", "remove"};

class VaultFaults : public RemovalTest {
 protected:
  struct Place {
    fs::path source, vault;
  };
  Place fresh(const Variant& v) {
    // Every run gets a new folder, run0, run1 and so on, since a failed move or restore may leave
    // files that would disturb the next run.
    const fs::path base = dir_ / ("run" + std::to_string(runs_++));
    Place p{base / "user" / "item", base / "q" / "set" / "item"};
    fs::create_directories(p.source.parent_path());
    make_item(p.source, v.item);
    return p;
  }
  // Across volumes the item's own rename fails. A sealed file is restored
  // by writing it out beside its destination, which never crosses a volume.
  static void route(FaultInjector& faults, const Variant& v, const fs::path& item_target, bool restoring) {
    if (!v.across || (restoring && v.item == Item::File)) return;
    // This failure is tied to the target path and not to a count, so it does not use up the
    // numbered failure under test. cross_device_link is what a rename between volumes reports, and
    // it sends the code the copy way.
    faults.fail_on_path(FileOp::Rename, item_target, std::make_error_code(std::errc::cross_device_link));
  }
  int runs_ = 0;
};

// Whatever step fails, the item is whole at its source or sealed in the
// vault: never lost, and never ciphertext at the user's path.
TEST_F(VaultFaults, EveryStepOfMoveAndRestoreFailingLosesNothing) {
  // Each variant is first run cleanly to count its operations. Then one run is made for every
  // operation counted, with just that one failing: three renames in the clean run would give three
  // runs, failing the first, second and third.
  int checked = 0;
  for (const Variant& v : kVariants) {
    // How many operations of each kind a clean move and restore make.
    std::array<int, 6> move_ops{}, restore_ops{};
    Tree original;
    {
      const Place p = fresh(v);
      original = snapshot(p.source);
      FaultInjector count;
      // The counting run needs the same route as the failing runs below. Otherwise it would take
      // the rename way and its counts would not fit the copy way.
      route(count, v, p.vault, false);
      {
        ScopedOverride<platform::FileOpFaults> use(count);
        ASSERT_TRUE(vault_move_in(p.source, p.vault)) << v.name;
      }
      // The sweep runs outside both overrides, so its operations are in neither count. The runs
      // below also sweep before their injector is active, which keeps the numbers aligned.
      ASSERT_TRUE(seal_quarantine_tree(p.vault.parent_path()));
      FaultInjector count_restore;
      route(count_restore, v, p.source, true);
      {
        ScopedOverride<platform::FileOpFaults> use(count_restore);
        auto restored = restore_from_vault(p.vault, p.source);
        ASSERT_TRUE(restored) << v.name << ": " << restored.error().message;
      }
      ASSERT_EQ(snapshot(p.source), original) << v.name;
      for (std::size_t k = 0; k < 6; ++k) {
        move_ops[k] = count.count(kOps[k]);
        restore_ops[k] = count_restore.count(kOps[k]);
      }
    }
    ::testing::internal::CaptureStderr();
    for (std::size_t k = 0; k < 6; ++k) {
      for (int n = 1; n <= move_ops[k]; ++n) {
        const std::string at = std::string(v.name) + ", move in, " + kOpNames[k] + " " + std::to_string(n);
        const Place p = fresh(v);
        FaultInjector faults;
        route(faults, v, p.vault, false);
        faults.fail_nth(kOps[k], n);
        VaultStatus r = [&] {
          ScopedOverride<platform::FileOpFaults> use(faults);
          return vault_move_in(p.source, p.vault);
        }();
        ++checked;
        // A move may succeed in spite of the injected failure. It then has to meet the same
        // demands as a clean one: source gone, full content in the vault and a single file sealed.
        if (r) {
          EXPECT_FALSE(fs::exists(p.source)) << at;
          EXPECT_EQ(contents_only(snapshot(p.vault)), contents_only(original)) << at;
          if (v.item == Item::File) {
            EXPECT_TRUE(is_sealed_payload(p.vault)) << at;
          }
        } else if (r.error().item_at) {
          EXPECT_EQ(*r.error().item_at, p.vault) << at;
          EXPECT_FALSE(fs::exists(p.source)) << at << ": " << r.error().message;
          EXPECT_EQ(contents_only(snapshot(p.vault)), contents_only(original)) << at;
          // A folder is exempt here because its files may wait for the next sweep to be sealed;
          // for a single file there is no such delay.
          if (v.item == Item::File) {
            EXPECT_TRUE(all_sealed(snapshot(p.vault))) << at;
          }
        } else {
          // With no item_at the roll-back must be complete: contents and modes as before, nothing
          // sealed at the user's path and nothing left in the vault.
          EXPECT_EQ(snapshot(p.source), original) << at << ": " << r.error().message;
          EXPECT_TRUE(none_sealed(snapshot(p.source))) << at;
          EXPECT_FALSE(fs::exists(p.vault)) << at << ": " << r.error().message;
        }
      }
      for (int n = 1; n <= restore_ops[k]; ++n) {
        const std::string at = std::string(v.name) + ", restore, " + kOpNames[k] + " " + std::to_string(n);
        const Place p = fresh(v);
        ASSERT_TRUE(vault_move_in(p.source, p.vault)) << at;
        ASSERT_TRUE(seal_quarantine_tree(p.vault.parent_path()));
        FaultInjector faults;
        route(faults, v, p.source, true);
        faults.fail_nth(kOps[k], n);
        RestoreResult r = [&] {
          ScopedOverride<platform::FileOpFaults> use(faults);
          return restore_from_vault(p.vault, p.source);
        }();
        ++checked;
        if (r) {
          EXPECT_EQ(snapshot(p.source), original) << at;
          // A restore can succeed although clearing the vault failed. A copy that remains there is
          // acceptable as long as it is still sealed.
          if (fs::exists(p.vault)) {
            EXPECT_TRUE(all_sealed(snapshot(p.vault))) << at;
          }
        } else if (r.error().item_at) {
          EXPECT_EQ(*r.error().item_at, p.source) << at;
          // Here the item reached its destination but the restore could not be completed. The
          // contents must be whole and plain; modes are left out of the comparison because
          // applying them may be what failed.
          EXPECT_EQ(contents_only(snapshot(p.source)), contents_only(original)) << at;
          EXPECT_TRUE(none_sealed(snapshot(p.source))) << at;
        } else {
          EXPECT_FALSE(fs::exists(p.source)) << at << ": " << r.error().message;
          EXPECT_EQ(contents_only(snapshot(p.vault)), contents_only(original)) << at << ": " << r.error().message;
          // After a restore that was undone, even files opened on the way must be sealed again,
          // and nothing may remain at the user's path.
          EXPECT_TRUE(all_sealed(snapshot(p.vault))) << at << ": " << r.error().message;
        }
      }
    }
    (void)::testing::internal::GetCapturedStderr();
  }
  // If the counters stayed at zero, the loops above would check nothing and the test would still
  // pass. This lower bound makes such an empty run fail.
  EXPECT_GT(checked, 60);
}

}  // namespace
}  // namespace velk::removal::test
