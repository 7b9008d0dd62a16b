/*
 * Turns a forward-only byte stream into tar members. next() skips what is left of the current
 * member, then reads header blocks, absorbing extension records until an ordinary header arrives,
 * and sets the data and padding counts that read() and the following next() work from. Both calls
 * draw on the same source, so nothing else may read from it in between.
 */
#include "formats/tar_archive.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::tar {
namespace {

// Extension records larger than this are refused rather than held.
constexpr std::uint64_t kMaxExtensionBytes = 1u << 20;

// The "path" and "size" keywords of a pax extended header
// ("<length> <keyword>=<value>\n" records).
Status apply_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::uint64_t>& size) {
  // The length counts the whole record, its own digits and newline included: "16 path=a/b.txt\n"
  // is 2 digits, a space, 12 bytes of text and the newline. A repeated keyword replaces the
  // earlier value.
  while (!data.empty()) {
    std::size_t i = 0;
    std::uint64_t len = 0;
    while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
      // Testing after each digit also keeps a long run of digits from overflowing.
      if (len > data.size()) return err("damaged pax record");
      ++i;
    }
    // Requiring len above i + 1 keeps len - i - 2 below from wrapping.
    if (i == 0 || i >= data.size() || data[i] != ' ' || len <= i + 1 || len > data.size() || data[len - 1] != '\n')
      return err("damaged pax record");
    const std::string_view record = data.substr(i + 1, len - i - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return err("damaged pax record");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) return err("damaged pax size");
      for (char c : value) {
        // Up to this bound, ten times the value plus 9 still fits in 64 bits.
        if (c < '0' || c > '9' || v > (bin::kU64Max - 9) / 10) return err("damaged pax size");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
    data.remove_prefix(static_cast<std::size_t>(len));
  }
  return {};
}

}  // namespace

Status Reader::finish_member() {
  if (auto s = formats::skip_bytes(in_, left_); !s.ok()) return s;
  left_ = 0;
  if (auto s = formats::skip_bytes(in_, padding_); !s.ok()) return s;
  padding_ = 0;
  return {};
}

Result<std::optional<Member>> Reader::next() {
  if (ended_) return std::optional<Member>{};
  if (auto s = finish_member(); !s.ok()) return err(s.error());
  // Local to one call, so extension records affect only the member they precede.
  std::optional<std::string> long_path;
  std::optional<std::uint64_t> pax_size;
  std::array<std::uint8_t, kBlock> block;
  while (true) {
    auto got = formats::read_full(in_, block);
    if (!got.ok()) return err(got.error());
    if (*got == 0 || is_zero_block(bin::Bytes(block).first(*got))) {
      ended_ = true;
      return std::optional<Member>{};
    }
    if (*got < kBlock) return err("tar archive ends inside a header");
    if (!checksum_matches(block)) return err("tar header checksum mismatch");
    const std::uint64_t size = read_size_field(bin::Bytes(block).subspan(124, 12));
    const std::uint8_t type = block[156];
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // An unreadable size is the largest value and is refused here too, before any memory is
      // reserved.
      if (size > kMaxExtensionBytes) return err("tar extension record too large");
      std::string data(static_cast<std::size_t>(size), '\0');
      std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
      auto read = formats::read_full(in_, bytes);
      if (!read.ok()) return err(read.error());
      if (*read != data.size()) return err(std::string(formats::kUnexpectedEnd));
      if (auto s = formats::skip_bytes(in_, padding_bytes(size)); !s.ok()) return err(s.error());
      if (type == 'L') {
        // The name ends at its first NUL; without one, find gives npos and the whole record is
        // taken.
        long_path = data.substr(0, data.find('\0'));
      } else if (type == 'x') {
        if (auto s = apply_pax(data, long_path, pax_size); !s.ok()) return err(s.error());
      }
      // The 'K' and 'g' records end up here with their data read and dropped, which keeps the
      // stream at the next header.
      continue;
    }
    Member m;
    m.path = long_path ? *long_path : stored_path(block);
    m.size = pax_size ? *pax_size : size;
    m.type = type;
    // Tested after the pax size is applied, so a pax record can stand in for a header size that
    // cannot be read.
    if (m.size == bin::kU64Max) return err(std::string(kUnreadableSize));
    left_ = m.size;
    padding_ = padding_bytes(m.size);
    return std::optional<Member>(std::move(m));
  }
}

Result<std::size_t> Reader::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return std::size_t{0};
  // Capping at the member's remainder keeps padding out of the data: with 300 bytes left, a
  // 512-byte buffer receives at most 300.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  auto got = in_.read(out.first(want));
  if (!got.ok()) return got;
  if (*got == 0) return err("tar archive ends inside a member");
  left_ -= *got;
  return got;
}

}  // namespace velk::tar
