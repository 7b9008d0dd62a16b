// Fuzz entry: the same bytes scanned as a zip, a 7z, a tar, a gzip and a
// bzip2 file (the first bytes decide the kind when they name one).
#include <cstddef>
#include <cstdint>

#include "fuzz_setup.h"
#include "scanning/scan_ext/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& home = velk::scan_ext::fuzz::home();
  const std::span<const std::uint8_t> bytes(data, size);
  for (const char* name : {"input.zip", "input.7z", "input.tar", "input.gz", "input.bz2"}) {
    (void)velk::scan_ext::scan_archive_members(home.input(name, bytes));
    home.expect_clean();
  }
  return 0;
}
