// Fuzz entry: the compressed container of the VBA file format, decoded whole
// and fed in two pieces; both must give the same bytes, chunk by chunk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "scanning/scan_ext/archive/macro_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> whole = velk::scan_ext::decompress_ovba(bytes);
  if (size < 2) return 0;
  std::vector<std::uint8_t> pieces;
  velk::scan_ext::OvbaDecoder d;
  const std::size_t cut = 1 + (data[size - 1] % (size - 1));
  auto emit = [&](std::span<const std::uint8_t> c) {
    pieces.insert(pieces.end(), c.begin(), c.end());
    return true;
  };
  d.feed(bytes.subspan(1, cut - 1), emit);
  d.feed(bytes.subspan(cut), emit);
  if (pieces != whole || d.produced() != whole.size()) {
    std::fputs("the container decoded differently in pieces\n", stderr);
    std::abort();
  }
  return 0;
}
