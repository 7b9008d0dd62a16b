// A TCP server on 127.0.0.1 (an ephemeral port) that answers every
// connection with one canned script: it reads the request (the header block,
// then as many body bytes as its Content-Length names), records it, then
// sends the script's pieces, each after its delay, and closes. For the tests
// of clients that write their own requests. This machine's build only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

struct CannedPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before the piece is sent
};

struct CannedScript {
  std::vector<CannedPiece> pieces;
  // After the pieces, keep sending `pieces.back()` again (without its delay
  // when zero) until the client goes away or the server stops.
  bool repeat_last = false;
  // Close at once after reading the request, sending nothing.
  bool close_without_reply = false;
};

class CannedTcpServer {
 public:
  explicit CannedTcpServer(CannedScript script);
  ~CannedTcpServer();
  CannedTcpServer(const CannedTcpServer&) = delete;
  CannedTcpServer& operator=(const CannedTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The requests received so far, byte for byte.
  std::vector<std::string> requests() const;
  // How many bytes the server has sent in all.
  std::uint64_t bytes_sent() const { return sent_.load(); }

  // A port on 127.0.0.1 that nothing listens on (bound, then released).
  static std::uint16_t unused_port();

 private:
  void run();
  void serve(int fd);

  CannedScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velk::testing
