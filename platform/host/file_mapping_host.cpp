// Whole files read into private memory: nothing of the file stays mapped, so
// another process that truncates it cannot fault this one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "velk/platform/file_mapping.h"

namespace velk::platform {
namespace {

// Owns the bytes, so the span from bytes() is valid only as long as this object lives.
class PrivateCopy final : public MappedFile {
 public:
  explicit PrivateCopy(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Closes the descriptor on each return from map_read_only and cannot be copied, so it is closed
// just once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class HostFileMapping final : public FileMapping {
 public:
  // Reads the length seen by fstat and no more: bytes added to the file afterwards are left out,
  // and a file that reports size 0 gives an empty result.
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::filesystem::path& path) const override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return err(std::strerror(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return err(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return err(std::strerror(EISDIR));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A negative size, once cast to unsigned, is also above this limit.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
      return err(std::string(kMapLengthOverflow));
    std::vector<std::uint8_t> bytes;
    try {
      // Running out of memory is answered as an ordinary error instead of an exception.
      bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return err(std::strerror(ENOMEM));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Each turn goes on at offset done, so a short read of 4 out of 10 bytes is followed by one
      // for the other 6.
      const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(std::strerror(errno));
      }
      // The end came before the expected length; without this return the loop would never finish.
      if (n == 0) return err(std::string("file shrank while it was read"));
      done += static_cast<std::size_t>(n);
    }
    return std::unique_ptr<MappedFile>(new PrivateCopy(std::move(bytes)));
  }
};

}  // namespace

template <>
FileMapping& host_instance<FileMapping>() {
  static HostFileMapping instance;
  return instance;
}

}  // namespace velk::platform
