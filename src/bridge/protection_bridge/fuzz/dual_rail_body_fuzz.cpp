// Fuzz entry for the dual rail's image-body length: any bytes, taken as a
// whole file and as a prefix of a larger one, give a length within the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bridge/protection_bridge/advisory_rails.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velk::bin::Bytes bytes(data, size);
  const std::uint64_t whole = velk::bridge::dual_rail_image_body(velk::bin::FileBytes::of(bytes));
  if (whole > size) std::abort();
  // The same bytes as the prefix of a file twice as long, whose rest reads as zeros.
  const velk::bin::FileBytes longer{bytes, std::uint64_t{size} * 2, [](std::uint64_t, std::span<std::uint8_t> out) {
                                      for (auto& b : out) b = 0;
                                      return true;
                                    }};
  if (velk::bridge::dual_rail_image_body(longer) > std::uint64_t{size} * 2) std::abort();
  return 0;
}
