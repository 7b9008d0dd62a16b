// Loopback listeners on Windows: a Winsock TCP socket bound to 127.0.0.1 on
// a port the system picks, made non-blocking (FIONBIO) and not inherited by
// child processes. Accepted connections are closed at once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <string>

#include "velk/platform/loopback_listener.h"
#include "win_text.h"
#include "winsock_start.h"

namespace velk::platform {
namespace {

constexpr int kBacklog = 128;

std::string socket_error_text(int code) { return win::os_error_text(static_cast<DWORD>(code)); }

// Owns the socket from construction on: close() or the destructor gives it back, and port_ stays
// readable after that.
class WinListener final : public LoopbackListener {
 public:
  WinListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  ~WinListener() override { close(); }

  std::uint16_t port() const override { return port_; }

  // Takes at most one connection per call, so draining the queue means calling until nothing is
  // waiting.
  AcceptOutcome accept_one() override {
    AcceptOutcome out;
    // After close() this reports the "not a socket" text without calling Winsock.
    if (s_ == INVALID_SOCKET) {
      out.kind = AcceptOutcome::Kind::Failed;
      out.error = socket_error_text(WSAENOTSOCK);
      return out;
    }
    sockaddr_storage peer{};
    int len = sizeof(peer);
    const SOCKET conn = ::accept(s_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (conn == INVALID_SOCKET) {
      // The error code is read before anything else can overwrite it.
      const int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK) return out;  // NothingWaiting
      out.kind = AcceptOutcome::Kind::Failed;
      out.error = socket_error_text(code);
      return out;
    }
    ::closesocket(conn);
    out.kind = AcceptOutcome::Kind::Accepted;
    // accept has already filled in the peer address, so it is still usable after the connection is
    // closed. Ports arrive in network order: bytes 1F 90 become 8080.
    if (peer.ss_family == AF_INET) {
      out.family = PeerFamily::IPv4;
      out.peer_port = ::ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      out.family = PeerFamily::IPv6;
      out.peer_port = ::ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    return out;
  }

  void close() override {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    // Resetting the handle makes a second close() harmless, such as the destructor's after an
    // explicit one.
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
  std::uint16_t port_;
};

class WinListeners final : public LoopbackListeners {
 public:
  Result<std::unique_ptr<LoopbackListener>> open() override {
    std::string startup_error;
    // Winsock must be started before the first socket call.
    if (!win::winsock_ready(startup_error)) return err(startup_error);
    // The flag bars inheritance at creation, leaving no moment in which a new child process could
    // pick up the handle.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return err(socket_error_text(::WSAGetLastError()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, kBacklog) != 0) {
      return fail(s);
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail(s);
    // Port 0 let the system choose, so the real port has to be asked for after bind.
    sockaddr_in bound{};
    int len = sizeof(bound);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(s);
    return std::unique_ptr<LoopbackListener>(std::make_unique<WinListener>(s, ::ntohs(bound.sin_port)));
  }

 private:
  static Result<std::unique_ptr<LoopbackListener>> fail(SOCKET s) {
    // The code is saved first because closesocket can replace the last error.
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    return err(socket_error_text(code));
  }
};

}  // namespace

template <>
LoopbackListeners& host_instance<LoopbackListeners>() {
  static WinListeners instance;
  return instance;
}

}  // namespace velk::platform
