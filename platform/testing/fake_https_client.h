// HTTPS double: scripted answers by address, every request recorded. An
// address with no script answers the error "no scripted answer".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/https_client.h>

namespace velk::platform::testing {

class FakeHttpsClient : public HttpsClient {
 public:
  void answer(const std::string& url, std::string body, long status = 200) {
    std::lock_guard g(mu_);
    HttpsAnswer a;
    a.status = status;
    a.body = std::move(body);
    scripted_.insert_or_assign(url, Result<HttpsAnswer>(std::move(a)));
  }
  // An answer whose body ran past every limit: `start` is all that is kept.
  void answer_over_limit(const std::string& url, std::string start) {
    std::lock_guard g(mu_);
    HttpsAnswer a;
    a.status = 200;
    a.body = std::move(start);
    a.over_limit = true;
    scripted_.insert_or_assign(url, Result<HttpsAnswer>(std::move(a)));
  }
  void fail(const std::string& url, std::string text) {
    std::lock_guard g(mu_);
    scripted_.insert_or_assign(url, Result<HttpsAnswer>(err(std::move(text))));
  }
  std::vector<HttpsGet> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  Result<HttpsAnswer> get(const HttpsGet& request) override {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    if (!is_https_address(request.url)) return err("only https addresses are fetched");
    auto it = scripted_.find(request.url);
    if (it == scripted_.end()) return err("no scripted answer");
    if (!it->second.ok()) return it->second;
    HttpsAnswer a = it->second.value();
    if (a.body.size() > request.body_limit) {
      a.body.resize(static_cast<std::size_t>(request.body_limit + 1));
      a.over_limit = true;
    }
    return a;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Result<HttpsAnswer>> scripted_;
  std::vector<HttpsGet> requests_;
};

}  // namespace velk::platform::testing
