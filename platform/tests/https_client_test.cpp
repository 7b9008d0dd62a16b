/*
 * Runs the HTTPS client against a local TLS server whose certificate authority it is given, then
 * does the same for a scripted fake reached through the global accessor. Tests set up the server's
 * answers first and then send a request with a body limit and a timeout. A result that is not ok
 * means that no acceptable answer came; an HTTP error status is still an ok result.
 */
#include <gtest/gtest.h>

#include "fake_https_client.h"
#include "https_client_testing.h"
#include "velk/platform/https_client.h"
#include "velk/testing/tls_test_server.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
using velk::testing::TlsTestServer;

// The defaults, 1 MiB and 20 s, are generous enough not to matter where a test is about something
// else.
HttpsGet request(std::string url, std::uint64_t limit = 1 << 20, std::chrono::milliseconds timeout = 20s) {
  HttpsGet g;
  g.url = std::move(url);
  g.body_limit = limit;
  g.timeout = timeout;
  return g;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  TlsTestServer server_;
  // Must stay below server_: members are initialised in order, and this one needs the server's
  // certificate.
  std::unique_ptr<HttpsClient> client_ = testing::host_https_client_trusting(server_.ca_pem());
};

TEST_F(HttpsClientTest, FetchesABodyAndFollowsHttpsRedirects) {
  server_.serve("/pack", "VELKRUL1 body");
  server_.redirect("/moved", server_.url("/pack"));
  for (const char* path : {"/pack", "/moved"}) {
    auto a = client_->get(request(server_.url(path)));
    ASSERT_TRUE(a.ok()) << path << ": " << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "VELKRUL1 body");
    EXPECT_FALSE(a->over_limit);
  }
  server_.serve("/missing-is-404", "");
  auto a = client_->get(request(server_.url("/nothing-here")));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->status, 404);
}

TEST_F(HttpsClientTest, BodyStopsOneBytePastTheLimit) {
  server_.serve("/exact", std::string(1000, 'a'));
  server_.serve("/big", std::string(4 << 20, 'b'));
  auto exact = client_->get(request(server_.url("/exact"), 1000));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->over_limit);
  auto big = client_->get(request(server_.url("/big"), 1000));
  ASSERT_TRUE(big.ok()) << big.error();
  // One byte more than allowed shows that the body goes on, while the rest of the 4 MiB is not
  // kept.
  EXPECT_EQ(big->body.size(), 1001u);
  EXPECT_TRUE(big->over_limit);
}

TEST_F(HttpsClientTest, RefusesPlainAddressesRedirectsAndUnknownCertificates) {
  EXPECT_FALSE(client_->get(request("http://127.0.0.1:" + std::to_string(server_.port()) + "/pack")).ok());
  EXPECT_FALSE(client_->get(request("HTTPS://127.0.0.1/pack")).ok());
  // The first address names this server's own port, so a count of 0 shows the refusal came before
  // a request was sent.
  EXPECT_EQ(server_.requests(), 0);
  // The first hop is proper HTTPS, so the failure comes from the target of the redirect.
  server_.redirect("/to-plain", "http://127.0.0.1:" + std::to_string(server_.port()) + "/pack");
  EXPECT_FALSE(client_->get(request(server_.url("/to-plain"))).ok());
  // The system store alone does not know the test CA.
  server_.serve("/pack", "x");
  auto untrusted = https_client().get(request(server_.url("/pack")));
  ASSERT_FALSE(untrusted.ok());
  // A certificate of a trusted CA for another host name.
  TlsTestServer elsewhere("DNS:elsewhere.test");
  elsewhere.serve("/pack", "x");
  // This client accepts the other server's CA, which leaves the host name as the reason to fail.
  auto other = testing::host_https_client_trusting(elsewhere.ca_pem());
  EXPECT_FALSE(other->get(request(elsewhere.url("/pack"))).ok());
}

TEST_F(HttpsClientTest, TheTimeOutCoversTheWholeRequest) {
  server_.serve_slowly("/slow", "late", 3s);
  const auto start = std::chrono::steady_clock::now();
  auto a = client_->get(request(server_.url("/slow"), 100, 300ms));
  EXPECT_FALSE(a.ok());
  // The bound lies below the server's 3 s delay, so passing it means the client gave up before the
  // answer, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(FakeHttpsClient, AnswersItsScriptAndRecordsRequests) {
  testing::FakeHttpsClient fake;
  fake.answer("https://x/a", "abcdef");
  fake.fail("https://x/b", "connection refused");
  ScopedOverride<HttpsClient> use(fake);
  auto a = https_client().get(request("https://x/a", 3));
  ASSERT_TRUE(a.ok());
  // The fake cuts like the real client: limit 3 plus one byte.
  EXPECT_EQ(a->body, "abcd");
  EXPECT_TRUE(a->over_limit);
  auto b = https_client().get(request("https://x/b"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "connection refused");
  EXPECT_FALSE(https_client().get(request("http://x/a")).ok());
  // The refused plain address is recorded as well.
  ASSERT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.requests()[0].url, "https://x/a");
}

}  // namespace
}  // namespace velk::platform
