// Loopback listeners on this machine: a close-on-exec, non-blocking TCP
// socket bound to 127.0.0.1 on a port the kernel picks. Accepted
// connections are close-on-exec too and closed at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "velk/platform/loopback_listener.h"

namespace velk::platform {
namespace {

// Opens TCP listeners that notice a connection, report the peer's family and port, and drop it
// without exchanging data. open() takes the socket through bind, listen and non-blocking mode,
// then asks the kernel which port it chose; a failing step goes through fail(), which closes the
// socket. After that a HostListener owns the descriptor, and its accept_one() can be polled
// without blocking.
constexpr int kBacklog = 128;

std::string errno_text(int code) { return std::strerror(code); }

class HostListener final : public LoopbackListener {
 public:
  HostListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~HostListener() override { close(); }

  std::uint16_t port() const override { return port_; }

  AcceptOutcome accept_one() override {
    AcceptOutcome out;
    // After close() the descriptor is -1, and the call answers as the kernel would for a bad
    // descriptor.
    if (fd_ < 0) {
      out.kind = AcceptOutcome::Kind::Failed;
      out.error = errno_text(EBADF);
      return out;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int conn = -1;
    do {
      conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    if (conn < 0) {
      // out still has its default kind here, so an empty queue is an ordinary outcome and carries
      // no error text.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;  // NothingWaiting
      out.kind = AcceptOutcome::Kind::Failed;
      out.error = errno_text(errno);
      return out;
    }
    ::close(conn);
    out.kind = AcceptOutcome::Kind::Accepted;
    if (peer.ss_family == AF_INET) {
      out.family = PeerFamily::IPv4;
      out.peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      out.family = PeerFamily::IPv6;
      out.peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    return out;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the listener closed, so that a second close() or the destructor does not close a
    // number the process may have reused.
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_;
};

class HostListeners final : public LoopbackListeners {
 public:
  Result<std::unique_ptr<LoopbackListener>> open() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The || stops at the first failing call, so the errno that fail() reads belongs to that call.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, kBacklog) != 0) {
      return fail(fd);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(fd);
    // Port 0 asked the kernel to choose, so the real number is known from the bound socket alone,
    // in network byte order.
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(fd);
    return std::unique_ptr<LoopbackListener>(std::make_unique<HostListener>(fd, ntohs(bound.sin_port)));
  }

 private:
  static Result<std::unique_ptr<LoopbackListener>> fail(int fd) {
    // Saved before close(), which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return err(errno_text(code));
  }
};

}  // namespace

template <>
LoopbackListeners& host_instance<LoopbackListeners>() {
  static HostListeners instance;
  return instance;
}

}  // namespace velk::platform
