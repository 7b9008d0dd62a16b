/*
 * Checks a client that sends one request over TCP and collects the reply until the peer closes,
 * the time runs out or a size limit is passed. Each test scripts a local server with pieces,
 * delays and an ending, runs one exchange against it and looks at the bytes or the error. An early
 * close and an oversized reply count as answers, while a timeout or a failed connection is an
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "velk/platform/tcp_client.h"
#include "velk/testing/canned_tcp_server.h"

namespace {

using namespace std::chrono_literals;
using velk::platform::TcpExchange;
using velk::testing::CannedPiece;
using velk::testing::CannedScript;
using velk::testing::CannedTcpServer;

// A limit of 0 means no limit: the first test uses it and gets its whole reply with over_limit
// unset.
TcpExchange to(std::uint16_t port, std::string request, std::chrono::milliseconds timeout = 3000ms,
               std::uint64_t limit = 0) {
  return TcpExchange{.address = "127.0.0.1", .port = port, .request = std::move(request), .timeout = timeout,
                     .reply_limit = limit};
}

TEST(TcpClient, SendsTheRequestAndReadsToTheClose) {
  // The reply comes in two parts 50 ms apart, so a client that stopped after its first receive
  // would miss "cd".
  CannedTcpServer server(CannedScript{
      .pieces = {{.bytes = "HTTP/1.1 200 OK\r\n\r\nab", .delay = 0ms}, {.bytes = "cd", .delay = 50ms}},
      .repeat_last = false,
      .close_without_reply = false});
  const std::string request = "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
  const auto answer = velk::platform::tcp_client().exchange(to(server.port(), request));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->bytes, "HTTP/1.1 200 OK\r\n\r\nabcd");
  EXPECT_FALSE(answer->over_limit);
  ASSERT_EQ(server.requests().size(), 1u);
  // The request must arrive byte for byte, body included.
  EXPECT_EQ(server.requests()[0], request);
}

TEST(TcpClient, AnEarlyCloseGivesWhatArrived) {
  CannedTcpServer server(CannedScript{.pieces = {}, .repeat_last = false, .close_without_reply = true});
  const auto answer = velk::platform::tcp_client().exchange(to(server.port(), "x"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->bytes, "");
}

TEST(TcpClient, RefusesNamesAndReportsRefusedConnections) {
  auto named = to(80, "x");
  // Only numeric addresses are accepted; even "localhost" is not resolved.
  named.address = "localhost";
  const auto by_name = velk::platform::tcp_client().exchange(named);
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error(), "no address");

  const auto start = std::chrono::steady_clock::now();
  const auto refused = velk::platform::tcp_client().exchange(to(CannedTcpServer::unused_port(), "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error(), "");
  // A refused connection must be reported at once, not after the 3000 ms timeout has passed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST(TcpClient, OneTimeOutBoundsATricklingPeer) {
  // A byte every 100 ms, without end, would keep resetting a timeout that applied to each receive.
  // Only one deadline for the whole exchange ends this after 600 ms.
  CannedScript trickle{.pieces = {{.bytes = "x", .delay = 100ms}}, .repeat_last = true, .close_without_reply = false};
  CannedTcpServer server(trickle);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = velk::platform::tcp_client().exchange(to(server.port(), "x", 600ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "receive timed out");
  // The bounds are loose on both sides of 600 ms to allow for timer and scheduling differences.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2500ms);
}

TEST(TcpClient, StopsReadingPastTheLimit) {
  CannedScript endless{.pieces = {{.bytes = std::string(65536, 'z'), .delay = 0ms}}, .repeat_last = true,
                       .close_without_reply = false};
  CannedTcpServer server(endless);
  const auto answer = velk::platform::tcp_client().exchange(to(server.port(), "x", 10000ms, 1'000'000));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->over_limit);
  EXPECT_GT(answer->bytes.size(), 1'000'000u);
  // The client may overshoot by at most 65536 bytes before it stops, so an endless peer cannot
  // make the reply grow without bound.
  EXPECT_LE(answer->bytes.size(), 1'000'000u + 65536u);
}

}  // namespace
