/*
 * Turns compressed input into pull-style byte sources, one over the platform's deflate decoder and
 * one over libbzip2. Both draw from an InputBuffer: refill() loads a piece, the decoder moves pos
 * forward, and read() returns as soon as some output exists. The end of a gzip member or bzip2
 * stream only sets a flag; the next read asks another_member() whether to set up a fresh decoder
 * or to check that padding alone remains. A raw deflate stream is done at its own end and leaves
 * what follows to the caller.
 */
#include "formats/inflate_source.h"

#include <bzlib.h>

#include <algorithm>

namespace velk::formats {
namespace {

bool all_nul(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

}  // namespace

Status expect_only_padding(ByteSource& in, std::span<const std::uint8_t> pending) {
  // The pending bytes have already left `in`, so reading on from the source alone would miss them.
  if (!all_nul(pending)) return err("unexpected data after the end of the compressed stream");
  std::array<std::uint8_t, 8192> piece;
  while (true) {
    auto got = in.read(piece);
    if (!got.ok()) return err(got.error());
    if (*got == 0) return {};
    if (!all_nul(std::span<const std::uint8_t>(piece.data(), *got)))
      return err("unexpected data after the end of the compressed stream");
  }
}

// --- deflate and gzip ------------------------------------------------------------

Result<std::unique_ptr<InflateSource>> InflateSource::make(ByteSource& in, platform::InflateFormat format) {
  std::unique_ptr<InflateSource> s(new InflateSource(in, format));
  s->inflater_ = platform::deflate_decoder().new_inflater(format);
  if (!s->inflater_) return err("the deflate decoder could not be set up");
  return s;
}

Status InputBuffer::refill() {
  // Reading while bytes are pending would overwrite them. Once at_end is set the source is not
  // asked again.
  if (pos < len || at_end) return {};
  auto got = in.read(buf);
  if (!got.ok()) return err(got.error());
  pos = 0;
  len = *got;
  // Only a read of 0 bytes marks the end, so a short piece is not mistaken for it.
  if (len == 0) at_end = true;
  return {};
}

// What follows the end of a member or stream: another one when `next_magic`
// starts the data left, else nothing but padding. True when another follows.
static Result<bool> another_member(InputBuffer& input, std::uint8_t next_magic) {
  // The member may have ended exactly at the end of a piece; without this refill a member starting
  // in the next piece would be missed.
  if (auto s = input.refill(); !s.ok()) return err(s.error());
  // One byte decides. If the rest of the header is wrong, the new decoder reports it, not the
  // padding check.
  if (!input.empty() && input.pending()[0] == next_magic) return true;
  if (!input.empty()) {
    auto pad = expect_only_padding(input.in, input.pending());
    if (!pad.ok()) return err(pad.error());
    // The padding check has read the source to its end, so the pending bytes are dropped too.
    input.pos = input.len;
  }
  return false;
}

Result<std::size_t> InflateSource::read(std::span<std::uint8_t> out) {
  // Empty members give nothing; the loop goes on to the next one.
  while (!done_ && !out.empty()) {
    auto got = read_member(out);
    // A 0 from read_member() is not passed on directly: the loop condition decides whether it
    // meant an empty member or the end of everything.
    if (!got.ok() || *got > 0) return got;
  }
  return std::size_t{0};
}

Result<std::size_t> InflateSource::read_member(std::span<std::uint8_t> out) {
  if (member_ended_) {
    member_ended_ = false;
    // Another member may follow: gzip joins the data of all members.
    auto more = another_member(input_, 0x1F);
    if (!more.ok()) return err(more.error());
    if (!*more) {
      done_ = true;
      return std::size_t{0};
    }
    inflater_ = platform::deflate_decoder().new_inflater(format_);
    if (!inflater_) return err("the deflate decoder could not be set up");
  }
  while (true) {
    if (auto s = input_.refill(); !s.ok()) return err(s.error());
    // The decoder is called even when no input is left, so that output it still holds can come out
    // before the data is judged to end early.
    const platform::InflateStep step = inflater_->inflate(input_.pending(), out);
    input_.pos += step.consumed;
    switch (step.state) {
      case platform::InflateState::More:
        if (step.produced > 0) return step.produced;
        // Taking input without giving output, as in a long header, is normal progress; the failure
        // needs no progress and no more input.
        if (step.consumed == 0 && input_.at_end && input_.empty()) return err("compressed data ends early");
        continue;
      case platform::InflateState::StreamEnd:
        if (format_ == platform::InflateFormat::Gzip) {
          // What follows is left to the next read, since a failure found there would otherwise
          // lose the bytes just produced.
          member_ended_ = true;
          return step.produced;
        }
        done_ = true;
        return step.produced;
      case platform::InflateState::CorruptData: return err("corrupt deflate data");
      case platform::InflateState::BadHeader: return err("bad gzip header");
      case platform::InflateState::BadCheck: return err("gzip checksum mismatch");
    }
  }
}

// --- bzip2 -------------------------------------------------------------------------

struct Bzip2Source::State {
  bz_stream strm{};
  bool live = false;

  bool start() {
    // Clearing the struct drops the pointers of the previous stream and leaves the allocator hooks
    // null, which makes libbzip2 use malloc and free.
    strm = bz_stream{};
    live = BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK;
    return live;
  }
  void end() {
    // The flag lets end() run at the end of a stream and again in the destructor without freeing
    // twice.
    if (live) BZ2_bzDecompressEnd(&strm);
    live = false;
  }
  ~State() { end(); }
};

Bzip2Source::Bzip2Source(ByteSource& in) : input_(in), state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
Bzip2Source::~Bzip2Source() = default;

Result<std::unique_ptr<Bzip2Source>> Bzip2Source::make(ByteSource& in) {
  std::unique_ptr<Bzip2Source> s(new Bzip2Source(in));
  if (!s->state_->start()) return err("the bzip2 decoder could not be set up");
  return s;
}


Result<std::size_t> Bzip2Source::read(std::span<std::uint8_t> out) {
  // Empty streams give nothing; the loop goes on to the next one.
  while (!done_ && !out.empty()) {
    auto got = read_stream(out);
    if (!got.ok() || *got > 0) return got;
  }
  return std::size_t{0};
}

Result<std::size_t> Bzip2Source::read_stream(std::span<std::uint8_t> out) {
  if (stream_ended_) {
    stream_ended_ = false;
    // Further streams may follow: bzip2 joins them, and so does this reader.
    auto more = another_member(input_, 'B');
    if (!more.ok()) return err(more.error());
    if (!*more) {
      done_ = true;
      return std::size_t{0};
    }
    if (!state_->start()) return err("the bzip2 decoder could not be set up");
  }
  bz_stream& z = state_->strm;
  while (true) {
    if (auto s = input_.refill(); !s.ok()) return err(s.error());
    const std::size_t avail = input_.len - input_.pos;
    z.next_in = reinterpret_cast<char*>(input_.buf.data() + input_.pos);
    z.avail_in = static_cast<unsigned>(avail);
    z.next_out = reinterpret_cast<char*>(out.data());
    // avail_out is a 32-bit count: an uncapped 4 GiB buffer would be cast to 0 and leave no room
    // for output.
    z.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
    const unsigned room = z.avail_out;
    const int rc = BZ2_bzDecompress(&z);
    // libbzip2 lowers avail_in to what it left: with 65536 bytes given and 536 left, pos moves on
    // by 65000.
    input_.pos += avail - z.avail_in;
    const std::size_t produced = room - z.avail_out;
    if (rc == BZ_OK) {
      if (produced > 0) return produced;
      if (input_.at_end && input_.empty()) return err("bzip2 stream ends early");
      continue;
    }
    if (rc != BZ_STREAM_END) return err("corrupt bzip2 data (libbzip2 error " + std::to_string(rc) + ")");
    // Released at once, so that start() can set up the next stream without leaking this one.
    state_->end();
    stream_ended_ = true;
    return produced;
  }
}

}  // namespace velk::formats
