/*
 * Checks the inflating decoder against streams made by zlib itself. compress() packs a text as raw
 * deflate or gzip, decode() feeds the result to a new inflater in pieces of a chosen size, and the
 * tests compare the text and the last state. Damaged streams are made by changing single bytes of
 * a good one, so that each reaches a different check. The last test calls the inflater directly to
 * see what it leaves unread.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "velk/platform/deflate.h"

namespace velk::platform {
namespace {

// The window size also picks the wrapper: -15 gives raw deflate with a 32 KiB window, and 16 + 15
// gives the same window inside a gzip header and trailer.
std::vector<std::uint8_t> compress(const std::string& data, int window_bits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound() gives the worst-case size for these settings, so one call with Z_FINISH can
  // write the whole stream and must answer Z_STREAM_END.
  std::vector<std::uint8_t> out(deflateBound(&s, data.size()) + 64);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct Decoded {
  std::string text;
  InflateState state = InflateState::More;
};

// Feeds the input `piece` bytes at a time with `room` bytes of output room.
Decoded decode(InflateFormat format, const std::vector<std::uint8_t>& in, std::size_t piece, std::size_t room) {
  auto inflater = deflate_decoder().new_inflater(format);
  Decoded d;
  std::vector<std::uint8_t> out(room);
  std::size_t pos = 0;
  // The bound turns an inflater that makes no headway into a failed test instead of an endless
  // loop.
  for (int guard = 0; guard < 1000000; ++guard) {
    // Once the input is used up the length is 0, and the loop goes on with empty input to fetch
    // output that still waits for room.
    const std::size_t len = std::min(piece, in.size() - pos);
    auto step = inflater->inflate(std::span<const std::uint8_t>(in.data() + pos, len), out);
    pos += step.consumed;
    d.text.append(reinterpret_cast<const char*>(out.data()), step.produced);
    d.state = step.state;
    if (step.state != InflateState::More) break;
    // With no input left and no progress made, the stream was cut short; the state stays More and
    // tells the caller so.
    if (step.consumed == 0 && step.produced == 0 && pos == in.size()) break;
  }
  return d;
}

std::string sample() {
  std::string s;
  // The numbers run 0, 919, 838 and so on, and repeat after 1000 lines. The text is 177,800 bytes,
  // far more than the smaller output rooms, so decoding takes many calls.
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return s;
}

TEST(DeflateDecoder, DecodesRawAndGzipInAnyPieces) {
  const std::string text = sample();
  for (auto [format, bits] : {std::pair{InflateFormat::RawDeflate, -15}, std::pair{InflateFormat::Gzip, 16 + 15}}) {
    const auto packed = compress(text, bits);
    // From one byte in and seven out, up to the whole stream with room for the whole text.
    for (auto [piece, room] : {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 8192}, {packed.size(), 1 << 20}}) {
      Decoded d = decode(format, packed, piece, room);
      EXPECT_EQ(d.state, InflateState::StreamEnd);
      EXPECT_EQ(d.text, text);
    }
  }
}

TEST(DeflateDecoder, NamesEachKindOfDamage) {
  const std::string text = sample();
  const auto gz = compress(text, 16 + 15);

  auto bad_magic = gz;
  // A gzip stream starts with 0x1F 0x8B, so this breaks the first byte of the header.
  bad_magic[0] = 0x1E;
  EXPECT_EQ(decode(InflateFormat::Gzip, bad_magic, 4096, 8192).state, InflateState::BadHeader);

  auto bad_crc = gz;
  // The gzip trailer is four bytes of CRC-32 and then four bytes of length; eight from the end is
  // the first CRC byte.
  bad_crc[gz.size() - 8] ^= 0x01;
  EXPECT_EQ(decode(InflateFormat::Gzip, bad_crc, 4096, 8192).state, InflateState::BadCheck);

  auto bad_length = gz;
  // The last byte is the top byte of the stored length, and the CRC before it stays right.
  bad_length[gz.size() - 1] ^= 0x01;
  EXPECT_EQ(decode(InflateFormat::Gzip, bad_length, 4096, 8192).state, InflateState::BadCheck);

  // Block type 3 does not exist.
  const std::vector<std::uint8_t> reserved_block{0x07, 0x00};
  // In 0x07 the lowest bit marks the last block and the next two bits, both set, give type 3.
  EXPECT_EQ(decode(InflateFormat::RawDeflate, reserved_block, 16, 64).state, InflateState::CorruptData);

  // A cut stream is never complete; the caller sees no progress and no end.
  auto raw = compress(text, -15);
  raw.resize(raw.size() / 2);
  EXPECT_EQ(decode(InflateFormat::RawDeflate, raw, 4096, 8192).state, InflateState::More);
}

TEST(DeflateDecoder, LeavesBytesAfterTheStreamAndStaysEnded) {
  auto raw = compress("hello", -15);
  const std::size_t stream_len = raw.size();
  raw.push_back(0xAB);
  raw.push_back(0xCD);
  auto inflater = deflate_decoder().new_inflater(InflateFormat::RawDeflate);
  std::vector<std::uint8_t> out(64);
  auto step = inflater->inflate(raw, out);
  EXPECT_EQ(step.state, InflateState::StreamEnd);
  EXPECT_EQ(step.consumed, stream_len);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced)), "hello");
  // The two added bytes are offered again, but an ended inflater must take none of them, as they
  // belong to the caller.
  auto again = inflater->inflate(std::span<const std::uint8_t>(raw).subspan(stream_len), out);
  EXPECT_EQ(again.state, InflateState::StreamEnd);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(again.produced, 0u);
}

}  // namespace
}  // namespace velk::platform
