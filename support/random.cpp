#include "support/random.h"

#include <vector>

#include "velk/base/hex.h"

namespace velk {

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (bytes > 0 && !platform::random().fill(buf)) return err(kRandomSourceFailed);
  return to_hex(buf);
}

}  // namespace velk
