// Sealed payloads, the sealing key, owner-only access and the atomic write.
#include <sodium.h>

#include <thread>

#include "fake_data_protection.h"
#include "fake_file_security.h"
#include "fault_injector.h"
#include "removal_fixtures.h"
#include "velk/platform/data_protection.h"
#include "velk/platform/facility.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/testing/child_process.h"
#include "velk/testing/samples.h"

namespace velk::removal::test {
namespace {

using platform::FileOp;
using platform::ScopedOverride;
using platform::testing::FaultInjector;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

using SealTest = RemovalTest;

// Exercises sealing from the outside: most tests write small files into the fixture's temporary
// folder, seal them, and compare the bytes on disk, the error texts and the entries left in the
// folder with what is expected. Payload tests depend on the key that quarantine_key() makes in the
// current state folder, so the key tests steer it by changing VELK_REMOVAL_STATE. Failures and
// races come from fakes and a fault injector installed through ScopedOverride for one scope, and
// one race uses real child processes. The later tests cover the atomic write, owner-only access
// and the naming rules. The helper here makes recognisable keys by counting up from a first byte,
// so 100 gives 100 to 131.
std::vector<std::uint8_t> key_bytes(std::uint8_t first, std::size_t n = 32) {
  std::vector<std::uint8_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// The 49 bytes are the fixed cost of sealing: 9 of magic, 24 of nonce and 16 of tag, with no
// ciphertext between them for an empty file.
TEST_F(SealTest, EmptyFileSealsTo49BytesInPlaceAndOpensEmpty) {
  const fs::path f = dir_ / "empty.bin";
  ASSERT_TRUE(write_file(f, ""));
  ASSERT_TRUE(seal_payload_file(f));
  const std::string sealed = read_file(f);
  ASSERT_EQ(sealed.size(), 49u);
  EXPECT_EQ(sealed.substr(0, 9), "VELKQENC2");
  EXPECT_TRUE(is_sealed_payload(f));
  EXPECT_EQ(mode_of(f), 0600u);
  // The binding is worked out from the file's path, so it must be taken from the path at which the
  // file was sealed.
  auto plain = open_sealed_bytes(span_of(sealed), item_seal_binding(f));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->empty());

  // Sealing again changes nothing; the same content sealed twice differs.
  ASSERT_TRUE(seal_payload_file(f));
  // An unchanged file shows that sealing is idempotent: a second pass neither wraps the payload
  // again nor picks a new nonce.
  EXPECT_EQ(read_file(f), sealed);
  const fs::path g = dir_ / "empty2.bin";
  ASSERT_TRUE(write_file(g, ""));
  ASSERT_TRUE(seal_payload_file(g));
  EXPECT_NE(read_file(g), sealed);
  // Nothing is left beside them but the two files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);  // + state, local
}

// Sealing a missing path or a folder counts as success with nothing to do, so callers need not
// check first. It must not create the missing file either.
TEST_F(SealTest, MissingPathsAndFoldersAreLeftAlone) {
  EXPECT_TRUE(seal_payload_file(dir_ / "missing"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(seal_payload_file(dir_ / "folder"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_FALSE(is_sealed_payload(dir_ / "folder"));
  EXPECT_FALSE(is_sealed_payload(dir_ / "missing"));
  // These eight bytes stop one short of the nine-byte magic, so the check has to cope with a file
  // shorter than what it compares.
  ASSERT_TRUE(write_file(dir_ / "short", "VELKQENC"));
  EXPECT_FALSE(is_sealed_payload(dir_ / "short"));
}

// Sealed in pieces, the file is exactly what libsodium's one-shot
// XChaCha20-Poly1305 makes of the whole content with the same nonce and the
// binding as associated data.
TEST_F(SealTest, LargeFilesAreSealedInPiecesByteForByteAsTheOneShotCipher) {
  // 5 MiB and 17 bytes is 5242897, which is not a multiple of the cipher's 64-byte block. The end
  // of the content therefore falls inside a block, where piecewise encryption could drift from the
  // one-shot result.
  const std::string content = velk::testing::noise((5u << 20) + 17, 7);
  const fs::path f = dir_ / "big.bin";
  ASSERT_TRUE(write_file(f, content));
  ASSERT_TRUE(seal_payload_file(f));
  const std::string sealed = read_file(f);
  ASSERT_EQ(sealed.size(), content.size() + 49);
  auto key = quarantine_key();
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> expected(content.size());
  std::uint8_t tag[16];
  // sodium_init() returns 0 the first time and 1 when the library is already initialised, so both
  // count as success and only a negative value is a failure.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string binding = item_seal_binding(f);
  // The associated data is the parent folder's name and the file name, not the full path. A
  // different string here would give a different tag.
  EXPECT_EQ(binding, dir_.path().filename().string() + "/big.bin");
  // The nonce is read back from bytes 9 to 32 of the sealed file, because the expected output can
  // only match when key, nonce and binding are all the same. The detached form returns the tag
  // separately, which lets ciphertext and tag be compared on their own.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      expected.data(), tag, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
      reinterpret_cast<const std::uint8_t*>(binding.data()), binding.size(), nullptr,
      reinterpret_cast<const std::uint8_t*>(sealed.data() + 9), key->bytes.data());
  // Ciphertext starts at 33, after magic and nonce. The cast matters where char is signed: a byte
  // such as 0x80 would otherwise compare as -128 against 128.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sealed.begin() + 33, [](std::uint8_t a, char b) {
    return a == static_cast<std::uint8_t>(b);
  }));
  EXPECT_EQ(sealed.substr(sealed.size() - 16), std::string(reinterpret_cast<const char*>(tag), 16));

  // Opened back into a file, piece by piece.
  const fs::path out = dir_ / "big.out";
  // No binding is passed in, so it comes from where the source lies. The output path must still be
  // free, since NewOnly does not replace a file.
  ASSERT_TRUE(open_sealed_file(f, out, Placement::NewOnly));
  EXPECT_EQ(read_file(out), content);
  EXPECT_EQ(mode_of(out), 0600u);
}

// Flips one bit in each part of the layout and expects refusal both in memory and into a file. A
// damaged magic gives a different message from damage found by the tag check.
TEST_F(SealTest, OneChangedByteAnywhereRefusesTheWholeFile) {
  const fs::path f = dir_ / "p.bin";
  ASSERT_TRUE(write_file(f, "the user's own bytes, a little more than one block of sixty-four bytes long"));
  ASSERT_TRUE(seal_payload_file(f));
  const std::string sealed = read_file(f);
  struct Case {
    std::size_t at;
    const char* message;
  };
  // The nonce covers offsets 9 to 32, so both its ends are tried. Ciphertext starts at 33, and the
  // 75-byte text gives a sealed size of 124, which puts the last tag byte at 123.
  const Case cases[] = {{0, "quarantine payload is not sealed"},   // magic
                        {9, "could not open quarantine payload"},  // nonce
                        {32, "could not open quarantine payload"},
                        {40, "could not open quarantine payload"},  // ciphertext
                        {sealed.size() - 1, "could not open quarantine payload"}};  // tag
  for (const Case& c : cases) {
    // Each case starts from the intact payload, so exactly one byte differs. XOR with 1 is sure to
    // change it: the first byte turns from V into W.
    std::string bad = sealed;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x01);
    auto opened = open_sealed_bytes(span_of(bad), item_seal_binding(f));
    ASSERT_FALSE(opened) << c.at;
    EXPECT_EQ(opened.error(), c.message) << c.at;
    // Opened into a file where it was sealed: the target never appears and
    // no temporary stays.
    const fs::path target = dir_ / "target.bin";
    // The damaged bytes go back to the path where the payload was sealed, so the binding still
    // matches and the changed byte is the only reason to refuse.
    ASSERT_TRUE(write_file(f, bad));
    WriteStatus to_file = open_sealed_file(f, target, Placement::NewOnly);
    ASSERT_FALSE(to_file) << c.at;
    EXPECT_EQ(to_file.error().message, c.message);
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);  // p, state, local

  // One byte below the 49-byte minimum is rejected as not sealed, even though the magic is right.
  std::string short_one = sealed.substr(0, 48);
  EXPECT_EQ(open_sealed_bytes(span_of(short_one), item_seal_binding(f)).error(), "quarantine payload is not sealed");
  // 33 bytes of header and a 16-byte tag make exactly 49, so this passes the length check and
  // fails only because the tag does not belong to it.
  std::string wrong_tag = sealed.substr(0, 33) + std::string(16, '\0');
  EXPECT_EQ(open_sealed_bytes(span_of(wrong_tag), item_seal_binding(f)).error(), "could not open quarantine payload");
}

// A payload is bound to the folder of its item (a set's id) and its path
// below it (the quarantined name first): moved to another set or name it no
// longer opens, and a changed magic does not unbind it. One sealed before
// binding ("VELKQENC1") opens wherever it lies.
TEST_F(SealTest, APayloadOpensOnlyWhereItWasSealedAndOldPayloadsOpenAnywhere) {
  // A binding is the anchor folder's own name followed by the path below it. What lies above the
  // anchor is left out, so /q does not appear, and a trailing slash or a "." component makes no
  // difference.
  EXPECT_EQ(seal_binding("/q/set-a", "/q/set-a/000_d/sub/f"), "set-a/000_d/sub/f");
  EXPECT_EQ(seal_binding("/q/set-a/", "/q/set-a/./000_x"), "set-a/000_x");
  EXPECT_EQ(item_seal_binding("/q/set-a/000_x"), "set-a/000_x");

  const fs::path a = dir_ / "set-a", b = dir_ / "set-b";
  fs::create_directories(a / "000_d" / "sub");
  fs::create_directories(a / "001_e");
  fs::create_directories(b);
  ASSERT_TRUE(write_file(a / "000_x", "same size 1"));
  ASSERT_TRUE(write_file(a / "000_d" / "sub" / "f", "nested one"));
  ASSERT_TRUE(write_file(a / "001_e" / "f", "nested two"));
  // Sealing from the set folder makes that folder the anchor for every depth, so the nested file
  // is bound as set-a/000_d/sub/f and not to its nearest parent.
  ASSERT_TRUE(seal_quarantine_tree(a));
  const std::string x = read_file(a / "000_x");
  EXPECT_EQ(x.substr(0, 9), "VELKQENC2");
  auto key = quarantine_key();
  ASSERT_TRUE(key);
  // This overload takes the key and the binding as arguments, so other places can be tried without
  // moving a file.
  EXPECT_TRUE(open_sealed_bytes(span_of(x), *key, "set-a/000_x"));
  // Another set, another name and no binding at all each change the associated data, so the tag
  // check fails with the same message as for damaged bytes.
  for (const char* elsewhere : {"set-b/000_x", "set-a/001_x", ""}) {
    EXPECT_EQ(open_sealed_bytes(span_of(x), *key, elsewhere).error(), "could not open quarantine payload") << elsewhere;
  }
  std::string unbound_magic = x;
  // Turns VELKQENC2 into VELKQENC1, the form opened without a binding. The tag was computed with
  // one, so relabelling the payload does not help.
  unbound_magic[8] = '1';
  EXPECT_EQ(open_sealed_bytes(span_of(unbound_magic), *key).error(), "could not open quarantine payload");

  // As files: in another set, under another name, or a nested file moved
  // into another item.
  ASSERT_TRUE(write_file(b / "000_x", x));
  ASSERT_TRUE(write_file(a / "002_x", x));
  const fs::path out = dir_ / "out";
  // The bytes are intact and the key is right in both places; only the path differs from the one
  // in the tag.
  for (const fs::path& moved : {b / "000_x", a / "002_x"}) {
    EXPECT_EQ(open_sealed_file(moved, out, Placement::NewOnly).error().message, "could not open quarantine payload");
    EXPECT_FALSE(open_scan_copy(moved));
    EXPECT_FALSE(fs::exists(out));
    // The unverified plaintext of the failed scan copy is gone with it.
    for (const auto& e : fs::directory_iterator(moved.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".scan-")) << e.path();
    }
  }
  // Both nested files belong to the same set, so the swap below tests the part of the binding
  // after the set's name.
  const std::string one = read_file(a / "000_d" / "sub" / "f"), two = read_file(a / "001_e" / "f");
  ASSERT_TRUE(write_file(a / "001_e" / "f", one));
  EXPECT_FALSE(open_sealed_tree(a / "001_e"));
  // A nested file needs the set folder as its anchor. Its direct parent would give 001_e/f, while
  // it was sealed as set-a/001_e/f.
  EXPECT_FALSE(open_scan_copy(a / "001_e" / "f", a));
  // Writing the original bytes back makes the same path open again, which shows that the refusal
  // came from the foreign payload and not from the location.
  ASSERT_TRUE(write_file(a / "001_e" / "f", two));
  auto copy = open_scan_copy(a / "001_e" / "f", a);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(read_file(copy->path()), "nested two");
  // Opening a tree replaces the sealed files in place, so a plain read now returns the user's
  // content.
  ASSERT_TRUE(open_sealed_tree(a / "000_d"));
  EXPECT_EQ(read_file(a / "000_d" / "sub" / "f"), "nested one");
  // This works with NewOnly because the refused attempts above left nothing at the output path.
  ASSERT_TRUE(open_sealed_file(a / "000_x", out, Placement::NewOnly));
  EXPECT_EQ(read_file(out), "same size 1");

  // Sealed before binding: it opens in any set and under any name.
  auto old = seal_bytes(span_of("sealed long ago"), *key);
  ASSERT_TRUE(old);
  const std::string old_bytes(old->begin(), old->end());
  EXPECT_EQ(old_bytes.substr(0, 9), "VELKQENC1");
  fs::create_directories(b / "003_d");
  // The places differ in set, name and depth. A scan copy leaves its source sealed, so the later
  // steps can still open these files where they lie.
  for (const fs::path& anywhere : {b / "001_old", a / "004_old", b / "003_d" / "f"}) {
    ASSERT_TRUE(write_file(anywhere, old_bytes));
    auto scan = open_scan_copy(anywhere);
    ASSERT_TRUE(scan) << anywhere;
    EXPECT_EQ(read_file(scan->path()), "sealed long ago");
  }
  ASSERT_TRUE(open_sealed_tree(b / "003_d"));
  EXPECT_EQ(read_file(b / "003_d" / "f"), "sealed long ago");
  EXPECT_EQ(plain_content(a / "004_old"), "sealed long ago");
}

// The limit itself is already too large: a plaintext of exactly kSealPlainLimit bytes is refused
// and the file stays unsealed.
TEST_F(SealTest, PlaintextsAtTheCipherLimitAreRefused) {
  const fs::path f = dir_ / "huge.bin";
  ASSERT_TRUE(write_file(f, ""));
  std::error_code ec;
  fs::resize_file(f, kSealPlainLimit, ec);  // sparse
  if (ec) GTEST_SKIP() << "no sparse file of that size here: " << ec.message();
  const Status st = seal_payload_file(f);
  // The file is shrunk before the assertions, because a failing ASSERT leaves the test at once and
  // would leave the huge file behind until cleanup.
  fs::resize_file(f, 0, ec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "could not seal quarantine payload");
  EXPECT_FALSE(is_sealed_payload(f));
}

// Checks what is stored on disk, and that the key follows the state folder: switching folders
// gives another key, and switching back gives the first one again with its file untouched.
TEST_F(SealTest, TheKeyFileHoldsADataProtectionBlobNeverTheKey) {
  auto key = quarantine_key();
  ASSERT_TRUE(key) << key.error();
  const fs::path key_file = state() / "quarantine.key.dpapi";
  const std::string blob = read_file(key_file);
  EXPECT_EQ(blob.substr(0, 8), "VELKDPB1");  // this machine's data-protection blob
  // Looks for the raw 32 key bytes anywhere in the stored blob; npos means they do not occur
  // there.
  EXPECT_EQ(blob.find(std::string(key->bytes.begin(), key->bytes.end())), std::string::npos);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(state()), 0700u);
  // Unprotecting the blob directly, without quarantine_key(), shows that the file really holds the
  // key in use and not some other valid blob.
  auto protected_key = platform::data_protection().unprotect(span_of(blob), {});
  ASSERT_TRUE(protected_key.ok());
  EXPECT_TRUE(std::equal(key->bytes.begin(), key->bytes.end(), protected_key.bytes.begin()));

  // Another state folder has a key of its own; the first one is kept.
  env_.set("VELK_REMOVAL_STATE", "  " + (dir_ / "other").string() + " ");
  auto other = quarantine_key();
  ASSERT_TRUE(other);
  EXPECT_NE(other->bytes, key->bytes);
  EXPECT_TRUE(fs::exists(dir_ / "other" / "quarantine.key.dpapi"));
  env_.set("VELK_REMOVAL_STATE", state().string());
  // A key remembered without regard to its folder would return the other folder's key here.
  EXPECT_EQ(quarantine_key()->bytes, key->bytes);
  EXPECT_EQ(read_file(key_file), blob);
}

TEST_F(SealTest, KeyFilesThatDoNotUnprotectToThirtyTwoBytesAreRefusedAndKept) {
  platform::testing::FakeDataProtection dp;
  // Declared after the fake, so it is destroyed first and the override ends while the fake still
  // exists. The same order matters for the other overrides.
  ScopedOverride<platform::DataProtection> use(dp);
  struct Case {
    std::vector<std::uint8_t> blob;
    const char* message;
  };
  // 31 and 33 lie just either side of the required 32 bytes, so both unprotect properly and fail
  // on length. The third entry is not a blob the fake made, so unprotecting itself fails.
  const Case cases[] = {
      {platform::testing::FakeDataProtection::blob_of(key_bytes(1, 31)), "DPAPI quarantine key is the wrong length"},
      {platform::testing::FakeDataProtection::blob_of(key_bytes(1, 33)), "DPAPI quarantine key is the wrong length"},
      {{'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'}, "DPAPI unprotect failed: CryptUnprotectData failed"}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder, s0 to s2, so no earlier result can answer for it. The
    // variable is set first because removal_state_root() below depends on it.
    env_.set("VELK_REMOVAL_STATE", (dir_ / ("s" + std::to_string(n++))).string());
    const fs::path key_file = removal_state_root() / "quarantine.key.dpapi";
    fs::create_directories(removal_state_root());
    ASSERT_TRUE(write_file(key_file, c.blob));
    auto key = quarantine_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.message);
    // The unusable file must survive byte for byte. Replacing it with a new key would make
    // payloads sealed under the old key impossible to open.
    EXPECT_EQ(velk::testing::read_file_bytes(key_file), c.blob);
    // Not cached: the next call reads the file again.
    EXPECT_FALSE(quarantine_key());
  }
  // With no key file in this folder, quarantine_key() has to create one, which moves the test from
  // the unprotect path to the protect path.
  env_.set("VELK_REMOVAL_STATE", (dir_ / "fresh").string());
  dp.fail_protect("CryptProtectData failed");
  EXPECT_EQ(quarantine_key().error(), "DPAPI protect failed: CryptProtectData failed");
  // A failed protect must leave no key file, since a later call would read it as the real key.
  EXPECT_FALSE(fs::exists(dir_ / "fresh" / "quarantine.key.dpapi"));
  dp.fail_protect("");
  // The failure is not remembered: the same folder gets its key as soon as protecting works again.
  auto made = quarantine_key();
  ASSERT_TRUE(made);
  std::vector<std::uint8_t> raw(made->bytes.begin(), made->bytes.end());
  EXPECT_EQ(velk::testing::read_file_bytes(dir_ / "fresh" / "quarantine.key.dpapi"),
            platform::testing::FakeDataProtection::blob_of(raw));
}

// Another process publishes its key between this one's look for a key and
// its own publication: this one takes that key instead of replacing it.
TEST_F(SealTest, AKeyPublishedMeanwhileWinsAndIsUsed) {
  platform::testing::FakeDataProtection dp;
  ScopedOverride<platform::DataProtection> use(dp);
  const std::vector<std::uint8_t> theirs = key_bytes(100);
  const fs::path key_file = state() / "quarantine.key.dpapi";
  FaultInjector faults;
  // The hook runs just before the first rename, after this process has found no key and made its
  // own. That is the gap in which a second process could publish.
  faults.before_nth(FileOp::Rename, 1, [&] { write_file(key_file, platform::testing::FakeDataProtection::blob_of(theirs)); });
  ScopedOverride<platform::FileOpFaults> use_faults(faults);
  auto key = quarantine_key();
  ASSERT_TRUE(key) << key.error();
  // The returned key must be the published one. Payloads sealed with the losing key could not be
  // opened by anyone who reads the key from disk.
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), key->bytes.begin()));
  EXPECT_EQ(velk::testing::read_file_bytes(key_file), platform::testing::FakeDataProtection::blob_of(theirs));
  EXPECT_EQ(std::distance(fs::directory_iterator(state()), fs::directory_iterator()), 1);  // no temporary left
}

// Runs the same race with real processes: six children with three files each, so 18 payloads that
// one key must open.
TEST_F(SealTest, ProcessesRacingForTheFirstKeyShareOneKey) {
  constexpr int kChildren = 6;
  const fs::path go = dir_ / "go";
  std::vector<pid_t> children;
  std::vector<fs::path> files;
  for (int i = 0; i < kChildren; ++i) {
    // The first argument of each child is the go file, which is written only after all six have
    // been started; the files to seal follow it.
    std::vector<std::string> args{go.string()};
    for (int j = 0; j < 3; ++j) {
      files.push_back(dir_ / ("f" + std::to_string(i) + "-" + std::to_string(j)));
      ASSERT_TRUE(write_file(files.back(), "payload " + files.back().filename().string()));
      args.push_back(files.back().string());
    }
    velk::testing::ChildStart start;
    start.program = VELK_REMOVAL_TEST_CHILD;
    start.args = args;
    start.env = velk::testing::environment_without({});
    children.push_back(velk::testing::start_child(start));
    ASSERT_GT(children.back(), 0);
  }
  ASSERT_TRUE(write_file(go, ""));
  for (pid_t child : children) EXPECT_EQ(velk::testing::wait_child(child, std::chrono::seconds(60)), 0);
  // One key file, and this process (loading it) opens every payload.
  for (const fs::path& f : files) {
    // Checked separately because plain_content returns an unsealed file as it is, so a payload
    // that was not sealed would pass the comparison below.
    ASSERT_TRUE(is_sealed_payload(f)) << f;
    EXPECT_EQ(plain_content(f), "payload " + f.filename().string());
  }
  // A single entry means that the processes which lost the race left neither a second key nor a
  // temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(state()), fs::directory_iterator()), 1);
}

// Follows one write from begin to commit. The temporary lies beside the target, carries the
// target's name and the process id, and is listed as in flight until the write ends.
TEST_F(SealTest, AtomicWriteNamesItsTemporaryAndKeepsItInFlight) {
  const fs::path target = dir_ / "target.bin";
  auto w = AtomicWrite::begin(target);
  ASSERT_TRUE(w);
  const std::string name = w->temp_path().filename().string();
  EXPECT_TRUE(name.starts_with(".target.bin.seal-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_TRUE(is_seal_temp_name(name));
  EXPECT_TRUE(in_flight_paths().contains(w->temp_path()));
  ASSERT_TRUE(w->write(span_of("abc")));
  // The path is copied before the commit so that the checks afterwards do not depend on the state
  // of the finished write object.
  const fs::path temp = w->temp_path();
  ASSERT_TRUE(w->commit(Placement::Replace));
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));
  { auto dropped = AtomicWrite::begin(target); }
  EXPECT_FALSE(in_flight_paths().contains(temp));
  // Only the target is left, so the write dropped without a commit has removed its temporary. No
  // state folder is counted, because nothing here needed a key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // A write that may not replace leaves an existing file alone.
  WriteStatus taken = write_file_atomically(target, span_of("xyz"), Placement::NewOnly);
  ASSERT_FALSE(taken);
  // A taken target has a kind of its own, so a caller can tell it from an I/O failure without
  // reading the message.
  EXPECT_EQ(taken.error().kind, WriteFailure::Kind::TargetTaken);
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// Each step of the atomic write failing: only a failure after the rename
// leaves the new content in place, and it says so.
TEST_F(SealTest, AtomicWriteTellsContentInPlaceApartFromOtherFailures) {
  struct Case {
    FileOp op;
    int n;
    WriteFailure::Kind kind;
    const char* content_after;
  };
  // The number picks which call of that operation fails. A second sync or mode change comes after
  // the rename, so by then the target already holds the new content and the caller must not assume
  // the old one is still there.
  const Case cases[] = {
      {FileOp::Write, 1, WriteFailure::Kind::Failed, "old"},
      {FileOp::Sync, 1, WriteFailure::Kind::Failed, "old"},          // the temporary's flush
      {FileOp::Sync, 2, WriteFailure::Kind::ContentInPlace, "new"},  // the folder's flush after the rename
      {FileOp::ModeChange, 1, WriteFailure::Kind::Failed, "old"},  // the temporary's restriction
      {FileOp::Rename, 1, WriteFailure::Kind::Failed, "old"},
      {FileOp::ModeChange, 2, WriteFailure::Kind::ContentInPlace, "new"},  // the target's restriction
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / "t";
    // Rewritten for every case, because the ContentInPlace rows leave "new" behind. The injector
    // is also new each time, so its counts start again.
    ASSERT_TRUE(write_file(target, "old"));
    FaultInjector faults;
    faults.fail_nth(c.op, c.n);
    ScopedOverride<platform::FileOpFaults> use(faults);
    // Without a placement argument the write replaces an existing target.
    WriteStatus st = write_file_atomically(target, span_of("new"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind) << static_cast<int>(c.op) << "/" << c.n;
    EXPECT_EQ(st.error().content_in_place(), c.kind == WriteFailure::Kind::ContentInPlace);
    EXPECT_EQ(read_file(target), c.content_after);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "temporary left";
    if (c.op == FileOp::ModeChange && c.kind == WriteFailure::Kind::ContentInPlace) {
      EXPECT_TRUE(st.error().message.starts_with("could not restrict " + target.string() + " to the owner (")) << st.error().message;
    }
  }
}

// Covers both ways of restricting access: mode bits first, then an access list through a fake of
// the Windows interface.
TEST_F(SealTest, OwnerOnlyAccessInEitherForm) {
  const fs::path f = dir_ / "f", d = dir_ / "d";
  ASSERT_TRUE(write_file(f, "x"));
  fs::create_directory(d);
  // Wider modes are set explicitly, so the checks below see a real change and not a mode the files
  // already had.
  fs::permissions(f, fs::perms(0644));
  fs::permissions(d, fs::perms(0755));
  ASSERT_TRUE(restrict_to_owner(f));
  ASSERT_TRUE(restrict_to_owner(d));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(mode_of(d), 0700u);
  // The two functions differ only on a missing path here: this one accepts it, while the plain
  // form reports an error that names the path.
  EXPECT_TRUE(restrict_to_owner_if_present(dir_ / "missing"));
  EXPECT_TRUE(restrict_to_owner(dir_ / "missing").error().starts_with("could not restrict " + (dir_ / "missing").string() +
                                                                      " to the owner ("));

  platform::testing::FakeFileSecurity windows;
  ScopedOverride<platform::FileSecurity> use(windows);
  ASSERT_TRUE(restrict_to_owner(f));
  ASSERT_EQ(windows.applied().size(), 1u);
  // In this descriptor P blocks inherited entries, OICI passes the entry on to files and folders
  // below, and FA grants full access to OW, the owner-rights identity. It is the only entry.
  EXPECT_EQ(windows.applied()[0].sddl, "D:P(A;OICI;FA;;;OW)");
  EXPECT_TRUE(windows.applied()[0].protect);
  windows.fail("SetNamedSecurityInfoW 5");
  EXPECT_EQ(restrict_to_owner(f).error(), "could not restrict " + f.string() + " to the owner (SetNamedSecurityInfoW 5)");
}

TEST(SealNames, SiblingsItemNamesAndTemporaryNamesWithinTheNameLimit) {
  EXPECT_EQ(sibling_path("/a/b", "c"), fs::path("/a/c"));
  // A trailing slash makes the path a folder with an empty file name, so the sibling lands inside
  // it.
  EXPECT_EQ(sibling_path("/a/b/", "c"), fs::path("/a/b/c"));
  EXPECT_EQ(sibling_path("b", "c"), fs::path("c"));
  EXPECT_EQ(item_name("/a/b.txt"), "b.txt");
  // With no file name to take, a fixed word stands in, so the result is not empty.
  EXPECT_EQ(item_name("/a/"), "item");
  // 0xFF cannot occur in UTF-8, so it becomes the three-byte replacement character U+FFFD.
  EXPECT_EQ(item_name("/a/b\xFF"), "b\xEF\xBF\xBD");
  EXPECT_EQ(seal_temp_name("/q/x", 0), ".x.seal-" + std::to_string(::getpid()) + "-0.tmp");
  // 250 bytes fit in a file name on their own, but the dots, the marker, the process id, the
  // 19-digit number and the ending add more than 30, so the name has to be shortened.
  const std::string long_name(250, 'n');
  // The second name is 181 bytes, 59 of them stray lead bytes before one valid pair. If each stray
  // became a three-byte replacement it would grow to 299, so a limit applied only to the original
  // length would not be enough.
  for (const std::string& name : {long_name, std::string(120, 'a') + std::string(60, '\xC3') + "\xA9"}) {
    const std::string temp = seal_temp_name("/q/" + name, 1234567890123456789ull);
    EXPECT_LE(temp.size(), 255u);
    // Shortening must keep the parts that mark the name as a temporary, or the file would no
    // longer be recognised as one. The same holds for scan copies.
    EXPECT_TRUE(is_seal_temp_name(temp)) << temp;
    const std::string scan = scan_copy_name("/q/" + name, 1234567890123456789ull);
    EXPECT_LE(scan.size(), 255u);
    EXPECT_TRUE(is_seal_temp_name(scan)) << scan;
  }
}

}  // namespace
}  // namespace velk::removal::test
