// The HTTPS client on Windows (WinHTTP). Under wine there is no server with
// a certificate the system store trusts, so only the refusals and the
// failure paths are exercised here.
#include <gtest/gtest.h>

#include <chrono>

#include "velk/platform/https_client.h"

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

HttpsGet request(std::string url) {
  HttpsGet g;
  g.url = std::move(url);
  g.body_limit = 1024;
  g.timeout = 5s;
  return g;
}

TEST(WinHttpsClient, RefusesEveryAddressButHttpsWithoutConnecting) {
  for (const char* url : {"http://127.0.0.1/", "HTTPS://127.0.0.1/", "ftp://127.0.0.1/", "https:/x", ""}) {
    auto a = host_instance<HttpsClient>().get(request(url));
    ASSERT_FALSE(a.ok()) << url;
    EXPECT_EQ(a.error(), "only https addresses are fetched") << url;
  }
}

TEST(WinHttpsClient, AClosedPortFailsWithinTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  // Port 9 (discard) on the loopback: nothing listens there.
  auto a = host_instance<HttpsClient>().get(request("https://127.0.0.1:9/pack"));
  EXPECT_FALSE(a.ok());
  if (!a.ok()) {
    EXPECT_FALSE(a.error().empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(WinHttpsClient, ServedBodiesUnderWine) {
  GTEST_SKIP() << "a local TLS server needs a test CA in the system store, which a wine prefix cannot be given "
                  "from the test; the body limit and redirects are tested on the host client";
}

}  // namespace
}  // namespace velk::platform
