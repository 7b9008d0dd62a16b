/*
 * A small HTTP/1.x client for servers on the loopback address. A LoopbackSocket connects in its
 * constructor and is then non-blocking, so that its calls can try the operation first and poll for
 * the time left when it would block. Callers build the text with http_request, pass it to send and
 * take replies with read_reply; bytes read past one reply wait in pending_, which lets several
 * replies follow each other on one connection. A failed connect leaves fd_ at -1, which the other
 * methods check.
 */
#include "velk/testing/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below 0, because poll takes a negative timeout
// as "wait forever". Callers treat 0 as expired.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns the first header with this name, compared without regard to case. A missing header and
// one with an empty value both give an empty string.
std::string HttpReply::header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Lines are split at the newline alone, so the carriage return is still on the line; trim
    // takes it off the value.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequal(trim(line.substr(0, colon)), name))
      return std::string(trim(line.substr(colon + 1)));
  }
  return {};
}

LoopbackSocket::LoopbackSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect itself is blocking; non-blocking mode is set only after it succeeds.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LoopbackSocket::~LoopbackSocket() { close(); }

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    close();
    // The descriptor and the unread bytes move together, since pending_ belongs to that
    // connection's stream. The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

void LoopbackSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The limit covers the whole text, not each write. True means that the kernel took all the bytes,
// not that the peer has read them.
bool LoopbackSocket::send(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int wait = remaining_ms(end);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return bytes.empty();
}

// Gives nothing when the limit or the close comes before the reply is whole, or when the head is
// not HTTP/1.x. The bytes are erased from pending_ only on success, so after a timeout a later
// call starts again at the same head.
std::optional<HttpReply> LoopbackSocket::read_reply(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  bool eof = false;
  // Reads more into pending_; false at the close or the time limit.
  auto more = [&]() -> bool {
    if (eof || fd_ < 0) return false;
    for (;;) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Tells a finished stream from a mere timeout, which matters for a body that is delimited
        // by the close.
        eof = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int wait = remaining_ms(end);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
    }
  };
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  HttpReply reply;
  // Two of the four characters are kept, so the last header line still ends in CRLF like the
  // others.
  reply.head = pending_.substr(0, head_end + 2);
  std::size_t at = head_end + 4;
  if (reply.head.rfind("HTTP/1.", 0) != 0 || reply.head.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200" the status starts at index 9 and ends at 11, hence the minimum of 12
  // characters above.
  reply.status = std::atoi(reply.head.c_str() + 9);
  if (iequal(reply.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n", at)) == std::string::npos)
        if (!more()) return std::nullopt;
      // The size is hexadecimal, and strtoul stops at the first character that is no digit, so an
      // extension after ";" is ignored. For "1a\r\n" the size is 26, and 26 + 2 bytes must follow,
      // the 2 being the CRLF after the data.
      const std::size_t size = std::strtoul(pending_.c_str() + at, nullptr, 16);
      at = line_end + 2;
      while (pending_.size() < at + size + 2)
        if (!more()) return std::nullopt;
      reply.body.append(pending_, at, size);
      at += size + 2;
      if (size == 0) break;
    }
  } else if (const std::string length = reply.header("Content-Length"); !length.empty()) {
    const std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
    while (pending_.size() < at + size)
      if (!more()) return std::nullopt;
    reply.body = pending_.substr(at, size);
    at += size;
  } else if (reply.status / 100 != 1 && reply.status != 204 && reply.status != 304) {
    while (more()) {
    }
    // With neither framing header the body runs to the close of the connection, so stopping at the
    // time limit means that it may be cut short. Statuses 1xx, 204 and 304 have no body and skip
    // this wait.
    if (!eof) return std::nullopt;
    reply.body = pending_.substr(at);
    at = pending_.size();
  }
  pending_.erase(0, at);
  return reply;
}

// Bytes that still arrive are read and thrown away, so read the wanted replies first. A missing
// socket and a connection error count as closed too.
bool LoopbackSocket::closed_by_peer(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto end = Clock::now() + limit;
  for (;;) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    if (n > 0) continue;
    pollfd p{fd_, POLLIN, 0};
    const int wait = remaining_ms(end);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
  }
}

// Adds only the Host header. A request with a body needs its Content-Length in `headers`, whose
// entries are given without a line end.
std::string http_request(std::string_view method, std::string_view target, int port,
                         const std::vector<std::string>& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  out.append(std::to_string(port)).append("\r\n");
  for (const std::string& h : headers) out.append(h).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace velk::testing
