// The TCP client on Windows (Winsock) against a listener on 127.0.0.1 in
// this program: the whole answer, a refused connection, a trickling peer cut
// off by the one time-out, an endless answer stopped at the cap, and the
// connect-only probe.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "velk/platform/tcp_client.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

// Winsock must be started before the first socket call. A function-local static in the Listener
// constructor runs this once for the whole program.
struct WinsockOnce {
  WinsockOnce() {
    WSADATA d{};
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
};

// Accepts one connection, reads the request up to its blank line, then
// sends `reply` (again and again when `repeat`, `gap` apart) and closes.
class Listener {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // thread starts last because serve() uses the listening socket at once.
  Listener(std::string reply, bool repeat, std::chrono::milliseconds gap)
      : reply_(std::move(reply)), repeat_(repeat), gap_(gap) {
    static WinsockOnce winsock;
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 4);
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends a repeating send loop and closing the socket lets a waiting accept return. Both
  // must come before the join, which would otherwise wait for the serving thread without end.
  ~Listener() {
    stop_ = true;
    ::closesocket(s_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string request() const { return request_; }

 private:
  void serve() {
    const SOCKET c = ::accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    char buf[4096];
    // The request may arrive in pieces, so the search covers all the text gathered so far. A peer
    // that closes early ends the reading, and the reply is still tried.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // The reply goes out at least once. A repeating listener goes on until a send fails, as it
    // does after the client has closed, or until the destructor sets the flag.
    do {
      if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
      if (::send(c, reply_.data(), static_cast<int>(reply_.size()), 0) == SOCKET_ERROR) break;
    } while (repeat_ && !stop_);
    ::closesocket(c);
  }

  std::string reply_;
  bool repeat_;
  std::chrono::milliseconds gap_;
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// Builds the request shared by the exchange tests. With the default limit of 0, the 24-byte reply
// of the first test must come back whole and not marked over the limit.
TcpExchange to(std::uint16_t port, std::chrono::milliseconds timeout, std::uint64_t limit = 0) {
  return TcpExchange{.address = "127.0.0.1", .port = port, .request = "GET / HTTP/1.1\r\n\r\n",
                     .timeout = timeout, .reply_limit = limit};
}

TEST(WinTcpClient, SendsTheRequestAndReadsToTheClose) {
  Listener l("HTTP/1.1 200 OK\r\n\r\nhello", false, 0ms);
  const auto a = host_instance<TcpClient>().exchange(to(l.port(), 3000ms));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->bytes, "HTTP/1.1 200 OK\r\n\r\nhello");
  EXPECT_FALSE(a->over_limit);
  EXPECT_EQ(l.request(), "GET / HTTP/1.1\r\n\r\n");
}

TEST(WinTcpClient, RefusesNamesAndFailsWithNoListener) {
  // Only the address differs from a usable request, so the error must come from the host name: the
  // client takes numeric addresses and looks nothing up.
  auto named = to(80, 1000ms);
  named.address = "localhost";
  const auto n = host_instance<TcpClient>().exchange(named);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "no address");

  // The port is taken from a listener that is then closed, which gives a number that was just free
  // to bind and now has nobody listening.
  std::uint16_t unused = 0;
  {
    Listener l("", false, 0ms);
    unused = l.port();
    // Wake the accept so the listener can close.
    (void)host_instance<TcpClient>().exchange(to(unused, 1000ms));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto a = host_instance<TcpClient>().exchange(to(unused, 2000ms));
  ASSERT_FALSE(a.ok());
  // The bound is twice the time-out given, leaving room for a slow machine while still catching a
  // connect that ignores its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
}

TEST(WinTcpClient, ConnectProbeReachesAListenerAndTellsARefusal) {
  std::uint16_t port = 0;
  {
    Listener l("", false, 0ms);
    port = l.port();
    const auto r = host_instance<TcpClient>().reach("127.0.0.1", port, 3000ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->connected);
    EXPECT_EQ(r->address, "127.0.0.1");
    EXPECT_GE(r->elapsed_ms, 0.0);
  }
  // A refusal is an answer and not an error: the result is ok with connected false, where
  // exchange() on the same kind of port fails.
  const auto refused = host_instance<TcpClient>().reach("127.0.0.1", port, 2000ms);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(refused->connected);
  EXPECT_EQ(refused->address, "127.0.0.1");
}

TEST(WinTcpClient, OneTimeOutBoundsATricklingPeer) {
  // One byte comes about every 100 ms, so a time-out restarted at each receive would never expire.
  // Only a single 700 ms limit over the whole exchange ends this.
  Listener l("x", true, 100ms);
  const auto start = std::chrono::steady_clock::now();
  const auto a = host_instance<TcpClient>().exchange(to(l.port(), 700ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "receive timed out");
  EXPECT_LT(took, 3000ms);
}

TEST(WinTcpClient, StopsReadingPastTheLimit) {
  // Six replies make 196608 bytes and the seventh brings 229376, past the limit of 200000. The
  // peer never stops by itself, so the client has to, and it keeps what it has read.
  Listener l(std::string(32768, 'z'), true, 0ms);
  const auto a = host_instance<TcpClient>().exchange(to(l.port(), 10000ms, 200'000));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->over_limit);
  EXPECT_GT(a->bytes.size(), 200'000u);
}

}  // namespace
}  // namespace velk::platform
