// A name lookup bounded by a time-out: getaddrinfo runs on a thread of its
// own, and when the time-out passes first its answer is abandoned (the thread
// ends on its own when the resolver gives up).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/result.h"

namespace velk::platform::host {

struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `name` for `family` (AF_INET, AF_INET6 or AF_UNSPEC), in
// the resolver's order; a literal address is taken as it is. Failure texts:
// kLookupTimedOut, or the resolver's own text.
Result<std::vector<ResolvedAddress>> timed_lookup(const std::string& name, int family,
                                                  std::chrono::milliseconds timeout);

// The numeric text of an address ("127.0.0.1", "::1").
std::string address_text(const ResolvedAddress& a);

}  // namespace velk::platform::host
