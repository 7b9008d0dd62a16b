// Streaming decoder of raw deflate data (RFC 1951) and of gzip members
// (RFC 1952). Pure computation: the same decoder serves every build.
//
// Usage: make an inflater, then call inflate() with the input not yet
// consumed and room for output, as often as needed. Each call reports how
// much input it took, how much output it gave and where the stream stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velk/platform/facility.h"

namespace velk::platform {

enum class InflateFormat {
  RawDeflate,  // a bare deflate stream, no header or trailer
  Gzip,        // one gzip member: header, deflate data, CRC-32 and length
};

enum class InflateState {
  More,         // not finished: give more input (or more output room)
  StreamEnd,    // the stream (and for gzip its trailer) is complete and checked
  CorruptData,  // the deflate data is invalid (or the decoder failed)
  BadHeader,    // gzip only: wrong magic, method, flags or header checksum
  BadCheck,     // gzip only: the trailer's CRC-32 or length does not match
};

struct InflateStep {
  std::size_t consumed = 0;  // input bytes taken
  std::size_t produced = 0;  // output bytes written at the start of `out`
  InflateState state = InflateState::More;
};

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Decodes from `in` into `out`. After StreamEnd or an error state every
  // further call answers the same state and takes nothing. Bytes after the
  // end of the stream are left unconsumed.
  virtual InflateStep inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

class DeflateDecoder {
 public:
  virtual ~DeflateDecoder() = default;
  // A fresh inflater, or nullptr when one cannot be set up (out of memory).
  virtual std::unique_ptr<Inflater> new_inflater(InflateFormat format) = 0;
};

inline DeflateDecoder& deflate_decoder() { return current<DeflateDecoder>(); }

}  // namespace velk::platform
