// A small HTTPS server on 127.0.0.1 for tests of HTTPS clients: a test CA and
// a server certificate for "localhost" and 127.0.0.1 are made when it starts
// (OpenSSL), and each path answers a fixed raw HTTP response. Connections
// are served one at a time on a thread of its own. This machine's build only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velk::testing {

class TlsTestServer {
 public:
  // `names`: the certificate's subject alternative names.
  explicit TlsTestServer(const std::string& names = "DNS:localhost,IP:127.0.0.1");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // The test CA's certificate, PEM: the one trust anchor a client needs.
  const std::string& ca_pem() const;

  // A 200 answer with `body`.
  void serve(const std::string& path, std::string body);
  // A 302 answer pointing at `location`.
  void redirect(const std::string& path, const std::string& location);
  // Waits `delay` before it answers `body`.
  void serve_slowly(const std::string& path, std::string body, std::chrono::milliseconds delay);
  // How many requests have been read so far.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
