/*
 * Bounds a blocking name lookup by handing it to a detached thread. The caller and that thread
 * share one Pending record, guarded by its mutex, and the caller waits on it until the answer is
 * in or the time is up. address_text turns a found address back into numeric text.
 */
#include "timed_lookup.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "velk/platform/network_config.h"

namespace velk::platform::host {
namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Starts as a failure because the result needs a value before the lookup has finished.
  Result<std::vector<ResolvedAddress>> answer = err(std::string(kLookupTimedOut));
};

Result<std::vector<ResolvedAddress>> lookup_now(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return err(std::string(::gai_strerror(rc)));
  std::vector<ResolvedAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    // Copied out because freeaddrinfo releases the whole list.
    std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
    r.len = a->ai_addrlen;
    out.push_back(r);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return err(std::string("no address"));
  return out;
}

}  // namespace

Result<std::vector<ResolvedAddress>> timed_lookup(const std::string& name, int family,
                                                  std::chrono::milliseconds timeout) {
  // Shared ownership lets a late lookup still write its answer after the caller has timed out and
  // returned.
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, name, family] {
      auto answer = lookup_now(name, family);
      std::lock_guard g(pending->mu);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  std::unique_lock lock(pending->mu);
  // The predicate covers both an answer that arrived before the wait began and spurious wake-ups.
  if (!pending->cv.wait_for(lock, timeout, [&] { return pending->done; })) return err(std::string(kLookupTimedOut));
  return std::move(pending->answer);
}

std::string address_text(const ResolvedAddress& a) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

}  // namespace velk::platform::host
