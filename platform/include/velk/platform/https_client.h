// One HTTPS GET: the whole request bounded by one time-out, the body by a
// byte limit.
//
// Only https addresses are fetched, and a redirect is followed only to
// another https address. The peer's certificate and its host name are always
// verified against the system's certificate store.
// Windows: WinHTTP. This machine: libcurl (OpenSSL).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

struct HttpsGet {
  std::string url;
  // The whole request: connecting, the TLS handshake, redirects and the body.
  std::chrono::milliseconds timeout{120000};
  // The most body bytes the caller takes. A larger body is cut short: the
  // answer then holds body_limit + 1 bytes and `over_limit` is set, so that
  // an oversized body is known without reading it all.
  std::uint64_t body_limit = 0;
};

struct HttpsAnswer {
  long status = 0;  // the HTTP status of the last response
  std::string body;
  bool over_limit = false;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // The error text says what failed (the address, the connection, the
  // certificate, the time-out).
  virtual Result<HttpsAnswer> get(const HttpsGet& request) = 0;
};

inline HttpsClient& https_client() { return current<HttpsClient>(); }

// True for an address the clients fetch: "https://" in lower case at the
// start. The clients refuse any other without a connection.
bool is_https_address(std::string_view url);

}  // namespace velk::platform
