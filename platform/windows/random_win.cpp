// The system's preferred random generator (BCryptGenRandom).
#include "win_text.h"

#include <bcrypt.h>

#include <algorithm>

#include "velk/platform/random.h"

namespace velk::platform {
namespace {

class WinRandom final : public Random {
 public:
  // An empty span succeeds without a system call; after a false return, the bytes of earlier
  // chunks have already been written.
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // The call takes a 32-bit length, so 2.5 GiB is filled as 1 GiB, 1 GiB and 0.5 GiB.
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return false;
      }
      done += chunk;
    }
    return true;
  }
};

}  // namespace

template <>
Random& host_instance<Random>() {
  static WinRandom instance;
  return instance;
}

}  // namespace velk::platform
