// Fuzz entry: the Base64 run detector over the bytes as script text, and the
// UTF-16 transcoder in both byte orders (its output must be valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/byte_source.h"
#include "fuzz_setup.h"
#include "scanning/scan_ext/archive/macro_extract.h"
#include "velk/base/text.h"

namespace {

struct Memory : velk::formats::ByteSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  velk::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& home = velk::scan_ext::fuzz::home();
  const std::span<const std::uint8_t> bytes(data, size);
  (void)velk::scan_ext::scan_base64_runs("input.js", bytes);
  home.expect_clean();
  for (bool big : {false, true}) {
    Memory in;
    in.bytes = bytes;
    std::string out;
    const velk::Status s = velk::scan_ext::transcode_utf16_to_utf8(in, big, [&](std::span<const std::uint8_t> b) {
      out.append(b.begin(), b.end());
      return velk::Status{};
    });
    if (!s.ok() || !velk::is_valid_utf8(out) || out.size() > size / 2 * 3) {
      std::fputs("the transcoder gave bad UTF-8\n", stderr);
      std::abort();
    }
  }
  return 0;
}
