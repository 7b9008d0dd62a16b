// HTTP spoken by hand to a server on 127.0.0.1, for end-to-end tests that
// play a hostile client: malformed or endless requests, slow or idle
// connections. This machine's build only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

struct HttpReply {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;  // decoded when it came chunked
  // The value of the first header of that name (any case), trimmed; empty when absent.
  std::string header(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port; writes never block for longer than
// they are told, and never raise SIGPIPE.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port);
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes` within `limit`; false when the peer stopped taking
  // them in time, or the connection failed.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // One whole answer within `limit` (its body by Content-Length, chunked, or
  // up to the close); nothing when none came.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the peer has closed the connection, waiting up to `limit` for it;
  // whatever the peer sent first is dropped.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  void close();

 private:
  int fd_ = -1;
  std::string pending_;  // received, not yet returned
};

// "METHOD TARGET HTTP/1.1", "Host: 127.0.0.1:PORT", the given header lines
// (each "Name: value", no line end), an empty line, then `body`.
std::string http_request(std::string_view method, std::string_view target, int port,
                         const std::vector<std::string>& headers, std::string_view body = {});

}  // namespace velk::testing
