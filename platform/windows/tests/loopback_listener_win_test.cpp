// The loopback listener on Windows (Winsock): a high port on 127.0.0.1,
// accepts without blocking, reports the peer and closes the connection
// unread, and releases the port when closed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "velk/platform/loopback_listener.h"

namespace velk::platform {
namespace {

// A blocking client connection to 127.0.0.1:port (INVALID_SOCKET when
// refused); the client's own port goes to `local_port`.
SOCKET connect_to(std::uint16_t port, std::uint16_t& local_port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  sockaddr_in local{};
  int len = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  local_port = ntohs(local.sin_port);
  return s;
}

TEST(LoopbackListenerWin, AcceptsAndClosesConnectionsWithoutBlocking) {
  auto opened = loopback_listeners().open();  // starts Winsock as well
  ASSERT_TRUE(opened) << opened.error();
  LoopbackListener& listener = **opened;
  const std::uint16_t port = listener.port();
  EXPECT_GT(port, 1023);
  EXPECT_EQ(listener.accept_one().kind, AcceptOutcome::Kind::NothingWaiting);

  std::uint16_t client_port = 0;
  const SOCKET client = connect_to(port, client_port);
  ASSERT_NE(client, INVALID_SOCKET);
  AcceptOutcome got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    got = listener.accept_one();
    if (got.kind != AcceptOutcome::Kind::NothingWaiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(got.kind, AcceptOutcome::Kind::Accepted) << got.error;
  EXPECT_EQ(got.family, PeerFamily::IPv4);
  EXPECT_EQ(got.peer_port, client_port);
  char byte = 0;
  EXPECT_LE(::recv(client, &byte, 1, 0), 0);  // closed with nothing written
  ::closesocket(client);

  listener.close();
  listener.close();
  EXPECT_EQ(listener.accept_one().kind, AcceptOutcome::Kind::Failed);
  std::uint16_t unused = 0;
  EXPECT_EQ(connect_to(port, unused), INVALID_SOCKET);
}

}  // namespace
}  // namespace velk::platform
