/*
 * Drives the rule-pack store from outside: a test drops pack files into the incoming folder or
 * scripts a download, runs one synchronisation, and compares the standard-error lines, the files
 * moved and the live rule set. The fixture gives each test its own temporary folders and fake
 * process identity and HTTPS client. The store's registration is process-wide, so resetting it and
 * the rules slot stands for a restart, while the files on disk stay. Most tests begin with an
 * empty synchronisation that creates the folders and registers the slot, so that later output
 * belongs to the packs under test.
 */
#include "scanning/rules_pack/rule_pack_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fake_https_client.h"
#include "fake_process_identity.h"
#include "https_client_testing.h"
#include "rule_pack_test_keys.h"
#include "scanning/rules/rules.h"
#include "velk/testing/child_process.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/tls_test_server.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeHttpsClient;
using platform::testing::FakeProcessIdentity;
using rule_pack::PackEntry;
using velk::testing::TempDir;
using velk::testing::write_file;
using namespace rule_pack::testing;

using Bytes = std::vector<std::uint8_t>;

// The key argument picks a test key: with the default test keys, 0 and 1 are accepted as primary
// and second, and 2 is a foreign signer.
Bytes signed_pack(std::uint64_t version, const std::vector<PackEntry>& entries, int key = 0) {
  return sign_with_test_key(rule_pack::encode_rule_pack(version, 1700000000, entries), key);
}

// A pack of `rules` rules, each in its own namespace.
Bytes pack_of(std::uint64_t version, int rules, int key = 0) {
  std::vector<PackEntry> entries;
  // All rules share the name Same, so they compile together only because each has its own
  // namespace. The distinct markers let a scan tell how many of them are live.
  for (int i = 0; i < rules; ++i)
    entries.push_back({"ns" + std::to_string(i),
                       "rule Same { strings: $a = \"pack-marker-" + std::to_string(i) + "\" condition: $a }"});
  return signed_pack(version, entries, key);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Follows links, and gives 0 when the path cannot be examined, so a missing file fails a
// comparison with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A program folder whose "yara-rules" folder holds one rule, a state folder
// of its own, and a fresh rules slot and hot-swap target.
class RulePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_.path() / "bin" / "ostel";
    write_file(tmp_.path() / "bin" / "yara-rules" / "device.yar", "rule Device { strings: $a = \"device-marker\" condition: $a }");
    env_.set("VELK_STATE_DIR", state().string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    env_.set("VELK_RESIDENT_RUNTIME", (tmp_.path() / "runtime").string());
    env_.unset("VELK_UPDATE_URL");
    // The slot and the hot-swap target outlive a test object, so whatever an earlier test in the
    // same process left must go before this one starts.
    velk::testing::reset_rules_slot();
    reset_hot_swap_target();
    reset_test_keys();
  }
  void TearDown() override {
    velk::testing::reset_rules_slot();
    reset_hot_swap_target();
    reset_test_keys();
  }
  fs::path state() const { return tmp_.path() / "state"; }
  fs::path incoming() const { return state() / "rules" / "incoming"; }
  fs::path rejected() const { return state() / "rules" / "rejected"; }
  fs::path current() const { return state() / "rules" / "current.velk"; }
  // Writes straight into incoming, past the download path and its version check; a pack placed
  // here is judged only by the installation step.
  void offer(const std::string& name, const Bytes& bytes) { ASSERT_TRUE(write_file(incoming() / name, bytes)); }

  // One synchronisation; what it wrote to standard error.
  std::string sync() {
    ::testing::internal::CaptureStderr();
    load_rule_pack();
    return ::testing::internal::GetCapturedStderr();
  }
  std::uint32_t rule_count() { return rules_status().rule_count; }
  // A failed scan gives 999, which matches none of the expected counts, so it cannot pass for "no
  // hits".
  std::size_t hits_for(const std::string& content) {
    write_file(tmp_.path() / "target.bin", content);
    auto r = scan_content(tmp_.path() / "target.bin", 3);
    return r.ok() ? r.value().size() : 999;
  }

  // Members are destroyed in reverse order, so each override goes before the fake it was given,
  // and the temporary folder goes last.
  TempDir tmp_;
  velk::testing::ScopedEnv env_;
  FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  FakeHttpsClient https_;
  ScopedOverride<platform::HttpsClient> https_override_{https_};
};

TEST_F(RulePackTest, EmptyPackInstallsAndScansUseTheInstalledPack) {
  ASSERT_EQ(sync(), "");  // registers the compiled slot; nothing pending
  EXPECT_EQ(rule_count(), 1u);
  EXPECT_EQ(rules_status().ruleset_version, kRulesetVersion);  // the folder's rules
  const Bytes empty = pack_of(1, 0);
  // 32 bytes of header, 4 of entry count and 64 of signature: the smallest size the reader
  // accepts.
  ASSERT_EQ(empty.size(), 100u);
  offer("download-1.velk", empty);
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v1\n");
  // A pack replaces the folder's rules rather than adding to them, so an empty one leaves nothing
  // to match.
  EXPECT_EQ(rule_count(), 0u);
  EXPECT_FALSE(rules_status().rules_compiled);
  EXPECT_EQ(hits_for("device-marker"), 0u);
  // The accepted file itself is moved to current.velk, so its bytes are identical and incoming no
  // longer holds it.
  EXPECT_EQ(testing::read_file(current()), text_of(empty));
  EXPECT_FALSE(fs::exists(incoming() / "download-1.velk"));

  offer("download-2.velk", pack_of(2, 2));
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v2\n");
  EXPECT_EQ(rule_count(), 2u);
  // One hit for each namespace, although both rules have the same name.
  EXPECT_EQ(hits_for("pack-marker-0 pack-marker-1"), 2u);
  EXPECT_EQ(installed_version(), 2u);
  EXPECT_EQ(generation(), 2u);
  // The status names the pack whose rules are live, as the store does.
  EXPECT_EQ(rules_status().ruleset_version, "v2");
  // The test wrote the file with ordinary permissions; the store narrows them after moving it into
  // place.
  EXPECT_EQ(mode_of(current()), 0600u);
  for (const fs::path& d : {state() / "rules", incoming(), rejected()}) EXPECT_EQ(mode_of(d), 0700u) << d;
}

TEST_F(RulePackTest, RefusedPacksNameTheirFaultAndMoveAside) {
  sync();
  const Bytes two = rule_pack::encode_rule_pack(3, 0, {{"a", "rule A { condition: true }"}});
  Bytes trailing = rule_pack::encode_rule_pack(3, 0, {{"a", "rule A { condition: true }"}});
  trailing.push_back(0);
  // Byte 24 is the low byte of the payload length. The payload is 4 + 4 + 1 + 8 + 26 = 43 bytes,
  // so the header now says 44 and agrees with the file; only the end-of-payload check finds the
  // extra byte.
  trailing[24] += 1;  // the payload length counts the extra byte
  Bytes short_count = rule_pack::encode_rule_pack(3, 0, {{"a", "rule A { condition: true }"}});
  // Byte 32 is the low byte of the entry count. The reader takes the one entry and then finds no
  // room for the second name length.
  short_count[32] = 2;  // two entries announced, one present
  Bytes bad_utf8 = rule_pack::encode_rule_pack(3, 0, {{"\xff", "rule A { condition: true }"}});
  Bytes wrong_len = two;
  // Here the length says 44 with 43 bytes present, so the header comparison refuses the pack
  // before an entry is read.
  wrong_len[24] += 1;
  Bytes wrong_magic = two;
  // Altered before signing, so the signature holds and the magic check is the one that answers.
  wrong_magic[7] = '2';
  // Exactly the minimum size, so it passes the size bound and fails at the signature.
  Bytes garbage(100, 0x41);
  Bytes ninety_nine = pack_of(3, 0);
  ninety_nine.pop_back();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The structural faults are signed after they are made. Without a valid signature they would all
  // end as signature failures and their own checks would not be reached.
  const std::vector<Case> cases = {
      {"a-99.velk", ninety_nine, "rule pack truncated or malformed"},
      {"b-unsigned.velk", garbage, "signature verification failed"},
      {"c-foreign.velk", sign_with_test_key(two, 2), "signature verification failed"},
      {"d-magic.velk", sign_with_test_key(wrong_magic, 0), "bad magic"},
      {"e-length.velk", sign_with_test_key(wrong_len, 0), "rule pack truncated or malformed"},
      {"f-trailing.velk", sign_with_test_key(trailing, 0), "rule pack truncated or malformed"},
      {"g-count.velk", sign_with_test_key(short_count, 0), "rule pack truncated or malformed"},
      {"h-utf8.velk", sign_with_test_key(bad_utf8, 0), "rule pack truncated or malformed"},
      {"i-compile.velk", signed_pack(3, {{"good", "rule G { condition: true }"}, {"broken", "rule { nope"}}),
       "compile: broken: "},
  };
  // Most cases carry version 3 again and again. That works because the list of refused versions
  // holds back downloads, not files already in incoming.
  for (const Case& c : cases) {
    offer(c.name, c.bytes);
    const std::string out = sync();
    // Compares the start of the output only, since the compile case goes on with the compiler's
    // own text.
    EXPECT_EQ(out.rfind("velk rules: rejected " + c.name + ": " + c.error, 0), 0u) << c.name << "\n" << out;
    EXPECT_TRUE(fs::exists(rejected() / (c.name + ".bad"))) << c.name;
    EXPECT_FALSE(fs::exists(incoming() / c.name)) << c.name;
  }
  // Any one changed byte breaks the signature.
  for (std::size_t at : {std::size_t{3}, std::size_t{12}, std::size_t{40}, std::size_t{150}}) {
    // The pack is 172 bytes: offset 3 lies in the magic, 12 in the version, 40 is the first byte
    // of the entry name and 150 is inside the signature, which starts at 108.
    std::string tampered = text_of(pack_of(3, 1));
    ASSERT_LT(at, tampered.size());
    tampered[at] ^= 1;
    write_file(incoming() / "tampered.velk", tampered);
    EXPECT_EQ(sync(), "velk rules: rejected tampered.velk: signature verification failed\n") << at;
  }
  EXPECT_EQ(rule_count(), 1u);  // the on-device rules stay
  // Refusals do not count as installations, and there was no current pack to install at
  // registration.
  EXPECT_EQ(generation(), 0u);

  // Signed with the second key: installs.
  offer("k-second.velk", pack_of(4, 1, 1));
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v4\n");
}

TEST_F(RulePackTest, SizeAndKeyChecksComeFirst) {
  sync();
  {
    // The inner block closes the stream, so its bytes are on disk before the file is resized.
    std::ofstream big(incoming() / "huge.velk", std::ios::binary);
    big << "VELKRUL1";
  }
  fs::resize_file(incoming() / "huge.velk", rule_pack::kMaxPackBytes + 1);  // sparse: never read
  EXPECT_EQ(sync(), "velk rules: rejected huge.velk: rule pack too large\n");
  // Folders with the extension are candidates too; reading one fails.
  fs::create_directories(incoming() / "folder.velk");
  // The folder can be opened but is not a regular file, and the store names that case separately.
  // It is then renamed into rejected whole.
  EXPECT_EQ(sync(), "velk rules: rejected folder.velk: io: Is a directory\n");
  EXPECT_TRUE(fs::is_directory(rejected() / "folder.velk.bad"));
  // Only the exact, case-sensitive extension is pending.
  offer("upper.VELK", pack_of(9, 0));
  offer("download-1.velk.partial", pack_of(9, 0));
  EXPECT_EQ(sync(), "");

  // A key that is no curve point is refused at once, the second key untried.
  rule_pack::PublicKey undecodable{};
  // Sets the first byte to y and the rest to zero, which is the little-endian coordinate y. The
  // assignment sits in the condition, so the loop stops with the first undecodable value still in
  // the variable. Starting at 2 passes over y = 1, which decodes with x = 0.
  for (std::uint8_t y = 2; y < 255 && rule_pack::decodes_as_public_key(undecodable = {y}); ++y) {
  }
  ASSERT_FALSE(rule_pack::decodes_as_public_key(undecodable));
  EXPECT_TRUE(rule_pack::decodes_as_public_key(test_public_key(0)));
  // The second key is the one that signed the pack below, so the refusal can only come from the
  // first.
  set_test_keys({undecodable, test_public_key(1)});
  offer("l.velk", pack_of(5, 0, 1));
  EXPECT_EQ(sync(), "velk rules: rejected l.velk: invalid public key\n");
  // The all-zero key of a default build decodes but is weak: nothing verifies.
  set_test_keys({rule_pack::PublicKey{}, rule_pack::PublicKey{}});
  offer("m.velk", pack_of(5, 0));
  EXPECT_EQ(sync(), "velk rules: rejected m.velk: signature verification failed\n");
  // None of the refusals touched the live set: the folder's one rule is still there.
  EXPECT_EQ(rule_count(), 1u);
}

TEST_F(RulePackTest, RollbackIsRefusedAsStaleInNameOrder) {
  sync();
  offer("download-1.velk", pack_of(5, 0));
  sync();
  // Same version as the installed one. A pending pack must be strictly newer, so equality is
  // already a rollback.
  offer("download-9.velk", pack_of(5, 1));
  EXPECT_EQ(sync(), "velk rules: rejected download-9.velk: rollback rejected: offered v5, current v5\n");
  EXPECT_TRUE(fs::exists(rejected() / "download-9.velk.stale"));
  // Both wait for the same run and are taken in path order. v7 installs first and raises the
  // installed version, which makes v6 stale; in the other order both would have installed.
  offer("download-100.velk", pack_of(7, 2));
  offer("download-200.velk", pack_of(6, 1));
  EXPECT_EQ(sync(),
            "velk rules: hot-swapped to v7\n"
            "velk rules: rejected download-200.velk: rollback rejected: offered v6, current v7\n");
  EXPECT_EQ(rule_count(), 2u);
  EXPECT_TRUE(fs::exists(rejected() / "download-200.velk.stale"));
}

TEST_F(RulePackTest, CurrentPackIsTheFloorAfterARestart) {
  sync();
  offer("download-100.velk", pack_of(7, 2));
  sync();
  // A new process: empty slot and target.
  velk::testing::reset_rules_slot();
  reset_hot_swap_target();
  EXPECT_EQ(rule_count(), 1u);  // the folder's rules until the store registers
  // Older than the pack on disk, but newer than the zero a fresh registration would hold if it
  // read neither the floor nor the current pack.
  offer("download-200.velk", pack_of(6, 3));
  EXPECT_EQ(sync(), "velk rules: rejected download-200.velk: rollback rejected: offered v6, current v7\n");
  // These two rules come from the v7 pack, installed again at registration. It adds no line to the
  // output, because only pending packs announce a swap.
  EXPECT_EQ(rule_count(), 2u);
  EXPECT_EQ(installed_version(), 7u);
  EXPECT_EQ(rules_status().ruleset_version, "v7");

  // A current pack that no longer verifies is set aside; the folder's rules stay.
  velk::testing::reset_rules_slot();
  reset_hot_swap_target();
  // Neither slot holds the key that signed v7 any more, so the stored pack fails its signature.
  set_test_keys({test_public_key(2), test_public_key(2)});
  EXPECT_EQ(sync(), "velk rules: rejected current.velk: signature verification failed\n");
  EXPECT_TRUE(fs::exists(rejected() / "current.velk.bad"));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(rule_count(), 1u);
  EXPECT_EQ(rules_status().ruleset_version, kRulesetVersion);
}

// The floor is the highest version ever installed, kept in its own record:
// a current pack that was damaged, deleted or replaced by an older one does
// not lower it (v20, then v3, then v2).
TEST_F(RulePackTest, TheFloorOutlivesADamagedOrDeletedCurrentPack) {
  const fs::path floor = state() / "rules" / "floor.json";
  sync();
  offer("download-20.velk", pack_of(20, 1));
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v20\n");
  ASSERT_TRUE(fs::is_regular_file(floor));
  EXPECT_EQ(mode_of(floor), 0600u);
  // Clears what lives in memory only; current.velk, floor.json and the rejected folder stay as a
  // real restart would find them.
  auto new_process = [] {
    velk::testing::reset_rules_slot();
    reset_hot_swap_target();
  };

  // Damaged: set aside as before, and the floor stays.
  new_process();
  std::string damaged = testing::read_file(current());
  // Offset 40 is in the payload, so the version field still reads 20 but the signature no longer
  // holds.
  damaged[40] ^= 1;
  write_file(current(), damaged);
  offer("download-3.velk", pack_of(3, 2));
  // The current pack is dealt with during registration, before pending packs are tried, hence the
  // order of the lines. The v3 offer is measured against the recorded 20 although no pack was
  // installed.
  EXPECT_EQ(sync(),
            "velk rules: rejected current.velk: signature verification failed\n"
            "velk rules: rejected download-3.velk: rollback rejected: offered v3, current v20\n");
  EXPECT_TRUE(fs::exists(rejected() / "download-3.velk.stale"));
  EXPECT_EQ(installed_version(), 20u);
  EXPECT_EQ(rule_count(), 1u);  // the folder's rules

  // Deleted.
  new_process();
  // With the pack gone, floor.json is the one place left that knows about v20.
  fs::remove(current());
  offer("download-2.velk", pack_of(2, 2));
  EXPECT_EQ(sync(), "velk rules: rejected download-2.velk: rollback rejected: offered v2, current v20\n");
  EXPECT_EQ(installed_version(), 20u);

  // Replaced by an older, validly signed pack: refused as stale.
  new_process();
  // The signature is good and a current pack may equal the floor, but 3 is below 20, so it is set
  // aside as stale rather than bad.
  write_file(current(), pack_of(3, 2));
  EXPECT_EQ(sync(), "velk rules: rejected current.velk: rollback rejected: offered v3, current v20\n");
  EXPECT_TRUE(fs::exists(rejected() / "current.velk.stale"));
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(rule_count(), 1u);

  // A newer pack still installs, and raises the floor.
  offer("download-21.velk", pack_of(21, 2));
  // The refused current pack left the registration in place with 20 as its installed version, so
  // 21 passes in the same process.
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v21\n");
  new_process();
  fs::remove(current());
  offer("download-20.velk", pack_of(20, 2));
  // v20 was acceptable as a current pack before; the record now says 21, so it is refused.
  EXPECT_EQ(sync(), "velk rules: rejected download-20.velk: rollback rejected: offered v20, current v21\n");
}

// A store from before the floor record: its current pack sets the floor,
// which is then recorded.
TEST_F(RulePackTest, ACurrentPackWithoutAFloorRecordSetsTheFloor) {
  const fs::path floor = state() / "rules" / "floor.json";
  // Written before any synchronisation, so no floor record exists. The floor starts at 0, v9
  // installs above it, and the rise from 0 to 9 is what makes the store write the record.
  ASSERT_TRUE(write_file(current(), pack_of(9, 1)));
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(installed_version(), 9u);
  ASSERT_TRUE(fs::is_regular_file(floor));
  velk::testing::reset_rules_slot();
  reset_hot_swap_target();
  // Leaves the new record as the only source of the 9 expected below.
  fs::remove(current());
  offer("download-8.velk", pack_of(8, 1));
  EXPECT_EQ(sync(), "velk rules: rejected download-8.velk: rollback rejected: offered v8, current v9\n");
}

// A FIFO at current.velk or among the pending packs is refused unread, and
// nothing waits on it.
TEST_F(RulePackTest, PacksThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  sync();
  // The store looks at current.velk only while registering, so the registration made by the first
  // run has to be forgotten.
  velk::testing::reset_rules_slot();
  reset_hot_swap_target();
  const fs::path pending_fifo = incoming() / "download-5.velk";
  const fs::path linked = incoming() / "download-6.velk";
  ASSERT_TRUE(velk::testing::make_fifo(current()));
  ASSERT_TRUE(velk::testing::make_fifo(pending_fifo));
  // The link's target is a validly signed, newer pack, so only the link itself can be the reason
  // for the refusal.
  ASSERT_TRUE(write_file(tmp_.path() / "elsewhere.velk", pack_of(6, 1)));
  fs::create_symlink(tmp_.path() / "elsewhere.velk", linked);
  std::string out;
  // Opening a FIFO for reading normally waits for a writer, and none exists here; a plain open
  // would hang the run.
  EXPECT_TRUE(velk::testing::returns_without_blocking([&] { out = sync(); }, {current(), pending_fifo}));
  EXPECT_EQ(out,
            "velk rules: rejected current.velk: io: not a regular file\n"
            "velk rules: rejected download-5.velk: io: not a regular file\n"
            "velk rules: rejected download-6.velk: io: not a regular file\n");
  // symlink_status looks at the entry and not at a link's target. The types are unchanged because
  // the store renames what it refuses and copies nothing.
  EXPECT_EQ(fs::symlink_status(rejected() / "current.velk.bad").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::symlink_status(rejected() / "download-5.velk.bad").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::symlink_status(rejected() / "download-6.velk.bad").type(), fs::file_type::symlink);
  EXPECT_EQ(installed_version(), 0u);
}

// The store's folders are owner-only, also when an older build left them
// open to others.
TEST_F(RulePackTest, TheStoreFoldersAreOwnerOnly) {
  for (const fs::path& d : {state() / "rules", incoming(), rejected()}) {
    // The folders get mode 0755. They exist already, so creating them is not enough: the store
    // sees group and other bits set and narrows the mode to 0700.
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  sync();
  for (const fs::path& d : {state() / "rules", incoming(), rejected()}) EXPECT_EQ(mode_of(d), 0700u) << d;
}

TEST_F(RulePackTest, WithoutACompiledSlotPacksWaitAndDownloadsStillLand) {
  // With no rules folder the slot does not compile, so there is no live cell to register and the
  // run ends before any pending pack is opened.
  fs::remove_all(tmp_.path() / "bin" / "yara-rules");
  env_.set("VELK_UPDATE_URL", "https://updates.test/pack");
  https_.answer("https://updates.test/pack", text_of(pack_of(1, 0)));
  // Offered as v2 while the server answers v1. With nothing registered the installed version
  // counts as 0, so the download is still newer and is stored.
  offer("download-1.velk", pack_of(2, 0));
  ::testing::internal::CaptureStderr();
  load_rule_pack();
  (void)::testing::internal::GetCapturedStderr();  // the slot's own compile diagnostic
  std::size_t pending = 0;
  for (const auto& e : fs::directory_iterator(incoming())) pending += e.path().extension() == ".velk";
  // The offered pack and the downloaded one, both left waiting.
  EXPECT_EQ(pending, 2u);
  EXPECT_FALSE(fs::exists(current()));
  for (const auto& e : fs::directory_iterator(incoming())) {
    // The downloaded file is named after the clock's seconds, so it is recognised as the one that
    // was not offered.
    if (e.path().filename() != "download-1.velk") {
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
  }
}

TEST_F(RulePackTest, DownloadChecksTheOfferBeforeWritingIt) {
  sync();
  offer("download-1.velk", pack_of(5, 0));
  sync();
  const std::string url = "https://updates.test/pack";
  env_.set("VELK_UPDATE_URL", url);
  struct Case {
    std::function<void()> script;
    std::string line;
  };
  // The short answer has the magic but only 13 bytes, and 16 are needed to reach the end of the
  // version. The last case offers v5 with v5 installed, which ends the download without a message.
  const std::vector<Case> cases = {
      {[&] { https_.fail(url, "connection refused"); }, "velk rules: override download failed: connection refused\n"},
      {[&] { https_.answer_over_limit(url, "VELKRUL1"); },
       "velk rules: override download failed: pack exceeds size limit\n"},
      {[&] { https_.answer(url, "VELKRUL1short"); }, "velk rules: override download failed: not a VELK rule pack\n"},
      {[&] { https_.answer(url, text_of(pack_of(3, 0)).replace(0, 8, "VELKRUL2")); },
       "velk rules: override download failed: not a VELK rule pack\n"},
      {[&] { https_.answer(url, text_of(pack_of(5, 1))); }, ""},  // not newer: nothing written
  };
  for (const Case& c : cases) {
    c.script();
    EXPECT_EQ(sync(), c.line);
    // Nothing is left behind, neither a pack nor the partial file, because these answers are
    // judged in memory before anything is written.
    EXPECT_TRUE(fs::is_empty(incoming()));
  }
  // One request for each synchronisation: a failed download is not retried within a run.
  ASSERT_EQ(https_.requests().size(), cases.size());
  EXPECT_EQ(https_.requests()[0].timeout, std::chrono::seconds(120));
  EXPECT_EQ(https_.requests()[0].body_limit, rule_pack::kMaxPackBytes);

  // A refused offer is not fetched into the store again.
  https_.answer(url, text_of(pack_of(6, 1, 2)));
  EXPECT_NE(sync().find("signature verification failed"), std::string::npos);
  // The answer is requested again, but version 6 is now on the refused list, so it is dropped
  // without a line or a file.
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(rejected()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(incoming()));
}

TEST_F(RulePackTest, UncreatableFoldersAreReportedAndTheRunEnds) {
  // An ordinary file stands where the state folder should be, so no folder can be created below
  // it.
  const fs::path blocked = tmp_.path() / "not-a-folder";
  write_file(blocked, "x");
  env_.set("VELK_STATE_DIR", blocked.string());
  const std::string out = sync();
  for (const char* sub : {"rules", "rules/incoming", "rules/rejected"})
    EXPECT_NE(out.find("velk rules: cannot create " + (blocked / sub).string() + ": "), std::string::npos) << out;
  EXPECT_EQ(testing::read_file(blocked), "x");
}

TEST_F(RulePackTest, RejectedFolderKeepsItsNewestEight) {
  sync();
  for (int i = 0; i < 11; ++i) {
    // 120 bytes pass the minimum size and fail at the signature, so each file ends up as .bad.
    // Numbers from 10 to 20 keep two digits, so name order equals age; the store breaks equal
    // times by the higher name, and the outcome holds on a coarse clock. bad-13 to bad-20 remain.
    offer("bad-" + std::to_string(10 + i) + ".velk", Bytes(120, 0x20));
    sync();
  }
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(rejected())) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept.size(), 8u);
  EXPECT_TRUE(kept.count("bad-20.velk.bad"));
  EXPECT_FALSE(kept.count("bad-10.velk.bad"));
}

TEST_F(RulePackTest, InstalledButNotPromotedIsStaleNextTime) {
  sync();
  // A folder with something in it cannot be replaced by a rename, so promoting the pack fails. It
  // is made after registration, so the store does not try to read it as the current pack.
  fs::create_directories(current() / "blocker");
  offer("download-1.velk", pack_of(1, 2));
  const std::string out = sync();
  EXPECT_EQ(out.rfind("velk rules: hot-swapped to v1\nvelk rules: applied download-1.velk but could not persist: ", 0), 0u)
      << out;
  EXPECT_EQ(rule_count(), 2u);
  // The pack stayed in incoming after the failed move while v1 was already live, so the next run
  // meets its own version again and refuses it.
  EXPECT_EQ(sync(), "velk rules: rejected download-1.velk: rollback rejected: offered v1, current v1\n");
}

TEST_F(RulePackTest, UpdateUrlIsTrimmedAndHeldToTheDefinitionHostRule) {
  sync();
  // The scheme is matched in lower case only. The blank value is trimmed to an empty one, which is
  // refused with a message, unlike an unset variable, which is passed over in silence.
  for (const char* refused : {"HTTPS://x", "http://x", "https://a b", "https://", "   ", "https://\nx"}) {
    env_.set("VELK_UPDATE_URL", refused);
    EXPECT_EQ(sync(), "velk rules: VELK_UPDATE_URL refused by the definition host check\n") << refused;
  }
  EXPECT_TRUE(https_.requests().empty());

  velk::testing::TlsTestServer server;
  server.serve("/rules/latest.velk", text_of(pack_of(3, 2)));
  auto client = platform::testing::host_https_client_trusting(server.ca_pem());
  // Takes the place of the fixture's fake client until the test ends, so a real TLS request is
  // made to the local server.
  ScopedOverride<platform::HttpsClient> real(*client);
  // A space inside an address is refused, so this passes only if the white space around it is
  // trimmed first.
  env_.set("VELK_UPDATE_URL", " \t" + server.url("/rules/latest.velk") + " \n");
  // The download runs before incoming is listed, so a new pack is fetched and installed in a
  // single run.
  EXPECT_EQ(sync(), "velk rules: hot-swapped to v3\n");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(rule_count(), 2u);
  EXPECT_EQ(mode_of(current()), 0600u);
}

// Two runs of the developer tool: the pack installed by the first is live
// in the second, and an older one is refused there.
TEST_F(RulePackTest, ANewProcessKeepsTheInstalledPack) {
  const fs::path bin = tmp_.path() / "bin" / "velk-rules-sync";
  // The tool is placed beside the fixture's yara-rules folder. The fake identity exists in this
  // process only, so the child has to find its rules from where it really is.
  fs::copy_file(VELK_RULES_SYNC_TOOL, bin);
  fs::permissions(bin, fs::perms::owner_all);
  offer("download-100.velk", pack_of(7, 3));
  auto run = [&](const std::string& tag) {
    velk::testing::ChildStart start;
    start.program = bin;
    // Drops inherited settings first, so a developer's own store or update address cannot reach
    // the child; the needed ones are then set to the temporary folders.
    start.env = velk::testing::environment_without({"VELK_", "LOCALAPPDATA=", "HOME="});
    start.env.push_back("VELK_STATE_DIR=" + state().string());
    start.env.push_back("VELK_RESIDENT_RUNTIME=" + (tmp_.path() / "runtime").string());
    start.env.push_back("VELK_SCAN_EXT_DIR=" + (tmp_.path() / "scan-ext").string());
    start.env.push_back("HOME=" + tmp_.path().string());
    start.out = tmp_.path() / (tag + ".out");
    start.err = tmp_.path() / (tag + ".err");
    const pid_t pid = velk::testing::start_child(start);
    EXPECT_EQ(velk::testing::wait_child(pid, std::chrono::seconds(60)), 0);
    return std::pair{testing::read_file(start.out), testing::read_file(start.err)};
  };
  auto [out1, err1] = run("first");
  EXPECT_EQ(err1, "velk rules: hot-swapped to v7\n");
  EXPECT_NE(out1.find("\"ruleCount\":3"), std::string::npos) << out1;
  offer("download-200.velk", pack_of(6, 1));
  auto [out2, err2] = run("second");
  EXPECT_EQ(err2, "velk rules: rejected download-200.velk: rollback rejected: offered v6, current v7\n");
  // Three rules again, from v7 on disk: the folder's own rule would give 1, and so would the
  // refused v6 pack.
  EXPECT_NE(out2.find("\"ruleCount\":3"), std::string::npos) << out2;
}

}  // namespace
}  // namespace velk
