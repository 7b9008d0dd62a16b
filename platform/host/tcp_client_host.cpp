// One TCP exchange on this machine: a non-blocking, close-on-exec socket;
// every wait (connect, each write, each read) is a poll bounded by what is
// left of the exchange's one time-out. Writes never raise SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "timed_lookup.h"
#include "velk/platform/tcp_client.h"

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::strerror(code); }

// Owns one descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice. A negative descriptor is accepted, so a caller can
// wrap the result of ::socket directly and test fd() afterwards.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until `deadline`, at least 0.
int left_ms(Clock::time_point deadline) {
  // The cast drops fractions, so 0.6 ms left counts as 0 and the time is up.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // poll takes an int, so a longer wait is cut to the largest one; wait_for then loops for the
  // rest.
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for `events` on the socket; 1 ready, 0 out of time, -1 error (errno set).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = left_ms(deadline);
    // Once the time is up the socket is not polled at all, even if it has become ready meanwhile.
    if (ms == 0) return 0;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, ms);
    // A signal cut the wait short; the next round works out the remaining time afresh, so
    // interruptions cannot stretch the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) continue;  // the loop re-checks the deadline
    // Error and hang-up events end the wait as ready too, since revents is not looked at. The
    // caller's next socket call brings out the actual error.
    return 1;
  }
}

// Connects the socket to `addr` by `deadline`: empty on success, else the
// failure text.
std::string connect_by(int fd, const sockaddr* addr, socklen_t addr_len, Clock::time_point deadline) {
  if (::connect(fd, addr, addr_len) == 0) return {};
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // the outcome below instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return errno_text(errno);
  const int w = wait_for(fd, POLLOUT, deadline);
  if (w == 0) return std::string(kTcpConnectTimedOut);
  if (w < 0) return errno_text(errno);
  // Writable only means that the attempt has finished. SO_ERROR tells how: 0 for connected,
  // otherwise a code such as ECONNREFUSED.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno_text(errno);
  if (so_error != 0) return errno_text(so_error);
  return {};
}

class HostTcpClient final : public TcpClient {
 public:
  // Tries the resolved addresses in order until one connects. Only a failed lookup is an error;
  // when no address accepts, the result comes back with connected left unset. The lookup and all
  // attempts share one deadline: with 1000 ms allowed and 300 ms spent on the lookup, 700 ms
  // remain for connecting.
  Result<TcpReach> reach(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) override {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto elapsed = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    auto found = host::timed_lookup(host, AF_UNSPEC, timeout);
    if (!found) return err(std::string(kTcpNotResolved) + ": " + found.error());
    TcpReach reach;
    for (host::ResolvedAddress& a : *found) {
      if (a.addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
      } else if (a.addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
      } else {
        continue;
      }
      // Set before the attempt, so after a failure the result still names the last address tried.
      reach.address = host::address_text(a);
      Socket s(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (s.fd() < 0) continue;
      if (connect_by(s.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len, deadline).empty()) {
        reach.connected = true;
        break;
      }
      // A refusal leaves time for the next address, but an address that never replies uses up all
      // that is left and ends the search.
      if (left_ms(deadline) == 0) break;
    }
    reach.elapsed_ms = elapsed();
    return reach;
  }

  Result<TcpAnswer> exchange(const TcpExchange& r) override {
    const auto deadline = Clock::now() + r.timeout;

    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // Only literal addresses are accepted here; a host name fails both parses and is never looked
    // up. v4 and v6 view the same storage, and the form that parses decides family, port and
    // length.
    if (::inet_pton(AF_INET, r.address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(r.port);
      addr_len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, r.address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(r.port);
      addr_len = sizeof(sockaddr_in6);
    } else {
      return err(std::string(kTcpNoAddress));
    }

    Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return err(errno_text(errno));

    if (std::string failed = connect_by(s.fd(), reinterpret_cast<const sockaddr*>(&addr), addr_len, deadline);
        !failed.empty()) {
      return err(std::move(failed));
    }

    std::size_t sent = 0;
    while (sent < r.request.size()) {
      // send may take only part of the request, so the offset moves on by what was taken: of 100
      // bytes with 60 accepted, the next call starts at byte 60.
      const ssize_t n = ::send(s.fd(), r.request.data() + sent, r.request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int w = wait_for(s.fd(), POLLOUT, deadline);
        if (w == 0) return err(std::string(kTcpSendTimedOut));
        if (w < 0) return err(errno_text(errno));
        continue;
      }
      // A send that returns 0 sets no errno, so EPIPE stands in for it.
      return err(errno_text(n < 0 ? errno : EPIPE));
    }

    TcpAnswer answer;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        answer.bytes.append(buf, static_cast<std::size_t>(n));
        // A limit of 0 means none. The check follows the append, so the bytes returned may exceed
        // the limit by up to one buffer: with a limit of 1000, a first read of 16384 bytes is
        // handed back whole.
        if (r.reply_limit != 0 && answer.bytes.size() > r.reply_limit) {
          answer.over_limit = true;
          return answer;
        }
        // A peer that never stops sending still ends at the deadline.
        if (left_ms(deadline) == 0) return err(std::string(kTcpReceiveTimedOut));
        continue;
      }
      // The peer's close marks the end of the reply. A peer that closes without sending gives an
      // empty answer, not an error.
      if (n == 0) return answer;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int w = wait_for(s.fd(), POLLIN, deadline);
        if (w == 0) return err(std::string(kTcpReceiveTimedOut));
        if (w < 0) return err(errno_text(errno));
        continue;
      }
      return err(errno_text(errno));
    }
  }
};

}  // namespace

template <>
TcpClient& host_instance<TcpClient>() {
  // Built on first use; the language makes that initialisation happen once even when threads race
  // for it.
  static HostTcpClient instance;
  return instance;
}

}  // namespace velk::platform
