/*
 * Plays a fixed script to TCP clients on the loopback address and records what they sent. The
 * constructor opens the listener and starts one thread, which takes connections one after another:
 * it reads a request, stores it under mu_, then sends the scripted pieces with their delays. The
 * destructor sets stop_ and joins that thread before it closes the listener, so the thread never
 * polls a closed descriptor.
 */
#include "velk/testing/canned_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace velk::testing {
namespace {

// Binding to port 0 lets the kernel pick a free port, and getsockname reads the choice back. On
// failure the result is -1 and `port` keeps its old value.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The Content-Length of a header block (any case), 0 when absent.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The 16 characters skipped are the newline and the header name with its colon. Searching with
  // the newline keeps a longer name such as "x-content-length:" from matching.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 16, nullptr, 10));
}

}  // namespace

CannedTcpServer::CannedTcpServer(CannedScript script) : script_(std::move(script)) {
  listener_ = listen_on_loopback(port_);
  if (listener_ < 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

CannedTcpServer::~CannedTcpServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> CannedTcpServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::uint16_t CannedTcpServer::unused_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(port);
  if (fd < 0) std::abort();
  ::close(fd);
  return port;
}

void CannedTcpServer::run() {
  while (!stop_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    // The 50 ms timeout is what lets an idle server notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void CannedTcpServer::serve(int fd) {
  std::string request;
  char buf[4096];
  // The request: header block, then its body; a client that stalls for 2 s
  // is answered with what came.
  for (;;) {
    const auto end = request.find("\r\n\r\n");
    // With the blank line found at 40 and a Content-Length of 5, the request is whole at 40 + 4 +
    // 5 = 49 bytes.
    if (end != std::string::npos && request.size() >= end + 4 + content_length(request.substr(0, end + 2))) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 2000) <= 0 || stop_) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard g(mu_);
    // Stored before the reply goes out, so a client that has its reply will find its request in
    // requests().
    requests_.push_back(request);
  }
  if (script_.close_without_reply) return;

  const auto send_piece = [&](const CannedPiece& piece) {
    const auto until = std::chrono::steady_clock::now() + piece.delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t done = 0;
    while (done < piece.bytes.size()) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would by default
      // end the whole process.
      const ssize_t n = ::send(fd, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  for (const CannedPiece& piece : script_.pieces) {
    if (!send_piece(piece)) return;
  }
  while (script_.repeat_last && !script_.pieces.empty()) {
    if (!send_piece(script_.pieces.back())) return;
  }
}

}  // namespace velk::testing
