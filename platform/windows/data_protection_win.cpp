// CryptProtectData / CryptUnprotectData in the current user's scope: no
// description, no extra entropy, no prompt structure.
#include "win_text.h"

#include <dpapi.h>
#include <wincrypt.h>

#include <limits>

#include "velk/platform/data_protection.h"

namespace velk::platform {
namespace {

// Both directions share one static helper that differs only in which system function it calls. The
// answer is a ProtectResult holding either the output bytes or a message with the Win32 error
// code. No state is kept between calls, and no key file is reported.
ProtectResult os_failure(const char* call) {
  // The code is read before the message string is built, because an allocation could overwrite the
  // thread's last error.
  const DWORD e = ::GetLastError();
  return {{}, std::string(call) + " failed", static_cast<std::uint32_t>(e)};
}

class WinDataProtection final : public DataProtection {
 public:
  ProtectResult protect(std::span<const std::uint8_t> data, ProtectOptions options) override {
    return call(data, options, true);
  }
  ProtectResult unprotect(std::span<const std::uint8_t> blob, ProtectOptions options) override {
    return call(blob, options, false);
  }
  std::optional<std::filesystem::path> key_file() const override { return std::nullopt; }

 private:
  static ProtectResult call(std::span<const std::uint8_t> in, ProtectOptions options, bool protect) {
    // DATA_BLOB counts bytes in a DWORD, so the cast below would wrap: 4294967301 bytes would pass
    // as 5. Code 0 marks a refusal made before any system call.
    if (in.size() > std::numeric_limits<DWORD>::max()) return {{}, "data too large", 0};
    DATA_BLOB input{static_cast<DWORD>(in.size()), const_cast<BYTE*>(in.data())};
    DATA_BLOB output{0, nullptr};
    const DWORD flags = options.ui_forbidden ? CRYPTPROTECT_UI_FORBIDDEN : 0;
    const BOOL ok = protect ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, flags, &output)
                            : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, flags, &output);
    if (!ok) return os_failure(protect ? "CryptProtectData" : "CryptUnprotectData");
    ProtectResult out;
    if (output.pbData != nullptr) {
      // The system allocated this buffer, so the bytes are copied out before it is wiped and
      // freed.
      out.bytes.assign(output.pbData, output.pbData + output.cbData);
      // Plain data must not linger in the system's buffer.
      ::SecureZeroMemory(output.pbData, output.cbData);
      ::LocalFree(output.pbData);
    }
    return out;
  }
};

}  // namespace

template <>
DataProtection& host_instance<DataProtection>() {
  static WinDataProtection instance;
  return instance;
}

}  // namespace velk::platform
