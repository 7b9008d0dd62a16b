/*
 * Checks the piecewise Stream against libsodium's one-shot encryption, which serves as the
 * reference. Generated keys, nonces and messages are sealed in pieces, compared byte for byte with
 * the one-shot result, then opened again. Other tests alter sealed data, misuse a stream, or look
 * at buffer sizes. Sealed data is laid out throughout as the ciphertext followed by a 16-byte tag,
 * and the code that splits it counts on that order.
 */
#include "support/aead_stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace {

using velk::aead::Cipher;
using velk::aead::Stream;
using Bytes = std::vector<std::uint8_t>;

// Repeatable bytes, with the seed keeping key, nonce and message apart. Multiples of 31 alone
// repeat every 256 bytes, so i >> 7 shifts later stretches: with seed 7, b[0] is 7 and b[256] is
// 9. A block processed twice or out of place therefore shows up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
  return b;
}

// libsodium's one-shot answer: ciphertext then the 16-byte tag.
Bytes one_shot(Cipher cipher, const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& msg) {
  Bytes out(msg.size() + 16);
  unsigned long long len = 0;
  if (cipher == Cipher::XChaCha20Poly1305) {
    // The null argument is the secret nonce, which this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, msg.data(), msg.size(), ad.data(), ad.size(),
                                               nullptr, nonce.data(), key.data());
  } else {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, msg.data(), msg.size(), ad.data(), ad.size(), nullptr,
                                              nonce.data(), key.data());
  }
  out.resize(len);
  return out;
}

Bytes stream(Stream::Direction dir, Cipher cipher, const Bytes& key, const Bytes& nonce, const Bytes& ad,
             const Bytes& in, std::size_t piece) {
  // The span has a fixed extent of 32, so the key must hold at least that many bytes.
  auto s = Stream::start(dir, cipher, std::span<const std::uint8_t, 32>(key.data(), 32), nonce, ad);
  EXPECT_TRUE(s.ok());
  Bytes out(in.size());
  // The last piece may be shorter: 1000 bytes in pieces of 7 make 142 full ones and one of 6. An
  // empty input never reaches update(), leaving just the tag.
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    EXPECT_TRUE(s->update(std::span(in).subspan(at, n), std::span(out).subspan(at, n)).ok());
  }
  // The tag is appended to match the layout of one_shot(). In the other direction no tag would be
  // checked here, so the tests open their streams directly.
  if (dir == Stream::Direction::Seal) {
    const auto tag = s->finish_seal();
    out.insert(out.end(), tag.begin(), tag.end());
  }
  return out;
}

TEST(AeadStream, PiecesOfAnySizeGiveLibsodiumsBytesAndOpenBack) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const Bytes key = pattern(32, 7);
  struct Case {
    Cipher cipher;
    std::size_t size;
    std::size_t piece;
    std::size_t ad;
  };
  // ChaCha20 works in 64-byte blocks and Poly1305 in 16-byte ones, so the cases fall on and
  // between those edges. Size 129 in pieces of 63 runs as 63, 63 and 3, splitting blocks across
  // calls, while associated data of 16 or 32 bytes needs no padding and 3, 5 or 17 does.
  const Case cases[] = {
      {Cipher::ChaCha20Poly1305, 0, 1, 0},        {Cipher::ChaCha20Poly1305, 1, 1, 3},
      {Cipher::ChaCha20Poly1305, 64, 64, 0},      {Cipher::ChaCha20Poly1305, 1000, 7, 17},
      {Cipher::ChaCha20Poly1305, 70000, 65536, 0}, {Cipher::ChaCha20Poly1305, 4099, 100, 16},
      {Cipher::XChaCha20Poly1305, 0, 1, 0},       {Cipher::XChaCha20Poly1305, 129, 63, 5},
      {Cipher::XChaCha20Poly1305, 70000, 4096, 0}, {Cipher::XChaCha20Poly1305, 333, 333, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " piece " << c.piece << " ad " << c.ad);
    const Bytes nonce = pattern(velk::aead::nonce_bytes(c.cipher), 3);
    const Bytes ad = pattern(c.ad, 11);
    const Bytes msg = pattern(c.size, 1);
    const Bytes sealed = stream(Stream::Direction::Seal, c.cipher, key, nonce, ad, msg, c.piece);
    ASSERT_EQ(sealed, one_shot(c.cipher, key, nonce, ad, msg));

    // The equality asserted above guarantees at least 16 bytes, so this subtraction stays in
    // range.
    const Bytes ct(sealed.begin(), sealed.end() - 16);
    auto open = Stream::start(Stream::Direction::Open, c.cipher, std::span<const std::uint8_t, 32>(key.data(), 32),
                              nonce, ad);
    ASSERT_TRUE(open.ok());
    Bytes plain(ct.size());
    ASSERT_TRUE(open->update(ct, plain).ok());
    // update() has already written the plaintext by now; only this answer tells whether it may be
    // used.
    EXPECT_TRUE(open->finish_open(std::span<const std::uint8_t, 16>(sealed.data() + ct.size(), 16)));
    EXPECT_EQ(plain, msg);
  }
}

TEST(AeadStream, OpeningRefusesAChangedByteOrTagOrAssociatedData) {
  const Bytes key = pattern(32, 9);
  const Bytes nonce = pattern(12, 4);
  const Bytes msg = pattern(300, 2);
  const Bytes sealed = one_shot(Cipher::ChaCha20Poly1305, key, nonce, {}, msg);
  auto opens = [&](Bytes s, const Bytes& ad) {
    auto open = Stream::start(Stream::Direction::Open, Cipher::ChaCha20Poly1305,
                              std::span<const std::uint8_t, 32>(key.data(), 32), nonce, ad);
    Bytes plain(s.size() - 16);
    // Decryption itself succeeds even on altered bytes, so the verdict has to come from
    // finish_open().
    EXPECT_TRUE(open->update(std::span(s).first(plain.size()), plain).ok());
    return open->finish_open(std::span<const std::uint8_t, 16>(s.data() + plain.size(), 16));
  };
  // The untouched data must open first, or the refusals below would prove nothing.
  EXPECT_TRUE(opens(sealed, {}));
  // The sealed data is 300 + 16 = 316 bytes: 0 and 150 fall in the ciphertext and 315 is the last
  // byte of the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{150}, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(opens(bad, {})) << at;
  }
  EXPECT_FALSE(opens(sealed, Bytes{1}));
}

TEST(AeadStream, RefusesAWrongNonceAndUseAfterFinish) {
  const Bytes key(32, 1);
  // XChaCha20 takes a 24-byte nonce; 12 bytes is the length for the other cipher.
  EXPECT_FALSE(Stream::start(Stream::Direction::Seal, Cipher::XChaCha20Poly1305,
                             std::span<const std::uint8_t, 32>(key.data(), 32), Bytes(12, 0))
                   .ok());
  auto s = Stream::start(Stream::Direction::Seal, Cipher::ChaCha20Poly1305,
                         std::span<const std::uint8_t, 32>(key.data(), 32), Bytes(12, 0));
  ASSERT_TRUE(s.ok());
  (void)s->finish_seal();
  // Both buffers have the same size, so the refusal can only come from the finished stream.
  Bytes b(4), out(4);
  EXPECT_FALSE(s->update(b, out).ok());
  Bytes shorter(3);
  auto t = Stream::start(Stream::Direction::Seal, Cipher::ChaCha20Poly1305,
                         std::span<const std::uint8_t, 32>(key.data(), 32), Bytes(12, 0));
  // The stream is fresh here, and the output is one byte shorter than the input.
  EXPECT_FALSE(t->update(b, shorter).ok());
}

// A read loop ends on a read of nothing, so the buffer is never empty, and it
// never grows past the caller's piece size for a large or unknown stream.
TEST(AeadStream, PieceBufferIsSizedForWhatIsExpected) {
  struct Case {
    std::uint64_t expected;
    std::size_t most;
    std::size_t size;
  };
  // Expected sizes 0 and 100 are raised to 4096, 65536 is taken as it is, and 2^40 is cut to the
  // limit of 2^20. The limit wins over the minimum, as the last case shows: a limit of 16 gives
  // 16.
  for (const Case& c : {Case{0, 1 << 20, 4096}, Case{100, 1 << 20, 4096}, Case{65536, 1 << 20, 65536},
                        Case{std::uint64_t{1} << 40, 1 << 20, 1 << 20}, Case{0, 16, 16}}) {
    velk::aead::PieceBuffer buf(c.expected, c.most);
    EXPECT_EQ(buf.size(), c.size) << c.expected << " / " << c.most;
    EXPECT_EQ(buf.bytes().size(), c.size);
  }
}

}  // namespace
