#include "velk/testing/link_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <random>

namespace velk::testing {

namespace fs = std::filesystem;

LinkSwapRace::LinkSwapRace(const fs::path& parent, const fs::path& target)
    : path_(parent / "dir"), swap_(parent / "swap") {
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (!ec) fs::create_directory_symlink(target, swap_, ec);
  real_dir_ = ec ? -1 : ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (real_dir_ < 0) {
    std::fprintf(stderr, "LinkSwapRace: cannot set up %s\n", path_.c_str());
    std::abort();
  }
  racer_ = std::thread([this] {
    // Bursts of exchanges with short, uneven rests between them, so that on
    // a loaded machine the callers still meet both the folder and the link
    // (an exchange without rest can leave every caller facing the link).
    std::minstd_rand rest(7);
    while (!stop_.load()) {
      const unsigned burst = 1 + rest() % 4;  // odd and even, so a rest finds either name in place
      for (unsigned i = 0; i < burst && !stop_.load(); ++i) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, swap_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rest() % 200));
    }
  });
}

LinkSwapRace::~LinkSwapRace() {
  stop_.store(true);
  racer_.join();
  ::close(real_dir_);
}

bool LinkSwapRace::put(const std::string& name, std::string_view bytes) const {
  const int fd = ::openat(real_dir_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && whole;
}

}  // namespace velk::testing
