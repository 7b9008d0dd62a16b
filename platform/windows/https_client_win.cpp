// HTTPS GET on Windows: WinHTTP. Certificates and host names are verified
// against the system store (WinHTTP's default for a secure request, with no
// security flags relaxed); only https is requested, and a redirect from
// https to plain http is refused by the redirect policy. WinHTTP has only
// per-step time-outs, so each step gets what is left of the whole request's
// time, and the body is read until it runs one byte past the limit.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>
#include <vector>

#include <memory>

#include "velk/platform/https_client.h"
#include "../testing/https_client_testing.h"
#include "win_text.h"

namespace velk::platform {
namespace {

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

std::string failure(const char* step) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return std::string(step) + ": the request timed out";
  if (code == ERROR_WINHTTP_SECURE_FAILURE) return std::string(step) + ": the server's certificate was not accepted";
  return std::string(step) + ": " + win::os_error_text(code);
}

class WinHttpsClient final : public HttpsClient {
 public:
  Result<HttpsAnswer> get(const HttpsGet& request) override {
    if (!is_https_address(request.url)) return err("only https addresses are fetched");
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    auto left_ms = [&]() -> int {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return left.count() <= 0 ? 1 : static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
    };
    const std::wstring url = win::widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = {};
    std::vector<wchar_t> path(url.size() + 1);
    parts.lpszHostName = host;
    parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    std::vector<wchar_t> extra(url.size() + 1);
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return err(failure("the address could not be read"));
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return err("only https addresses are fetched");
    const std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    InternetHandle session(WinHttpOpen(L"VELK", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.h == nullptr) return err(failure("the HTTPS client could not be created"));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    WinHttpSetTimeouts(session.h, left_ms(), left_ms(), left_ms(), left_ms());
    InternetHandle connection(WinHttpConnect(session.h, std::wstring(host, parts.dwHostNameLength).c_str(),
                                             parts.nPort, 0));
    if (connection.h == nullptr) return err(failure("the connection failed"));
    InternetHandle req(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (req.h == nullptr) return err(failure("the request could not be made"));
    if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return err(failure("the request failed"));
    if (!WinHttpReceiveResponse(req.h, nullptr)) return err(failure("the response failed"));
    HttpsAnswer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    answer.status = static_cast<long>(status);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) return err("the response failed: the request timed out");
      const int left = left_ms();
      WinHttpSetTimeouts(req.h, left, left, left, left);
      DWORD got = 0;
      if (!WinHttpReadData(req.h, buf.data(), static_cast<DWORD>(buf.size()), &got))
        return err(failure("the response failed"));
      if (got == 0) break;
      const std::uint64_t room = request.body_limit + 1 - answer.body.size();
      if (got >= room) {
        answer.body.append(buf.data(), static_cast<std::size_t>(room));
        answer.over_limit = true;
        break;
      }
      answer.body.append(buf.data(), got);
    }
    return answer;
  }
};

}  // namespace

template <>
HttpsClient& host_instance<HttpsClient>() {
  static WinHttpsClient instance;
  return instance;
}

namespace testing {
namespace {
// WinHTTP verifies against the system's store only; a trust anchor of a test
// cannot be added beside it, so such a client fetches nothing.
class UntrustedTestClient final : public HttpsClient {
 public:
  Result<HttpsAnswer> get(const HttpsGet&) override {
    return err(std::string("a test trust anchor cannot be added to WinHTTP"));
  }
};
}  // namespace
std::unique_ptr<HttpsClient> host_https_client_trusting(std::string) { return std::make_unique<UntrustedTestClient>(); }
}  // namespace testing

}  // namespace velk::platform
