// Saved permissions: the access-list section as text, applying and reading
// back in either form, children, safe defaults and the sidecar.
#include <unistd.h>

#include "fake_file_security.h"
#include "fault_injector.h"
#include "removal_fixtures.h"
#include "velk/platform/facility.h"
#include "velk/removal/perms.h"

namespace velk::removal::test {
namespace {

using platform::ScopedOverride;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// Each expected value holds whether the list is protected (P), the text of its entries, and
// whether NO_ACCESS_CONTROL was given. For "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)" that is true, the two
// entries, and false.
TEST(DaclSection, FlagsEntriesAndTheSectionEnd) {
  struct Case {
    const char* sddl;
    // No value means the text is refused: a repeated or unknown flag, anything after
    // NO_ACCESS_CONTROL, or no D: section at all.
    std::optional<DaclSection> want;
  };
  const Case cases[] = {
      {"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)", DaclSection{true, "(A;;FA;;;SY)(A;;FA;;;BA)", false}},
      {"  O:BAG:SYD:AR(A;OICI;FA;;;OW)S:AI(AU;SA;FA;;;WD)  ", DaclSection{false, "(A;OICI;FA;;;OW)", false}},
      {"D:ARPAI(A;;FA;;;SY)", DaclSection{true, "(A;;FA;;;SY)", false}},
      {"D:", DaclSection{false, "", false}},
      {"D:NO_ACCESS_CONTROL", DaclSection{false, "", true}},
      {"D:PNO_ACCESS_CONTROL", DaclSection{true, "", true}},
      {"D:(A;;FA;;;S-1-5-21-1)G:BA", DaclSection{false, "(A;;FA;;;S-1-5-21-1)", false}},
      // A section start inside an entry does not end the section.
      {"D:(A;;FA;;;WD;(S:x))", DaclSection{false, "(A;;FA;;;WD;(S:x))", false}},
      // The search for the next section stops at the first non-ASCII byte.
      {"D:(A;;FA;;;\xC3\xA9)S:(AU)", DaclSection{false, "(A;;FA;;;\xC3\xA9)S:(AU)", false}},
      {"D:PP(A;;FA;;;SY)", std::nullopt},
      {"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", std::nullopt},
      {"D:NO_ACCESS_CONTROLP", std::nullopt},
      {"D:AIAI", std::nullopt},
      {"D:X(A;;FA;;;SY)", std::nullopt},
      {"O:BAG:SY", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dacl_section(c.sddl), c.want) << c.sddl;
}

// A Windows machine's access lists, with a read-back that the system may
// word differently from what was applied.
class RewritingSecurity : public platform::testing::FakeFileSecurity {
 public:
  std::map<std::string, std::string> read_back_as;  // applied text -> text read back
  // Holds the text as it was asked for, before any rewording, so a test can tell the request from
  // the stored list.
  std::map<fs::path, std::string> applied_text;
  platform::SecurityStatus apply_dacl_sddl(const fs::path& p, std::string_view sddl, bool protect) override {
    applied_text[p] = std::string(sddl);
    auto it = read_back_as.find(std::string(sddl));
    // Text without an entry in the table is read back unchanged.
    const std::string stored = it == read_back_as.end() ? std::string(sddl) : it->second;
    auto st = FakeFileSecurity::apply_dacl_sddl(p, sddl, protect);
    // The reworded text replaces what the base class stored, and only after success; a failed call
    // leaves the stored list as it was.
    if (st.ok()) set_sddl(p, stored);
    return st;
  }
};

// While this override is in place the code under test works with access lists instead of Unix
// modes, although the files are real.
class DescriptorPerms : public RemovalTest {
 protected:
  RewritingSecurity security_;
  ScopedOverride<platform::FileSecurity> use_{security_};
};

TEST_F(DescriptorPerms, AppliedListsAreReadBackAndComparedBySection) {
  const fs::path f = dir_ / "f";
  ASSERT_TRUE(write_file(f, "x"));
  security_.read_back_as["D:PAI(A;;FA;;;SY)"] = "D:PAR(A;;FA;;;SY)";        // only AR / AI differ
  security_.read_back_as["O:BAD:P(A;;FA;;;SY)"] = "D:P(A;;FA;;;SY)";         // only other sections differ
  security_.read_back_as["D:P(A;;FR;;;SY)"] = "D:AI(A;;FR;;;SY)";           // protection lost
  security_.read_back_as["D:P(A;;FA;;;BA)"] = "D:P(A;;FA;;;BA)(A;;FA;;;WD)";  // an entry more
  EXPECT_TRUE(apply_saved_permissions(f, {std::nullopt, "D:PAI(A;;FA;;;SY)"}));
  // The P flag in the saved text decides whether the list is applied as protected.
  EXPECT_TRUE(security_.applied().back().protect);
  EXPECT_TRUE(apply_saved_permissions(f, {std::nullopt, "O:BAD:P(A;;FA;;;SY)"}));
  EXPECT_EQ(apply_saved_permissions(f, {std::nullopt, "D:P(A;;FR;;;SY)"}).error(),
            "permissions were not restored on " + f.string() + ": wanted ACL D:P(A;;FR;;;SY), got D:AI(A;;FR;;;SY)");
  // An additional entry would grant access that the record does not contain, so the read-back has
  // to be refused.
  EXPECT_FALSE(apply_saved_permissions(f, {std::nullopt, "D:P(A;;FA;;;BA)"}));
  EXPECT_TRUE(apply_saved_permissions(f, {std::nullopt, "D:AI(A;;FA;;;WD)"}));
  // Without P the same call applies the list unprotected, so inheritance stays on.
  EXPECT_FALSE(security_.applied().back().protect);
  // Unparseable: protected by its prefix, accepted only when read back unchanged.
  EXPECT_TRUE(apply_saved_permissions(f, {std::nullopt, "D:PP(A;;FA;;;SY)"}));
  // The doubled P cannot be parsed, but the text still begins with "D:P", and that is enough to
  // ask for protection.
  EXPECT_TRUE(security_.applied().back().protect);

  // Nothing to apply, a mode alone, both (only the list counts).
  const std::size_t before = security_.applied().size();
  // An empty record and an empty list text both succeed without touching the file, as the
  // unchanged number of applied lists shows.
  EXPECT_TRUE(apply_saved_permissions(f, {}));
  EXPECT_TRUE(apply_saved_permissions(f, {std::nullopt, ""}));
  EXPECT_EQ(security_.applied().size(), before);
  // 420 is octal 0644. A mode alone cannot be carried out here, and reporting success would hide
  // that nothing was restored.
  EXPECT_EQ(apply_saved_permissions(f, {420u, std::nullopt}).error(),
            "permissions were not restored on " + f.string() + ": record has a Unix mode and this host cannot apply it");
  EXPECT_TRUE(apply_saved_permissions(f, {420u, "D:(A;;FA;;;SY)"}));
  EXPECT_EQ(security_.applied_text[f], "D:(A;;FA;;;SY)");

  // Text that is no descriptor at all and a descriptor lacking a D: section get different
  // messages.
  EXPECT_EQ(apply_sddl(f, "garbage", true).error(),
            "permissions were not restored on " + f.string() + ": the saved ACL could not be parsed");
  EXPECT_EQ(apply_sddl(f, "O:BA", true).error(), "permissions were not restored on " + f.string() + ": the saved ACL has no DACL");
  // The number at the end of the failure text turns up in the error messages. The failure lasts
  // for the read below as well as for the write.
  security_.fail("SetNamedSecurityInfoW 5");
  EXPECT_EQ(apply_sddl(f, "D:(A;;FA;;;SY)", true).error(),
            "permissions were not restored on " + f.string() + ": writing the ACL failed (5)");
  EXPECT_EQ(capture_sddl(f).error(), "permissions were not restored on " + f.string() + ": reading the ACL failed (5)");
}

TEST_F(DescriptorPerms, CaptureGivesTheListAndSafeDefaultsTakeTheParentsList) {
  const fs::path folder = dir_ / "restored";
  fs::create_directories(folder / "sub");
  ASSERT_TRUE(write_file(folder / "sub" / "f", "x"));
  fs::create_symlink(folder / "sub" / "f", folder / "link");
  security_.set_sddl(dir_.path(), "D:(A;OICI;FA;;;BA)");
  security_.set_sddl(folder / "sub" / "f", "D:P(A;;FR;;;WD)");
  auto captured = capture_permissions(folder / "sub" / "f");
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, (SavedPermissions{std::nullopt, "D:P(A;;FR;;;WD)"}));
  // This path is only known to the fake and does not exist on disk, so the walk over the folder
  // further down does not meet it.
  security_.set_sddl(folder / "empty", "");
  EXPECT_EQ(capture_sddl(folder / "empty").error(), "permissions were not restored on " + (folder / "empty").string() + ": the ACL was empty");

  ASSERT_TRUE(inherit_parent_permissions(folder));
  std::vector<fs::path> applied;
  for (const auto& a : security_.applied()) {
    // The lists go on unprotected, so that what the parent passes down keeps applying.
    EXPECT_FALSE(a.protect);
    applied.push_back(a.path);
  }
  // A folder comes before what it contains.
  EXPECT_EQ(applied, (std::vector<fs::path>{folder, folder / "sub", folder / "sub" / "f"}));  // the link is skipped
  // The file's own protected list from above has been replaced by the parent's.
  EXPECT_EQ(security_.read_sddl(folder / "sub" / "f", platform::kSecurityDacl).sddl, "D:(A;OICI;FA;;;BA)");
  // A relative path of a single name has an empty parent path, so there is nothing to take a list
  // from.
  EXPECT_EQ(inherit_parent_permissions("relative-without-parent").error(),
            "permissions were not restored on relative-without-parent: no parent folder to inherit");
}

using ModePerms = RemovalTest;

TEST_F(ModePerms, CaptureAndApplyTheModeHereAndRefuseAccessListsAlone) {
  const fs::path f = dir_ / "f";
  ASSERT_TRUE(write_file(f, "x"));
  fs::permissions(f, fs::perms(0640));
  auto captured = capture_permissions(f);
  ASSERT_TRUE(captured) << captured.error();
  // The capture includes owner and group, which decide later whether set-id bits may come back.
  EXPECT_EQ(*captured, (SavedPermissions{0640u, std::nullopt, ::geteuid(), ::getegid()}));
  // The set-user-id bit in 04711 survives because the record names the user and group this process
  // runs as.
  ASSERT_TRUE(apply_saved_permissions(f, {04711u, std::nullopt, ::geteuid(), ::getegid()}));
  EXPECT_EQ(mode_of(f), 04711u);
  // The preference is the reverse of the access-list host: with both forms present the mode is
  // applied and the list ignored.
  ASSERT_TRUE(apply_saved_permissions(f, {0600u, "D:P(A;;FA;;;SY)"}));  // both: the mode
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(apply_saved_permissions(f, {std::nullopt, "D:P(A;;FA;;;SY)"}).error(),
            "permissions were not restored on " + f.string() +
                ": record has a Windows access list and this host cannot apply it");
  // Bits above 07777 are not permission bits, and such a mode is refused, not cut down.
  EXPECT_FALSE(apply_saved_permissions(f, {077777u, std::nullopt}));
  EXPECT_TRUE(capture_permissions(dir_ / "missing").error().starts_with("permissions were not restored on "));
}

TEST_F(ModePerms, SetIdBitsComeBackOnlyWithTheOriginalOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path f = dir_ / "tool";
  ASSERT_TRUE(write_file(f, "#!/bin/sh\n"));
  // The ids differ from root's, so a restored owner can be told from one that was left alone.
  ASSERT_EQ(::chown(f.c_str(), 12345, 12346), 0);
  // The mode is set after the owner, because changing the owner can clear the set-id bits.
  ASSERT_EQ(::chmod(f.c_str(), 04755), 0);
  auto captured = capture_permissions(f);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(*captured, (SavedPermissions{04755u, std::nullopt, 12345u, 12346u}));
  auto owner_of = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(f.c_str(), &st), 0);
    return std::pair<unsigned, unsigned>(st.st_uid, st.st_gid);
  };
  // As sealing leaves it: rewritten by this process, owner-only.
  auto as_sealed = [&] {
    // This puts file and mode back to the same starting point before each attempt, so no result
    // leaks into the next one.
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  };

  as_sealed();
  ASSERT_TRUE(apply_saved_permissions(f, *captured));
  // Owner and mode are both back. The owner has to be given first, or the change of owner could
  // clear the set-id bits again.
  EXPECT_EQ(owner_of(), std::make_pair(12345u, 12346u));
  EXPECT_EQ(mode_of(f), 04755u);

  // A record without an owner (written before owners were kept), or an owner
  // that cannot be given back: the set-id bits are cleared.
  as_sealed();
  // The mode loses only its set-id bits: 04755 becomes 0755. Keeping them would make the program
  // run as root, who owns the file now.
  ASSERT_TRUE(apply_saved_permissions(f, {04755u, std::nullopt}));
  EXPECT_EQ(owner_of(), std::make_pair(0u, 0u));
  EXPECT_EQ(mode_of(f), 0755u);
  as_sealed();
  {
    platform::testing::FaultInjector faults;
    // The first operation counted as a mode change is the change of owner: the owner stays 0:0
    // below, while the later setting of the mode goes through.
    faults.fail_nth(platform::FileOp::ModeChange, 1, std::make_error_code(std::errc::operation_not_permitted));
    ScopedOverride<platform::FileOpFaults> use(faults);
    // A failed change of owner is not an error for the caller. The restore succeeds with the
    // reduced mode.
    ASSERT_TRUE(apply_saved_permissions(f, *captured));
  }
  EXPECT_EQ(owner_of(), std::make_pair(0u, 0u));
  EXPECT_EQ(mode_of(f), 0755u);
}

TEST_F(ModePerms, ChildrenInListingOrderLinksEmptyAndUnsafeNamesRefused) {
  const fs::path item = dir_ / "item";
  fs::create_directories(item / "sub" / "deeper");
  ASSERT_TRUE(write_file(item / "sub" / "deeper" / "f", "x"));
  ASSERT_TRUE(write_file(item / "top", "y"));
  // The target is looked up from inside "sub", where no "top" exists. The link dangles, so
  // following it during the capture would fail.
  fs::create_symlink("top", item / "sub" / "link");
  fs::permissions(item / "sub", fs::perms(0750));
  std::vector<ChildPerm> children;
  ASSERT_TRUE(capture_child_permissions(item, item, children));
  std::map<std::string, SavedPermissions> by_path;
  std::vector<std::string> order;
  for (const ChildPerm& c : children) {
    by_path[c.relative] = c.permissions;
    order.push_back(c.relative);
  }
  // The five are sub, sub/link, sub/deeper, sub/deeper/f and top; the item itself is not among its
  // children.
  EXPECT_EQ(by_path.size(), 5u);
  EXPECT_EQ(by_path["sub"], (SavedPermissions{0750u, std::nullopt, ::geteuid(), ::getegid()}));
  // A link is listed with empty permissions, which the applying side accepts for links.
  EXPECT_EQ(by_path["sub/link"], SavedPermissions{});
  EXPECT_EQ(by_path["sub/deeper/f"], (SavedPermissions{0644u, std::nullopt, ::geteuid(), ::getegid()}));
  // Depth-first: what lies below a folder comes right after it.
  const auto at = [&](const std::string& r) { return std::find(order.begin(), order.end(), r) - order.begin(); };
  EXPECT_EQ(at("sub/deeper/f"), at("sub/deeper") + 1);
  EXPECT_GT(at("sub/deeper"), at("sub"));

  // Two dots anywhere in a name are refused, even where they are not a path step of their own, and
  // the whole capture fails.
  ASSERT_TRUE(write_file(item / "sub" / "a..b", "z"));
  std::vector<ChildPerm> refused;
  EXPECT_EQ(capture_child_permissions(item, item, refused).error(), "refusing permission path sub/a..b");
}

TEST_F(ModePerms, ApplyingARecordChecksEveryChildPath) {
  const fs::path item = dir_ / "item";
  fs::create_directories(item / "d");
  ASSERT_TRUE(write_file(item / "d" / "f", "x"));
  fs::create_symlink("d/f", item / "link");
  // The fields are the item's own permissions, the children by relative path, and the optional
  // capture note.
  PermissionRecord record{{0700u, std::nullopt}, {{"d", {0711u, std::nullopt}}, {"d/f", {0604u, std::nullopt}}}, std::nullopt};
  ASSERT_TRUE(apply_permission_record(item, record));
  EXPECT_EQ(mode_of(item / "d"), 0711u);
  EXPECT_EQ(mode_of(item / "d" / "f"), 0604u);
  // Windows forms such as a leading backslash or a drive letter are refused on this host too. An
  // empty path would mean the item itself.
  for (const char* bad : {"", "..", "d/../f", "/etc/passwd", "\\x", "C:x", "c:\\x"}) {
    PermissionRecord r{{}, {{bad, {0600u, std::nullopt}}}, std::nullopt};
    EXPECT_EQ(apply_permission_record(item, r).error(), std::string("refusing permission path ") + bad) << bad;
  }
  // Changing the mode through a link would reach d/f. The check below that d/f still has 0604
  // shows it did not.
  PermissionRecord link_with_mode{{}, {{"link", {0600u, std::nullopt}}}, std::nullopt};
  EXPECT_EQ(apply_permission_record(item, link_with_mode).error(),
            "permissions were not restored on " + (item / "link").string() + ": refusing to change the target of a symlink");
  EXPECT_EQ(mode_of(item / "d" / "f"), 0604u);
  // Empty permissions ask for no change, so a link recorded by the capture does not block the
  // restore.
  PermissionRecord link_empty{{}, {{"link", {}}}, std::nullopt};
  EXPECT_TRUE(apply_permission_record(item, link_empty));
  // A child that no longer exists makes the restore fail; it is not skipped quietly.
  PermissionRecord missing{{}, {{"gone", {0600u, std::nullopt}}}, std::nullopt};
  EXPECT_EQ(apply_permission_record(item, missing).error(),
            "permissions were not restored on " + (item / "gone").string() + ": path missing");
}

TEST_F(ModePerms, SafeDefaultsAreTheModesNewItemsGetInTheParent) {
  const fs::path item = dir_ / "restored";
  fs::create_directories(item / "sub");
  ASSERT_TRUE(write_file(item / "sub" / "f", "x"));
  fs::create_symlink("sub/f", item / "link");
  // These modes are narrower than the defaults, so the test sees them widened and not just kept.
  fs::permissions(item, fs::perms(0700));
  fs::permissions(item / "sub", fs::perms(0500));
  fs::permissions(item / "sub" / "f", fs::perms(0400));
  ::umask(027);
  ASSERT_TRUE(inherit_parent_permissions(item));
  // With a umask of 027 a folder gets 0777 less 027 = 0750, and a file gets 0666 less 027 = 0640.
  EXPECT_EQ(mode_of(item), 0750u);
  EXPECT_EQ(mode_of(item / "sub"), 0750u);
  EXPECT_EQ(mode_of(item / "sub" / "f"), 0640u);
  EXPECT_EQ(fs::read_symlink(item / "link"), fs::path("sub/f"));
}

TEST_F(ModePerms, SidecarsAreTwoSpaceJsonBesideTheItem) {
  const fs::path item = dir_ / "vault" / "evil.exe";
  fs::create_directories(item.parent_path());
  EXPECT_EQ(permission_sidecar_path(item), dir_ / "vault" / "evil.exe.permissions.json");
  // A path ending in a slash has no file name, and "item" is used in its place.
  EXPECT_EQ(permission_sidecar_path(dir_ / "vault" / ""), dir_ / "vault" / "item.permissions.json");
  // A missing sidecar is a success holding no record, unlike the damaged one at the end, which is
  // an error.
  EXPECT_EQ(read_permission_sidecar(item)->has_value(), false);

  const PermissionRecord record{{std::nullopt, "D:P(A;;FA;;;OW)"}, {}, std::nullopt};
  ASSERT_TRUE(write_permission_sidecar(item, record));
  // The capture note is left out when it is not set, while the two permission fields are written
  // as null.
  EXPECT_EQ(read_file(permission_sidecar_path(item)),
            "{\n  \"permissions\": {\n    \"unixMode\": null,\n    \"windowsSddl\": \"D:P(A;;FA;;;OW)\"\n  },\n"
            "  \"children\": []\n}");
  EXPECT_EQ(mode_of(permission_sidecar_path(item)), 0600u);
  // The first star opens the result, the second the optional record inside it.
  EXPECT_EQ(**read_permission_sidecar(item), record);
  ASSERT_TRUE(write_permission_sidecar(item, no_sidecar_record()));
  // This marker record stays recognisable after being written and read back.
  EXPECT_TRUE(is_no_sidecar(**read_permission_sidecar(item)));
  EXPECT_NE(read_file(permission_sidecar_path(item)).find("\"capture\": \"no sidecar\""), std::string::npos);
  ASSERT_TRUE(remove_permission_sidecar(item));
  EXPECT_FALSE(fs::exists(permission_sidecar_path(item)));
  // Removing a sidecar that is already gone counts as success, so the call can be repeated.
  EXPECT_TRUE(remove_permission_sidecar(item));

  struct Case {
    const char* text;
    bool ok;
  };
  // Missing and unknown keys are tolerated, but a repeated key, a negative mode or a child without
  // permissions is refused.
  const Case cases[] = {
      {R"({"permissions":{"unixMode":420}})", true},        // no children, no capture: a record
      {R"({"children":[{"relative":"a","permissions":{}}],"extra":1})", true},
      {R"({})", true},
      {R"([])", false},                                         // not an object
      {R"({"children":[],"children":[]})", false},             // a key twice
      {R"({"children":[{"relative":"a"}]})", false},          // a child without permissions
      {R"({"permissions":{"unixMode":-1}})", false},
      {"{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_permission_record(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(parse_permission_record(R"({"children":[{"relative":"a"}]})").error(), "missing field `permissions`");
  EXPECT_EQ(parse_permission_record(R"({"permissions":{"unixMode":420}})")->permissions,
            (SavedPermissions{420u, std::nullopt}));
  ASSERT_TRUE(write_file(permission_sidecar_path(item), "not json"));
  EXPECT_FALSE(read_permission_sidecar(item));
}

}  // namespace
}  // namespace velk::removal::test
