/*
 * Answers questions about the current process and can replace the access list on its own process
 * object. Nothing is kept between calls, so the one shared instance has no state to guard.
 * Failures come back as an empty path, empty text or false, without the error code.
 */
#include "win_text.h"

#include <lmcons.h>
#include <sddl.h>

#include <vector>

#include "velk/platform/process_identity.h"

namespace velk::platform {
namespace {

class WinProcessIdentity final : public ProcessIdentity {
 public:
  std::uint32_t pid() const override { return ::GetCurrentProcessId(); }

  // Long paths are allowed: the buffer grows until the name fits.
  std::filesystem::path executable_path() const override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return {};
      // A name that does not fit is cut and n equals the buffer size, so only a smaller n is a
      // whole path. The buffer doubles from 260 up to 33280 before giving up.
      if (n < buf.size()) {
        buf.resize(n);
        return std::filesystem::path(buf);
      }
      if (buf.size() >= 32768) return {};
      buf.resize(buf.size() * 2);
    }
  }

  // The token user's SID, or empty text when the token cannot be read.
  std::string user_sid() const override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    win::Handle token(raw);
    // The sizing call fails by design and only sets size. The SID pointer read later points into
    // buf, so buf must outlive the conversion.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<std::uint8_t> buf(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
    std::string out = win::narrow(text);
    ::LocalFree(text);
    return out;
  }

  std::string user_name() const override {
    wchar_t buf[UNLEN + 1];
    DWORD size = UNLEN + 1;
    if (!::GetUserNameW(buf, &size) || size == 0) return {};
    // On success size counts the terminating null: a five-letter name gives 6, and the view takes
    // 5.
    return win::narrow(std::wstring_view(buf, size - 1));
  }

  // The administrator test is not built for this platform: never privileged.
  bool is_privileged() const override { return false; }

  // Applies only the DACL from the SDDL text; the protected flag keeps inherited entries out.
  bool protect_own_process(std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return false;
    }
    const BOOL ok = ::SetKernelObjectSecurity(::GetCurrentProcess(),
                                              PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return ok != 0;
  }
};

}  // namespace

template <>
ProcessIdentity& host_instance<ProcessIdentity>() {
  static WinProcessIdentity instance;
  return instance;
}

}  // namespace velk::platform
