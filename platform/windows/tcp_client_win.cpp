// One TCP exchange on Windows: Winsock. The connect is made non-blocking and
// waited for with select; the socket then goes back to blocking, and before
// every send and every recv its send or receive time-out is set to what is
// left of the exchange's one time-out, so the whole exchange ends in time.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/platform/tcp_client.h"
#include "win_text.h"
#include "winsock_start.h"

namespace velk::platform {
namespace {

using win::winsock_ready;

using Clock = std::chrono::steady_clock;

std::string socket_error_text(int code) { return win::os_error_text(static_cast<DWORD>(code)); }

// Owns one socket and closes it on every return path. It accepts INVALID_SOCKET, so the result of
// socket() can be wrapped first and checked afterwards.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Rounds down to whole milliseconds, so 0.9 ms left already counts as 0. Callers must stop at 0
// and not pass it on, because a socket time-out of 0 means wait without limit.
DWORD left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(left);
}

// Winsock takes this time-out as a DWORD of milliseconds, not as a timeval.
bool set_timeout(SOCKET s, int option, DWORD ms) {
  return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

// Makes the socket non-blocking and connects it to `addr` by `deadline`:
// empty on success, else the failure text.
std::string connect_by(SOCKET s, const sockaddr* addr, int addr_len, Clock::time_point deadline) {
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error_text(::WSAGetLastError());
  if (::connect(s, addr, addr_len) == 0) return {};
  const int code = ::WSAGetLastError();
  // "Would block" is the normal answer of a non-blocking connect that is still under way; other
  // codes are final.
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return socket_error_text(code);
  for (;;) {
    const DWORD ms = left_ms(deadline);
    if (ms == 0) return std::string(kTcpConnectTimedOut);
    // select overwrites the sets with its result, so they are filled anew on each pass.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Winsock reports a failed connect in the exception set, not the writable one; without it a
    // refused connection would look like a time-out.
    FD_SET(s, &failed);
    // 1500 ms becomes 1 second and 500000 microseconds.
    timeval tv{.tv_sec = static_cast<long>(ms / 1000), .tv_usec = static_cast<long>((ms % 1000) * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return socket_error_text(::WSAGetLastError());
    if (n == 0) continue;  // the loop re-checks the deadline
    break;
  }
  // select only says that the attempt has ended; SO_ERROR holds its outcome, 0 for connected.
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
    return socket_error_text(::WSAGetLastError());
  if (so_error != 0) return socket_error_text(so_error);
  return {};
}

// A copy of one address, large enough for IPv4 or IPv6, with the length actually in use. The
// lookup passes no service, so the port is still 0 and reach fills it in.
struct Resolved {
  sockaddr_storage addr{};
  int len = 0;
};

// Shared by the waiting caller and the lookup thread, with the result fields guarded by mu. The
// shared pointer on each side keeps it alive until the later of the two is finished.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = WSAETIMEDOUT;
  std::vector<Resolved> found;
};

// getaddrinfo on a thread of its own; its answer is abandoned at the
// deadline. Empty `error` on success.
std::vector<Resolved> lookup_by(const std::string& host, Clock::time_point deadline, std::string& error) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    // The thread may outlive this call, so it holds its own copies of the pointer and the host
    // name and refers to no local of the caller.
    std::thread([pending, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      std::vector<Resolved> out;
      if (rc == 0) {
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
          if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
          Resolved r;
          std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
          r.len = static_cast<int>(a->ai_addrlen);
          out.push_back(r);
        }
        ::freeaddrinfo(list);
      }
      // Taken only after the lookup is over: held during getaddrinfo, it would keep the caller
      // from returning at its deadline.
      std::lock_guard g(pending->mu);
      pending->code = rc;
      pending->found = std::move(out);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    return {};
  }
  std::unique_lock lock(pending->mu);
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    error = "name lookup timed out";
    return {};
  }
  if (pending->code != 0) {
    error = socket_error_text(pending->code);
    return {};
  }
  if (pending->found.empty()) error = "no address";
  return std::move(pending->found);
}

// Numeric form only, so no reverse name lookup can add a delay; empty when the conversion fails.
std::string numeric_text(const Resolved& a) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

class WinTcpClient final : public TcpClient {
 public:
  // Tries the addresses in the order found until one connects. A failed lookup is an error, but a
  // host that can't be connected to is a normal result with connected left unset. Lookup and
  // attempts share one deadline: with 3000 ms, a lookup of 500 ms leaves 2500 ms for all addresses
  // together.
  Result<TcpReach> reach(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) override {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    std::string startup_error;
    if (!winsock_ready(startup_error)) return err(startup_error);
    std::string lookup_error;
    std::vector<Resolved> found = lookup_by(host, deadline, lookup_error);
    if (!lookup_error.empty()) return err(std::string(kTcpNotResolved) + ": " + lookup_error);
    TcpReach reach;
    for (Resolved& a : found) {
      if (a.addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
      } else if (a.addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
      } else {
        continue;
      }
      // Set before the attempt, so after a failure the result names the last address tried.
      reach.address = numeric_text(a);
      Socket s(::socket(a.addr.ss_family, SOCK_STREAM, IPPROTO_TCP));
      if (s.get() == INVALID_SOCKET) continue;
      if (connect_by(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len, deadline).empty()) {
        reach.connected = true;
        break;
      }
      if (left_ms(deadline) == 0) break;
    }
    // Counted from before the lookup, so it includes name resolution as well as failed attempts.
    reach.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return reach;
  }

  // Takes a numeric address and does no lookup. The reply ends when the peer closes its side; a
  // peer that answers but keeps the connection open leads to the receive time-out, and the bytes
  // gathered so far are dropped.
  Result<TcpAnswer> exchange(const TcpExchange& r) override {
    const auto deadline = Clock::now() + r.timeout;
    std::string startup_error;
    if (!winsock_ready(startup_error)) return err(startup_error);

    sockaddr_storage addr{};
    int addr_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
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

    Socket s(::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (s.get() == INVALID_SOCKET) return err(socket_error_text(::WSAGetLastError()));

    if (std::string failed = connect_by(s.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len, deadline);
        !failed.empty()) {
      return err(std::move(failed));
    }
    // The send and receive time-outs act on blocking calls; left non-blocking, recv would fail at
    // once whenever no data is waiting.
    u_long blocking = 0;
    if (::ioctlsocket(s.get(), FIONBIO, &blocking) != 0) return err(socket_error_text(::WSAGetLastError()));

    std::size_t sent = 0;
    while (sent < r.request.size()) {
      const DWORD ms = left_ms(deadline);
      if (ms == 0) return err(std::string(kTcpSendTimedOut));
      if (!set_timeout(s.get(), SO_SNDTIMEO, ms)) return err(socket_error_text(::WSAGetLastError()));
      // Pieces of at most 1 MiB keep the length within an int and let the deadline be checked in
      // between.
      const std::size_t chunk = std::min<std::size_t>(r.request.size() - sent, 1 << 20);
      const int n = ::send(s.get(), r.request.data() + sent, static_cast<int>(chunk), 0);
      if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAETIMEDOUT) return err(std::string(kTcpSendTimedOut));
        return err(socket_error_text(code));
      }
      // send may take fewer bytes than offered, so the next piece starts after what was accepted.
      sent += static_cast<std::size_t>(n);
    }

    TcpAnswer answer;
    char buf[16384];
    for (;;) {
      const DWORD ms = left_ms(deadline);
      if (ms == 0) return err(std::string(kTcpReceiveTimedOut));
      if (!set_timeout(s.get(), SO_RCVTIMEO, ms)) return err(socket_error_text(::WSAGetLastError()));
      const int n = ::recv(s.get(), buf, sizeof buf, 0);
      if (n == 0) return answer;
      if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        // An interrupted call is repeated with a freshly computed time-out, so it gains no extra
        // time.
        if (code == WSAEINTR) continue;
        if (code == WSAETIMEDOUT) return err(std::string(kTcpReceiveTimedOut));
        return err(socket_error_text(code));
      }
      answer.bytes.append(buf, static_cast<std::size_t>(n));
      // Checked after appending, and the excess is kept: with a limit of 1000, a first read of
      // 4096 bytes returns all 4096 with over_limit set. Exactly 1000 bytes is still within the
      // limit, and 0 means no limit.
      if (r.reply_limit != 0 && answer.bytes.size() > r.reply_limit) {
        answer.over_limit = true;
        return answer;
      }
    }
  }
};

}  // namespace

template <>
TcpClient& host_instance<TcpClient>() {
  static WinTcpClient instance;
  return instance;
}

}  // namespace velk::platform
