/*
 * Checks SHA-256, HMAC-SHA-256, the file hashing calls, the constant-time comparison and the hash
 * chain. Published vectors fix the digests first, and the later tests then use sha256_hex as their
 * reference for files and chain links. The file tests cover content around the 1 MiB edge, open
 * descriptors, and paths that are missing or not regular files. The chain test writes four
 * entries, changes copies of them, and checks both where verification stops and why.
 */
#include "support/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <velk/platform/file_ops.h>

#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

using velk::testing::bytes_of;

// The streamed message is 56 bytes long. Padding needs at least 9 more, which makes 65 and spills
// into a second 64-byte block. Feeding it one byte at a time also exercises the buffering between
// updates.
TEST(Sha256, KnownVectorsOneShotAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  for (char c : two_blocks) h.update(std::string_view(&c, 1));
  EXPECT_EQ(to_hex(h.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish() starts afresh.
  h.update(bytes_of("abc"));
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
}

// The keys cover 20 bytes, 4 bytes and 131 bytes, so both sides of the 64-byte block size are
// tested.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.want);
}

// The sizes are empty, one byte below, at and above 1 MiB, and three full chunks plus 7 bytes,
// where a wrong chunk loop would drop or repeat data.
TEST(Sha256File, StreamedHashEqualsBufferHashAcrossTheChunkEdge) {
  velk::testing::TempDir dir;
  constexpr std::size_t kMiB = 1u << 20;
  for (std::size_t size : {std::size_t{0}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 7}) {
    std::string data(size, '\0');
    // The first term repeats after 256 bytes, so on its own it would make all full 1 MiB chunks
    // equal. Adding i / 4099 makes them differ, and a chunk read twice or out of order then
    // changes the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    const auto p = dir / ("f" + std::to_string(size));
    velk::testing::write_file(p, data);
    auto got = sha256_file_hex(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, sha256_hex(data)) << size;
    // An open file hashes from its first byte whatever its position.
    platform::OpenedFile f = platform::open_for_read(p);
    ASSERT_TRUE(f.ok());
    // Moves the descriptor to the middle, so a hash that started at the current position would
    // cover only the second half.
    ASSERT_FALSE(platform::seek_to(f.fd.get(), size / 2));
    auto open_digest = sha256_of_open_file(f.fd.get());
    ASSERT_TRUE(open_digest.ok());
    EXPECT_EQ(to_hex(*open_digest), sha256_hex(data)) << size;
  }
  auto missing = sha256_file_hex(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
  EXPECT_FALSE(sha256_file_hex(dir.path()).ok());  // a folder cannot be read
}

TEST(Sha256File, ErrorCodeFormAndAFifoWithoutAWriter) {
  velk::testing::TempDir dir;
  auto missing = sha256_file_hex_code(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The text form is the path, a colon and the message of the code that the other form returns.
  EXPECT_EQ(sha256_file_hex(dir / "absent").error(), (dir / "absent").string() + ": " + missing.error().message());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = sha256_file_hex_code(dir / "fifo");  // never waits for a writer
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(*fifo, sha256_hex(""));
}

// A FIFO is an error here, while sha256_file_hex_code above hashes it as empty content. A missing
// path keeps its system message instead of being called not a regular file.
TEST(Sha256File, TheRegularFileFormRefusesAnythingElseUnread) {
  velk::testing::TempDir dir;
  velk::testing::write_file(dir / "f", "abc");
  auto got = sha256_regular_file_hex(dir / "f");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, sha256_hex("abc"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"fifo", ""}) {
    const auto p = dir / name;
    EXPECT_EQ(sha256_regular_file_hex(p).error(), p.string() + ": not a regular file") << name;
  }
  EXPECT_EQ(sha256_regular_file_hex(dir / "absent").error(),
            (dir / "absent").string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// The unequal pairs differ in the last byte, in the first byte and in length, so a comparison that
// skips either end or stops at the shorter text fails.
TEST(ConstantTimeEqual, LengthAndEveryByteCount) {
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(constant_time_equal(std::string_view("abcd"), std::string_view("abcd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abcd"), std::string_view("abce")));
  EXPECT_FALSE(constant_time_equal(std::string_view("xbcd"), std::string_view("abcd")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
}

// An entry stores the hash before it, its payload and its own hash. Verification compares the
// stored previous hash with the chain's head and recomputes the entry's hash, which gives two
// distinct failures.
TEST(HashChain, VerifyCatchesEditedRemovedAndReorderedEntries) {
  // The link is SHA-256 over previous + LF + line.
  EXPECT_EQ(chain_hash_hex("genesis", "x"), sha256_hex("genesis\nx"));

  struct Entry {
    std::string prev, payload, hash;
  };
  HashChain writer("genesis");
  std::vector<Entry> entries;
  for (const char* p : {"one", "two", "three", "four"}) {
    // The head is taken before append, because append moves it on to the new entry's hash.
    Entry e{writer.head(), p, ""};
    e.hash = writer.append(p);
    entries.push_back(e);
  }
  // Starts a new chain for each list and returns the index of the first bad entry with the reason,
  // or the number of entries and Ok.
  auto verify = [](const std::vector<Entry>& es) -> std::pair<std::size_t, HashChain::Check> {
    HashChain v("genesis");
    for (std::size_t i = 0; i < es.size(); ++i) {
      const auto c = v.verify_next(es[i].prev, es[i].payload, es[i].hash);
      if (c != HashChain::Check::Ok) return {i, c};
    }
    return {es.size(), HashChain::Check::Ok};
  };
  EXPECT_EQ(verify(entries), std::make_pair(std::size_t{4}, HashChain::Check::Ok));

  auto edited = entries;
  edited[2].payload = "thr3e";
  // The link of entry 2 still matches the head, so only its recomputed hash gives the edit away.
  EXPECT_EQ(verify(edited), std::make_pair(std::size_t{2}, HashChain::Check::WrongHash));

  auto removed = entries;
  removed.erase(removed.begin() + 1);
  // After the removal "three" stands at index 1. It names the hash of "two" as its predecessor,
  // but the head is still the hash of "one".
  EXPECT_EQ(verify(removed), std::make_pair(std::size_t{1}, HashChain::Check::BrokenLink));

  auto swapped = entries;
  std::swap(swapped[0], swapped[1]);
  // "two" now comes first and names the hash of "one", while a new chain's head is still
  // "genesis".
  EXPECT_EQ(verify(swapped), std::make_pair(std::size_t{0}, HashChain::Check::BrokenLink));

  // Another start value is another chain.
  HashChain other("start");
  EXPECT_EQ(other.verify_next(entries[0].prev, entries[0].payload, entries[0].hash), HashChain::Check::BrokenLink);
}

}  // namespace
}  // namespace velk
