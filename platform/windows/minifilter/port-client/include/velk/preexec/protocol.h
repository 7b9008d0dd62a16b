// The layouts of the pre-execution port: the driver's request, held in a
// 2,092-byte buffer (16-byte message header, 2,076 bytes of payload), and the
// client's 32-byte reply (16-byte reply header, 16 bytes of payload). All
// integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace velk::preexec {

inline constexpr char16_t kPortName[] = u"\\VelkPreExecPort";
inline constexpr std::size_t kMessageBufferSize = 2092;
inline constexpr std::size_t kMessageHeaderSize = 16;
inline constexpr std::size_t kRequestFixedSize = 28;  // magic .. reserved after pathBytes
inline constexpr std::size_t kPathOffset = 44;        // from the start of the buffer
inline constexpr std::size_t kMaxPathBytes = 2048;
inline constexpr std::size_t kReplyHeaderSize = 16;
inline constexpr std::size_t kReplyPayloadSize = 16;
inline constexpr std::size_t kReplySize = kReplyHeaderSize + kReplyPayloadSize;
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::uint32_t kFlagAllow = 1;
inline constexpr std::uint32_t kFlagProtectedSystemPath = 8;

enum class Decision : std::uint16_t { Allow = 1, Deny = 2 };

enum class ProtocolErrorKind {
  Truncated,
  BadMagic,
  BadVersion,
  UnknownOp,
  OddPathBytes,
  PathTooLong,
  UnknownDecision,
};

// What failed, with the value read (0 for Truncated).
struct PreExecProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::Truncated;
  std::uint64_t value = 0;
  bool operator==(const PreExecProtocolError&) const = default;
};

struct PreExecRequest {
  std::uint64_t message_id = 0;
  std::uint16_t op = 0;
  std::string path;  // UTF-8; a lone surrogate became U+FFFD
  bool operator==(const PreExecRequest&) const = default;
};

// Decodes a received buffer (message header included). The checks run in
// this order: payload of at least 28 bytes, magic "VELK", version 1, op 1..3,
// pathBytes even, pathBytes at most 2,048, pathBytes within the buffer.
std::variant<PreExecRequest, PreExecProtocolError> decode_preexec_request(std::span<const std::uint8_t> buffer);

// The 16-byte reply payload: magic, version 1, the decision, flags (allow: 1,
// or 9 with `protected_path`; deny: 0) and denied (1 on deny).
std::array<std::uint8_t, kReplyPayloadSize> encode_preexec_reply(Decision decision, bool protected_path);

// The whole reply: Status 0, padding, the request's MessageId, then the payload.
std::array<std::uint8_t, kReplySize> reply_message(std::uint64_t message_id,
                                                   const std::array<std::uint8_t, kReplyPayloadSize>& payload);

struct PreExecReply {
  Decision decision = Decision::Allow;
  std::uint32_t flags = 0;
  std::uint32_t denied = 0;
  bool operator==(const PreExecReply&) const = default;
};

// Reads a reply payload back (the driver's side of the exchange).
std::variant<PreExecReply, PreExecProtocolError> decode_preexec_reply(std::span<const std::uint8_t> payload);

}  // namespace velk::preexec
