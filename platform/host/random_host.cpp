/*
 * Fills a caller's buffer with kernel random bytes, through one shared instance.
 */
#include <sys/random.h>

#include <cerrno>

#include "velk/platform/random.h"

namespace velk::platform {
namespace {

class HostRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // A call may deliver fewer bytes than asked, so each pass requests only the remainder, past
      // what is done.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The buffer may be partly filled here.
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

template <>
Random& host_instance<Random>() {
  static HostRandom instance;
  return instance;
}

}  // namespace velk::platform
