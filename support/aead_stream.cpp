/*
 * Encrypts or decrypts a message piece by piece with ChaCha20 while Poly1305 runs over the
 * ciphertext. start() sets up the key, nonce and MAC and authenticates the associated data;
 * update() then takes the pieces in message order, and finish_seal() or finish_open() closes the
 * MAC through authenticate_lengths(). The byte count in State links these calls: it selects the
 * key stream block and offset for the next piece, the final padding and the length field.
 * PieceBuffer is independent of Stream and only supplies memory that is wiped at the end.
 */
#include "support/aead_stream.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace velk::aead {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kIetfNonce = crypto_stream_chacha20_ietf_NONCEBYTES;  // 12

// Writes the least significant byte first whatever the host's byte order, as the Poly1305 length
// block requires: 0x0102 becomes 02 01 and six zero bytes.
void store_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

struct Stream::State {
  std::array<std::uint8_t, kKeyBytes> key{};  // the ChaCha20 key (the subkey for XChaCha20)
  std::array<std::uint8_t, kIetfNonce> nonce{};
  crypto_onetimeauth_poly1305_state mac{};
  std::uint64_t associated_len = 0;
  std::uint64_t message_len = 0;  // bytes transformed so far
  bool finished = false;

  // Overwriting the whole object, key and MAC state included, works because no member has a
  // destructor that would still read it.
  ~State() { sodium_memzero(this, sizeof *this); }
};

std::size_t nonce_bytes(Cipher cipher) {
  return cipher == Cipher::XChaCha20Poly1305 ? crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
                                             : crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
}

Stream::Stream(Direction direction) : direction_(direction), state_(new State) {}

Stream::~Stream() { delete state_; }

// The source is left with a null state_, which update() and both finish methods test for and which
// delete accepts.
Stream::Stream(Stream&& other) noexcept : direction_(other.direction_), state_(other.state_) { other.state_ = nullptr; }

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    delete state_;
    direction_ = other.direction_;
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

Result<Stream> Stream::start(Direction direction, Cipher cipher, std::span<const std::uint8_t, kKeyBytes> key,
                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> associated) {
  if (nonce.size() != nonce_bytes(cipher)) return err("nonce has the wrong length");
  if (sodium_init() < 0) return err("libsodium could not start");
  Stream s(direction);
  State& st = *s.state_;
  if (cipher == Cipher::XChaCha20Poly1305) {
    // The subkey from the first 16 nonce bytes; the last 8 follow 4 zero bytes.
    crypto_core_hchacha20(st.key.data(), nonce.data(), key.data(), nullptr);
    std::memcpy(st.nonce.data() + 4, nonce.data() + 16, 8);
  } else {
    std::copy(key.begin(), key.end(), st.key.begin());
    std::copy(nonce.begin(), nonce.end(), st.nonce.begin());
  }
  // Block 0 of the key stream keys Poly1305; the message starts at block 1.
  std::array<std::uint8_t, kBlock> block0{};
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), st.nonce.data(), st.key.data());
  // Poly1305 takes the first 32 of the 64 bytes as its one-time key. The rest of the block is
  // dropped, so no message byte is ever combined with key stream from block 0.
  crypto_onetimeauth_poly1305_init(&st.mac, block0.data());
  sodium_memzero(block0.data(), block0.size());
  crypto_onetimeauth_poly1305_update(&st.mac, associated.data(), associated.size());
  static constexpr std::uint8_t kZeros[16] = {};
  // Pads the associated data with zeros to a multiple of 16: 20 bytes get (16 - 20) & 15 = 12
  // more, and 32 bytes get none.
  crypto_onetimeauth_poly1305_update(&st.mac, kZeros, (0x10 - associated.size()) & 0xf);
  st.associated_len = associated.size();
  return s;
}

Status Stream::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (state_ == nullptr || state_->finished) return err("stream already finished");
  if (out.size() != in.size()) return err("output size differs from input size");
  State& st = *state_;
  // Subtracting from the limit avoids an overflow that adding the sizes could cause. The limit is
  // 2^32 - 1 blocks, so the counter runs from 1 to 2^32 - 1 and never wraps round to block 0.
  if (in.size() > kMaxMessageBytes - st.message_len) return err("message too long for one nonce");
  // The MAC covers ciphertext, so opening must read `in` before the XOR below, which may overwrite
  // it in place. The plaintext stays unverified until finish_open() returns true.
  if (direction_ == Direction::Open) crypto_onetimeauth_poly1305_update(&st.mac, in.data(), in.size());

  std::size_t done = 0;
  // Finish a block a previous piece began.
  if (const std::size_t into = st.message_len % kBlock; into != 0 && !in.empty()) {
    // XORing zeros yields the bare key stream of the block in progress. After 100 bytes, `into` is
    // 36 and the counter is 2, so up to 28 bytes use positions 36 to 63 of that block.
    std::array<std::uint8_t, kBlock> ks{};
    const auto counter = static_cast<std::uint32_t>(1 + st.message_len / kBlock);
    crypto_stream_chacha20_ietf_xor_ic(ks.data(), ks.data(), ks.size(), st.nonce.data(), counter, st.key.data());
    const std::size_t n = std::min(in.size(), kBlock - into);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ ks[into + i]);
    sodium_memzero(ks.data(), ks.size());
    done = n;
  }
  if (done < in.size()) {
    const std::uint64_t at = st.message_len + done;  // a block boundary here
    // The library starts at byte 0 of the given block. With 100 bytes done and a 50-byte piece,
    // the step above took 28, so `at` is 128 and the counter is 3.
    const auto counter = static_cast<std::uint32_t>(1 + at / kBlock);
    crypto_stream_chacha20_ietf_xor_ic(out.data() + done, in.data() + done, in.size() - done, st.nonce.data(), counter,
                                       st.key.data());
  }
  // Sealing authenticates after the XOR, because only now does `out` hold the ciphertext.
  if (direction_ == Direction::Seal) crypto_onetimeauth_poly1305_update(&st.mac, out.data(), out.size());
  st.message_len += in.size();
  return {};
}

void Stream::authenticate_lengths() {
  State& st = *state_;
  static constexpr std::uint8_t kZeros[16] = {};
  crypto_onetimeauth_poly1305_update(&st.mac, kZeros, (0x10 - st.message_len) & 0xf);
  std::uint8_t lengths[16];
  store_le64(lengths, st.associated_len);
  store_le64(lengths + 8, st.message_len);
  crypto_onetimeauth_poly1305_update(&st.mac, lengths, sizeof lengths);
  // From here on update() and both finish methods refuse the stream, since the MAC can be
  // finalised only once.
  st.finished = true;
}

// A moved-from, finished or opening stream yields a tag of zeros, with no error reported.
Tag Stream::finish_seal() {
  Tag tag{};
  if (state_ == nullptr || state_->finished || direction_ != Direction::Seal) return tag;
  authenticate_lengths();
  crypto_onetimeauth_poly1305_final(&state_->mac, tag.data());
  return tag;
}

// Ends the stream whatever the outcome, so a second call returns false even with the right tag.
bool Stream::finish_open(std::span<const std::uint8_t, kTagBytes> tag) {
  if (state_ == nullptr || state_->finished || direction_ != Direction::Open) return false;
  authenticate_lengths();
  Tag computed{};
  crypto_onetimeauth_poly1305_final(&state_->mac, computed.data());
  const bool same = crypto_verify_16(computed.data(), tag.data()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return same;
}

// With `most` at 65536, an expected 100 gives 4096 bytes and an expected 1000000 gives 65536. The
// inner min keeps the lower bound from passing the upper one, which std::clamp requires.
PieceBuffer::PieceBuffer(std::uint64_t expected, std::size_t most)
    : bytes_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, std::min<std::size_t>(4096, most), most))) {}

PieceBuffer::~PieceBuffer() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

}  // namespace velk::aead
