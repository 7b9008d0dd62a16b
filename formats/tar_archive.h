// A tar archive read from a ByteSource, one member at a time: the headers
// checked against their checksums, the GNU long-name and POSIX extended
// (pax) records applied to the member they precede, and each member's data
// read as a ByteSource of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/byte_source.h"
#include "formats/tar.h"

namespace velk::tar {

// The failure of next() for a header whose size field cannot be read.
inline constexpr std::string_view kUnreadableSize = "tar header size cannot be read";

struct Member {
  std::string path;  // the stored path bytes (long-name and pax records applied)
  std::uint64_t size = 0;
  std::uint8_t type = 0;

  bool is_folder() const { return type == '5' || (!path.empty() && path.back() == '/' && (type == 0 || type == '0')); }
};

class Reader : public formats::ByteSource {
 public:
  // `in` must outlive the reader.
  explicit Reader(formats::ByteSource& in) : in_(in) {}

  // The next member (what is left of the current one is skipped); nothing at
  // the archive's end: a zero block, the end of the data at a block
  // boundary, or a short block of zeros. A short block with other bytes, a
  // header whose checksum does not match and a damaged extension record are
  // failures.
  Result<std::optional<Member>> next();

  // The current member's data.
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  Status finish_member();

  formats::ByteSource& in_;
  std::uint64_t left_ = 0;     // data bytes of the current member not read yet
  std::uint64_t padding_ = 0;  // NUL bytes after them
  bool ended_ = false;
};

}  // namespace velk::tar
