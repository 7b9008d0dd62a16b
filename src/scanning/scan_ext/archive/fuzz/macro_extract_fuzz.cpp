// Fuzz entry: the same bytes examined as a legacy compound document and as a
// macro-enabled Office Open XML document.
#include <cstddef>
#include <cstdint>

#include "fuzz_setup.h"
#include "scanning/scan_ext/archive/macro_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& home = velk::scan_ext::fuzz::home();
  const std::span<const std::uint8_t> bytes(data, size);
  for (const char* name : {"input.doc", "input.docm"}) {
    (void)velk::scan_ext::extract_macros_and_scripts(home.input(name, bytes));
    home.expect_clean();
  }
  return 0;
}
