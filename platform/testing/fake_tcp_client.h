// TCP double: scripted answers by "address:port", every exchange recorded.
// An endpoint with no script fails with "connection refused". The reply cap
// applies as it does on a real connection. Probes answer by "host:port";
// one with no script fails as a name that does not resolve.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/tcp_client.h>

namespace velk::platform::testing {

class FakeTcpClient : public TcpClient {
 public:
  void answer(const std::string& endpoint, std::string bytes) {
    std::lock_guard g(mu_);
    scripted_.insert_or_assign(endpoint, Result<std::string>(std::move(bytes)));
  }
  void fail(const std::string& endpoint, std::string text) {
    std::lock_guard g(mu_);
    scripted_.insert_or_assign(endpoint, Result<std::string>(err(std::move(text))));
  }
  void reach_answer(const std::string& endpoint, TcpReach reach) {
    std::lock_guard g(mu_);
    reaches_.insert_or_assign(endpoint, std::move(reach));
  }
  std::vector<std::string> probed() const {
    std::lock_guard g(mu_);
    return probed_;
  }
  Result<TcpReach> reach(const std::string& host, std::uint16_t port, std::chrono::milliseconds) override {
    std::lock_guard g(mu_);
    const std::string endpoint = host + ":" + std::to_string(port);
    probed_.push_back(endpoint);
    auto it = reaches_.find(endpoint);
    if (it == reaches_.end()) return err(std::string(kTcpNotResolved) + ": Name or service not known");
    return it->second;
  }
  std::vector<TcpExchange> exchanges() const {
    std::lock_guard g(mu_);
    return exchanges_;
  }
  Result<TcpAnswer> exchange(const TcpExchange& request) override {
    std::lock_guard g(mu_);
    exchanges_.push_back(request);
    auto it = scripted_.find(request.address + ":" + std::to_string(request.port));
    if (it == scripted_.end()) return err("connection refused");
    if (!it->second.ok()) return err(it->second.error());
    TcpAnswer a;
    a.bytes = it->second.value();
    if (request.reply_limit != 0 && a.bytes.size() > request.reply_limit) {
      a.bytes.resize(static_cast<std::size_t>(request.reply_limit + 1));
      a.over_limit = true;
    }
    return a;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Result<std::string>> scripted_;
  std::vector<TcpExchange> exchanges_;
  std::map<std::string, TcpReach> reaches_;
  std::vector<std::string> probed_;
};

}  // namespace velk::platform::testing
