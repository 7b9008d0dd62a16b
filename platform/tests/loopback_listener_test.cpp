// The loopback listener of this machine: a high port on 127.0.0.1, accepts
// without blocking, reports the peer and closes the connection unread, and
// releases the port when closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "velk/platform/loopback_listener.h"

namespace {

using velk::platform::AcceptOutcome;

// A blocking client connection to 127.0.0.1:port; -1 when refused. The
// client's own port goes to `local_port`.
int connect_to(std::uint16_t port, std::uint16_t& local_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  local_port = ntohs(local.sin_port);
  return fd;
}

AcceptOutcome accept_within(velk::platform::LoopbackListener& l, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    AcceptOutcome got = l.accept_one();
    if (got.kind != AcceptOutcome::Kind::NothingWaiting || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(LoopbackListener, AcceptsAndClosesConnectionsWithoutBlocking) {
  auto opened = velk::platform::loopback_listeners().open();
  ASSERT_TRUE(opened) << opened.error();
  auto& listener = **opened;
  const std::uint16_t port = listener.port();
  EXPECT_GT(port, 1023);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(listener.accept_one().kind, AcceptOutcome::Kind::NothingWaiting);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));

  std::uint16_t client_port = 0;
  const int client = connect_to(port, client_port);
  ASSERT_GE(client, 0);
  const AcceptOutcome got = accept_within(listener, std::chrono::seconds(5));
  ASSERT_EQ(got.kind, AcceptOutcome::Kind::Accepted) << got.error;
  EXPECT_EQ(got.family, velk::platform::PeerFamily::IPv4);
  EXPECT_EQ(got.peer_port, client_port);
  // Closed by the listener with nothing written: the client reads the end.
  char byte = 0;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);

  listener.close();
  listener.close();
  EXPECT_EQ(listener.accept_one().kind, AcceptOutcome::Kind::Failed);
  std::uint16_t unused = 0;
  EXPECT_LT(connect_to(port, unused), 0);
}

}  // namespace
