/*
 * Converts the port's messages between raw bytes and typed values, field by field at fixed
 * offsets, so no struct padding enters the layout. decode_preexec_request checks a received buffer
 * before it reads the path. For the answer, encode_preexec_reply builds the payload and
 * reply_message puts it behind a header carrying the request's id. Both decoders return either the
 * value or the first check that failed.
 */
#include "velk/preexec/protocol.h"

#include "velk/base/bytes.h"
#include "velk/base/text.h"

namespace velk::preexec {
namespace {

constexpr std::uint32_t kMagic = 0x4B4C4556;  // "VELK" as bytes in this order, read little-endian

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
// Lowest byte first: 0x4B4C4556 is stored as 56 45 4C 4B, which reads "VELK".
void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::variant<PreExecRequest, PreExecProtocolError> decode_preexec_request(std::span<const std::uint8_t> buffer) {
  using K = ProtocolErrorKind;
  const bin::Reader r(buffer);
  // Must come first: with at least 44 bytes present, the fixed fields can be read and the
  // subtraction of kPathOffset below cannot wrap.
  if (buffer.size() < kMessageHeaderSize + kRequestFixedSize) return PreExecProtocolError{K::Truncated, 0};
  if (const std::uint32_t magic = r.u32(16); magic != kMagic) return PreExecProtocolError{K::BadMagic, magic};
  if (const std::uint16_t version = r.u16(20); version != kProtocolVersion)
    return PreExecProtocolError{K::BadVersion, version};
  const std::uint16_t op = r.u16(22);
  if (op == 0 || op > 3) return PreExecProtocolError{K::UnknownOp, op};
  const std::uint16_t path_bytes = r.u16(40);
  // Parity is tested before the limit, so 2049 is reported as odd, not as too long.
  if (path_bytes % 2 != 0) return PreExecProtocolError{K::OddPathBytes, path_bytes};
  if (path_bytes > kMaxPathBytes) return PreExecProtocolError{K::PathTooLong, path_bytes};
  // Guards the slice when less than a full buffer arrived: 142 bytes leave room for 98, so a path
  // of 100 is Truncated.
  if (path_bytes > buffer.size() - kPathOffset) return PreExecProtocolError{K::Truncated, 0};
  const bin::Bytes raw = r.slice(kPathOffset, path_bytes);
  PreExecRequest req;
  // The id comes from the message header, and reply_message writes it back at the same offset.
  req.message_id = r.u64(8);
  req.op = op;
  req.path = utf16le_bytes_to_utf8_lossy(bin::as_text(raw));
  return req;
}

std::array<std::uint8_t, kReplyPayloadSize> encode_preexec_reply(Decision decision, bool protected_path) {
  std::array<std::uint8_t, kReplyPayloadSize> out{};
  const bool allow = decision == Decision::Allow;
  put32(out.data(), kMagic);
  put16(out.data() + 4, kProtocolVersion);
  put16(out.data() + 6, static_cast<std::uint16_t>(decision));
  // An allowed protected path gives 1 | 8 = 9; a denial drops protected_path.
  put32(out.data() + 8, allow ? (kFlagAllow | (protected_path ? kFlagProtectedSystemPath : 0)) : 0);
  put32(out.data() + 12, allow ? 0 : 1);
  return out;
}

std::array<std::uint8_t, kReplySize> reply_message(std::uint64_t message_id,
                                                   const std::array<std::uint8_t, kReplyPayloadSize>& payload) {
  // Zero filling supplies the Status and padding in bytes 0 to 7.
  std::array<std::uint8_t, kReplySize> out{};
  put64(out.data() + 8, message_id);
  for (std::size_t i = 0; i < payload.size(); ++i) out[kReplyHeaderSize + i] = payload[i];
  return out;
}

std::variant<PreExecReply, PreExecProtocolError> decode_preexec_reply(std::span<const std::uint8_t> payload) {
  using K = ProtocolErrorKind;
  const bin::Reader r(payload);
  if (payload.size() < kReplyPayloadSize) return PreExecProtocolError{K::Truncated, 0};
  if (const std::uint32_t magic = r.u32(0); magic != kMagic) return PreExecProtocolError{K::BadMagic, magic};
  if (const std::uint16_t version = r.u16(4); version != kProtocolVersion)
    return PreExecProtocolError{K::BadVersion, version};
  const std::uint16_t decision = r.u16(6);
  // Checked before the cast, so the result holds a named Decision.
  if (decision != 1 && decision != 2) return PreExecProtocolError{K::UnknownDecision, decision};
  return PreExecReply{static_cast<Decision>(decision), r.u32(8), r.u32(12)};
}

}  // namespace velk::preexec
