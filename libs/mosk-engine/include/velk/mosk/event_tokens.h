// One behaviour event as tokens of the closed vocabulary, and those tokens as
// edges of the process and object graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velk/behavior/event.h"
#include "velk/mosk/destructive.h"
#include "velk/mosk/graph.h"
#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

// The eight flags every token carries onto its graph edge.
using TokenFlags = ModifierFlags;

inline constexpr double kHighEntropyBits = 7.5;

// A process as a token names it: unverified, it is UNVERIFIED_BINARY
// whatever its class.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint8_t process_class = 0;  // a ProcessClass
  bool verified = false;
  bool operator==(const ProcessRef&) const = default;
};

// The graph token of a process: the class travels in the unverified
// binary's otherwise unused member byte, so the graph can give it back.
EntityToken process_entity_token(const ProcessRef& process);

enum class EventTokenKind : std::uint8_t {
  Start = 0,             // target: the child
  OpenProcess = 1,       // access_level 0..3, target
  AllocVirtualMem = 2,   // target
  WriteProcessMem = 3,   // target
  ResumeThread = 4,      // target
  CreateRemoteThread = 5,
  QueueApc = 6,
  SetThreadContext = 7,
  LoadImage = 8,         // path_hash, object_class (a FileClass)
  FileAction = 9,        // action, path_hash, object_class (a FileClass)
  RegistryAction = 10,   // action, object_class (a RegistryClass)
  Connect = 11,          // object_class (a NetworkClass)
  SpecialAction = 12,    // action, object_class (an ObjectClass)
  Exit = 13,             // the KERNEL_SPACE object
};

struct EventToken {
  TokenFlags flags{};
  EventTokenKind kind = EventTokenKind::Exit;
  ProcessRef subject{};
  ProcessRef target{};             // kinds 0 to 7
  std::uint8_t access_level = 0;   // kind 1
  std::uint8_t action = 0;         // kinds 9, 10 and 12: an ActionToken
  std::uint64_t path_hash = 0;     // kinds 8 and 9: FNV-1a of the path
  std::uint8_t object_class = 0;   // kinds 8 to 12
  bool operator==(const EventToken&) const = default;
};

struct EventTokens {
  std::vector<EventToken> tokens;  // one, or two for a destructive process start
  std::optional<DestructiveKind> destructive;
};

// The event's tokens. Reads the graph (the tokens of known pids) and changes nothing.
EventTokens tokenize_event(const ProcessGraph& graph, const behavior::BehaviorEvent& event,
                           double high_entropy_bits = kHighEntropyBits);

// The edge's action of a token.
ActionToken token_action(const EventToken& token);
// Its vocabulary name ("START", "OPEN_PROCESS_WRITE", ...).
std::string_view token_action_word(const EventToken& token);

// For each token in order: the subject's process node, the object node, and
// the edge between them with the token's action, flags and `stamp`.
void add_tokens_to_graph(ProcessGraph& graph, std::span<const EventToken> tokens, std::uint64_t stamp);

// The classes of a registry key and of a network endpoint, and the level
// (0 query, 1 read, 2 write, 3 all) of a handle's requested access.
RegistryClass registry_key_class(std::string_view key);
NetworkClass network_endpoint_class(std::string_view protocol, std::uint16_t port);
std::uint8_t handle_access_level(std::string_view access);

}  // namespace velk::mosk
