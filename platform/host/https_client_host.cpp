// HTTPS GET on this machine: libcurl over OpenSSL, verifying the peer and its
// host name against the system's certificate store. Requests and redirects
// are limited to https.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "../testing/https_client_testing.h"
#include "velk/platform/https_client.h"

namespace velk::platform {
namespace {

// Fetches one address per call over a fresh libcurl handle and gives back the status and a body
// cut at the caller's limit. get() turns away other schemes first, then sets the handle up and
// runs the transfer, during which on_body() fills a BodySink on get()'s stack. The sink's over
// flag afterwards tells a stop at the limit from a real failure. The shared instance and the one
// made for tests differ in the PEM text they hold.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  std::uint64_t limit = 0;
  bool over = false;
};

// Takes bytes up to one past the limit, then stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The body holds at most limit bytes here, so room is at least 1. With a limit of 10 and 8 bytes
  // held, room is 3: a block of 2 fits exactly, a block of 3 or more fills the body to 11 bytes
  // and sets over.
  const std::uint64_t room = sink->limit + 1 - sink->body.size();
  if (n >= room) {
    sink->body.append(data, static_cast<std::size_t>(room));
    sink->over = true;
    return 0;  // fewer bytes than offered: libcurl ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(std::string extra_trust_pem = {}) : extra_pem_(std::move(extra_trust_pem)) {}

  Result<HttpsAnswer> get(const HttpsGet& request) override {
    if (!is_https_address(request.url)) return err("only https addresses are fetched");
    curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return err("the HTTPS client could not be created");
    CURL* c = h.get();
    char error[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.limit = request.body_limit;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its time-outs, which would disturb other threads of the
    // process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Bounds the whole transfer, redirects included, not each step.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_blob blob{};
    if (!extra_pem_.empty()) {
      blob.data = extra_pem_.data();
      blob.len = extra_pem_.size();
      blob.flags = CURL_BLOB_COPY;
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    const CURLcode rc = curl_easy_perform(c);
    // A write error with over set is on_body()'s own stop and counts as an answer; the caller then
    // gets limit + 1 bytes and over_limit. HTTP statuses such as 404 also arrive as answers, not
    // as errors.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.over))
      return err(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
    HttpsAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    answer.over_limit = sink.over;
    return answer;
  }

 private:
  std::string extra_pem_;
};

}  // namespace

template <>
HttpsClient& host_instance<HttpsClient>() {
  static CurlHttpsClient instance;
  return instance;
}

namespace testing {
std::unique_ptr<HttpsClient> host_https_client_trusting(std::string extra_trust_pem) {
  return std::make_unique<CurlHttpsClient>(std::move(extra_trust_pem));
}
}  // namespace testing

}  // namespace velk::platform
