// The text of a symbolic link or a junction, read from the reparse data the
// file system hands out for it (FSCTL_GET_REPARSE_POINT).
#pragma once

#include "win_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace velk::platform::win {

inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000CU;
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003U;

// The print name of the link, else its substitute name without the "\??\"
// prefix; empty when the data is not that of a symbolic link or junction or
// does not hold the names it claims.
inline std::string reparse_link_text(std::span<const unsigned char> data) {
  // Tag, data length, reserved, then four name offsets and lengths in bytes.
  constexpr std::size_t kHead = 16;
  if (data.size() < kHead) return {};
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, data.data() + at, sizeof v);
    return v;
  };
  std::uint32_t tag = 0;
  std::memcpy(&tag, data.data(), sizeof tag);
  std::size_t names = kHead;
  if (tag == kReparseTagSymlink) {
    names += 4;  // the symbolic link's flags
  } else if (tag != kReparseTagMountPoint) {
    return {};
  }
  auto name_at = [&](std::uint16_t offset, std::uint16_t length) -> std::wstring {
    if (length == 0 || (offset % 2) != 0 || (length % 2) != 0 || names + offset + length > data.size()) return {};
    std::wstring out(length / 2, L'\0');
    std::memcpy(out.data(), data.data() + names + offset, length);
    return out;
  };
  std::wstring text = name_at(u16(12), u16(14));
  if (text.empty()) {
    text = name_at(u16(8), u16(10));
    if (text.rfind(L"\\??\\", 0) == 0) text.erase(0, 4);
  }
  return narrow(text);
}

}  // namespace velk::platform::win
