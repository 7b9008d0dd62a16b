// Security descriptors as SDDL text: GetNamedSecurityInfoW /
// ConvertSecurityDescriptorToStringSecurityDescriptorW to read,
// ConvertStringSecurityDescriptorToSecurityDescriptorW / SetNamedSecurityInfoW
// to set the access list.
#include "win_text.h"

#include <aclapi.h>
#include <sddl.h>

#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"

namespace velk::platform {
namespace {

// Bits of parts other than these three are ignored, so a mask with none of them gives 0, which
// read_sddl turns into an error before any system call.
SECURITY_INFORMATION info_of(unsigned parts) {
  SECURITY_INFORMATION info = 0;
  if (parts & kSecurityOwner) info |= OWNER_SECURITY_INFORMATION;
  if (parts & kSecurityGroup) info |= GROUP_SECURITY_INFORMATION;
  if (parts & kSecurityDacl) info |= DACL_SECURITY_INFORMATION;
  return info;
}

class WinFileSecurity final : public FileSecurity {
 public:
  SecurityTextResult read_sddl(const std::filesystem::path& path, unsigned parts) const override {
    const SECURITY_INFORMATION info = info_of(parts);
    if (info == 0) return {{}, "no security sections asked for", 0};
    std::wstring wide = path.wstring();
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The owner, group and list out-pointers stay null because only the whole descriptor is
    // wanted. It comes back as one block that LocalFree must release. The error code is the return
    // value itself, not GetLastError.
    const DWORD rc = ::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return {{}, "GetNamedSecurityInfoW " + std::to_string(rc), rc};
    LPWSTR text = nullptr;
    ULONG len = 0;
    const BOOL ok = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &text, &len);
    // Taken before LocalFree, which may overwrite the thread's last error.
    const DWORD e = ::GetLastError();
    ::LocalFree(sd);
    if (!ok) return {{}, "could not format the security descriptor", e};
    SecurityTextResult out;
    out.sddl = win::narrow(text);
    ::LocalFree(text);
    return out;
  }

  SecurityStatus apply_dacl_sddl(const std::filesystem::path& path, std::string_view sddl, bool protect) override {
    // Asked first, so that an injected fault leaves the file's access list untouched.
    if (auto ec = injected_fault(FileOp::ModeChange, path)) return {path.string() + ": " + ec.message(), 0};
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring wide_sddl = win::widen(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      const DWORD e = ::GetLastError();
      return {"ConvertStringSecurityDescriptorToSecurityDescriptorW " + std::to_string(e), e,
              SecurityStatus::Stage::Parse};
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A text such as "O:BA" names only an owner, so present is FALSE. A list that is present but
    // null would grant everyone full access, so it is refused too. An empty list, "D:", is not
    // null and goes through; it grants nobody access.
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
      ::LocalFree(sd);
      return {"the security descriptor holds no access list", 0, SecurityStatus::Stage::NoDacl};
    }
    std::wstring wide = path.wstring();
    // Protected cuts the file off from entries inherited from its parent folder; unprotected lets
    // them flow in again. One of the two is passed in every call, so the file's earlier setting
    // does not survive. Owner and group in the text are not applied, as info names the access list
    // alone.
    const SECURITY_INFORMATION info =
        DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // dacl points into the block behind sd, so sd may be freed only after this call.
    const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
    if (rc != ERROR_SUCCESS) return {"SetNamedSecurityInfoW " + std::to_string(rc), rc};
    return {};
  }

  ModeResult read_mode(const std::filesystem::path&) const override {
    return {0, "Unix permission bits are not available on Windows"};
  }
  SecurityStatus set_mode(const std::filesystem::path&, unsigned) override {
    return {"Unix permission bits are not available on Windows", 0};
  }
  AccessForm form() const override { return AccessForm::Descriptors; }
  ModeResult new_item_mode(const std::filesystem::path&, bool) const override {
    return {0, "Unix permission bits are not available on Windows"};
  }
};

}  // namespace

template <>
FileSecurity& host_instance<FileSecurity>() {
  static WinFileSecurity instance;
  return instance;
}

}  // namespace velk::platform
