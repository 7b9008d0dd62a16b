// Decompressed data as a ByteSource: a raw deflate stream (a zip member), a
// gzip file of one or more members (RFC 1952: members follow one another and
// their data is joined, as gzip itself reads them), and a bzip2 file of one
// or more streams (libbzip2), joined the same way.
//
// Corrupt data, a bad header, a checksum that does not match and data that
// ends inside a member are failures. After the last member or stream only
// NUL padding may follow; any other trailing data is a failure, so that no
// byte of the file goes unread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <velk/platform/deflate.h>

#include "formats/byte_source.h"

namespace velk::formats {

// Compressed input read ahead in pieces of 64 KiB.
struct InputBuffer {
  explicit InputBuffer(ByteSource& source) : in(source) {}
  // Reads the next piece when everything read so far was taken.
  Status refill();
  std::span<const std::uint8_t> pending() const { return {buf.data() + pos, len - pos}; }
  bool empty() const { return pos == len; }

  ByteSource& in;
  std::array<std::uint8_t, 65536> buf{};
  std::size_t pos = 0;
  std::size_t len = 0;
  bool at_end = false;
};

class InflateSource : public ByteSource {
 public:
  // `in` must outlive the source.
  static Result<std::unique_ptr<InflateSource>> make(ByteSource& in, platform::InflateFormat format);
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  InflateSource(ByteSource& in, platform::InflateFormat format) : input_(in), format_(format) {}
  // What one member gives: 0 at its end, or at the end of the data.
  Result<std::size_t> read_member(std::span<std::uint8_t> out);

  InputBuffer input_;
  platform::InflateFormat format_;
  std::unique_ptr<platform::Inflater> inflater_;
  bool member_ended_ = false;  // what follows is looked at on the next read
  bool done_ = false;
};

class Bzip2Source : public ByteSource {
 public:
  static Result<std::unique_ptr<Bzip2Source>> make(ByteSource& in);
  ~Bzip2Source() override;
  Bzip2Source(const Bzip2Source&) = delete;
  Bzip2Source& operator=(const Bzip2Source&) = delete;
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  struct State;
  explicit Bzip2Source(ByteSource& in);
  Result<std::size_t> read_stream(std::span<std::uint8_t> out);

  InputBuffer input_;
  std::unique_ptr<State> state_;
  bool stream_ended_ = false;  // what follows is looked at on the next read
  bool done_ = false;
};

// What may follow the last member: nothing, or NUL bytes only. Reads the
// rest of `in` after `pending` (bytes already read but not consumed).
Status expect_only_padding(ByteSource& in, std::span<const std::uint8_t> pending);

}  // namespace velk::formats
