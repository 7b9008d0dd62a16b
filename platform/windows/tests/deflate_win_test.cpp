// The deflate decoder in the Windows build (zlib linked in statically).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velk/platform/deflate.h"

namespace velk::platform {
namespace {

const std::vector<std::uint8_t> kGzipHello = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0x2b,
    0xca, 0xcf, 0x55, 0x48, 0xaf, 0xca, 0x2c, 0x00, 0x00, 0x64, 0xaa, 0x8e, 0xb5, 0x0f, 0x00, 0x00, 0x00};
// Raw deflate has neither header nor trailer, so nothing in the data names its format and the
// caller has to choose it.
const std::vector<std::uint8_t> kRawText = {0x2b, 0x4a, 0x2c, 0x57, 0x48, 0x49, 0x4d, 0xcb, 0x49,
                                            0x2c, 0x49, 0x55, 0x28, 0x49, 0xad, 0x28, 0x01, 0x00};

// Each call makes a new inflater, so no state carries over from one input to the next. One step is
// enough because 256 bytes hold either text, and the text is cut to the bytes produced.
InflateStep once(InflateFormat format, const std::vector<std::uint8_t>& in, std::string& text) {
  auto inflater = deflate_decoder().new_inflater(format);
  std::vector<std::uint8_t> out(256);
  auto step = inflater->inflate(in, out);
  text.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced));
  return step;
}

TEST(DeflateWin, DecodesGzipAndRawAndNamesABadChecksum) {
  std::string text;
  EXPECT_EQ(once(InflateFormat::Gzip, kGzipHello, text).state, InflateState::StreamEnd);
  EXPECT_EQ(text, "hello from gzip");
  EXPECT_EQ(once(InflateFormat::RawDeflate, kRawText, text).state, InflateState::StreamEnd);
  EXPECT_EQ(text, "raw deflate text");

  auto bad = kGzipHello;
  // A gzip stream ends with a four-byte CRC-32 and a four-byte length, so this flips one bit of
  // the checksum. The compressed data stays intact and only the check can fail.
  bad[bad.size() - 8] ^= 1;
  EXPECT_EQ(once(InflateFormat::Gzip, bad, text).state, InflateState::BadCheck);
  EXPECT_EQ(once(InflateFormat::Gzip, kRawText, text).state, InflateState::BadHeader);
}

}  // namespace
}  // namespace velk::platform
