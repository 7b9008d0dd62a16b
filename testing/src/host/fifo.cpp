#include "velk/testing/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace velk::testing {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

namespace {

// Opens the FIFO once for writing and once for reading, without waiting, and
// closes both: a reader blocked in its open or read then sees the end of
// the data, a writer blocked in its open gets its reader.
void free_waiters(const std::filesystem::path& fifo) {
  for (const int flags : {O_WRONLY, O_RDONLY}) {
    const int fd = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

bool returns_without_blocking(const std::function<void()>& body, const std::vector<std::filesystem::path>& fifos,
                              std::chrono::seconds limit) {
  std::future<void> done = std::async(std::launch::async, body);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) free_waiters(fifo);
  }
  done.get();
  return false;
}

}  // namespace velk::testing
