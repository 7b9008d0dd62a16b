/*
 * Turns raw behaviour events into compact tokens and writes those tokens into the process graph as
 * edges. tokenize_event first settles who acted, using the image and, when that is missing, what
 * the graph already knows; it then classifies the object by file, registry, network or process
 * class. add_tokens_to_graph maps subject and object to nodes and joins them with the action from
 * token_action. Tokenizing reads the graph without changing it, so the tokens of earlier events
 * must be added before later events can profit from them.
 */
#include "velk/mosk/event_tokens.h"

#include <array>
#include <string>

#include "velk/base/fnv.h"
#include "velk/base/strings.h"
#include "velk/mosk/classify.h"

namespace velk::mosk {
namespace {

using behavior::BehaviorEvent;
using behavior::EventKind;

// Images below these count as verified on the platform whose system
// prefixes they are, even without a signature (byte-exact).
constexpr std::array<std::string_view, 9> kVerifiedPrefixes = {
    "/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/snap/", "/nix/store/", "/opt/google/", "/opt/microsoft/"};
// The prefixes count only for events carrying this platform value; elsewhere a path such as /usr/
// proves nothing.
constexpr std::uint8_t kPrefixPlatform = 2;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::uint8_t byte(ProcessClass c) { return static_cast<std::uint8_t>(c); }

// (class, verified) of a graph token of a process.
std::optional<ProcessRef> ref_from_token(std::optional<EntityToken> t, std::uint32_t pid, std::uint32_t ppid) {
  // File, registry and similar tokens carry no process class, so they are turned away here and
  // callers fall back to the image path.
  if (!t || !t->process_like()) return std::nullopt;
  return ProcessRef{.pid = pid,
                    .ppid = ppid,
                    .process_class = t->member,
                    .verified = t->variant == static_cast<std::uint8_t>(EntityKind::Process)};
}

ProcessRef resolve_actor(const ProcessGraph& graph, const BehaviorEvent& e) {
  // The signature flag settles verification first; the prefix list can raise it but does not lower
  // it.
  ProcessRef actor{.pid = e.pid, .ppid = e.ppid, .process_class = byte(classify_process_image(e.image)),
                   .verified = e.is_signed};
  if (!actor.verified && e.platform == kPrefixPlatform) {
    for (std::string_view prefix : kVerifiedPrefixes) {
      if (e.image.starts_with(prefix)) actor.verified = true;
    }
  }
  // With no image to classify, the identity learned from an earlier event about this pid replaces
  // the whole guess. If the graph has none, the class derived from the empty image stands.
  if (e.pid != 0 && e.image.empty()) {
    if (const auto known = ref_from_token(graph_process_token(graph, e.pid), e.pid, e.ppid)) actor = *known;
  }
  return actor;
}

ProcessRef resolve_target(const ProcessGraph& graph, const BehaviorEvent& e) {
  // The class comes from the graph and the target image together, and the token's variant tells
  // whether it is verified. The target's own parent is not known here, hence ppid 0.
  const ActorProcess target = actor_process_class(graph, e.target_pid, e.target_image);
  return ProcessRef{.pid = e.target_pid,
                    .ppid = 0,
                    .process_class = target.token.member,
                    .verified = target.token.variant == static_cast<std::uint8_t>(EntityKind::Process)};
}

ProcessRef resolve_parent(const ProcessGraph& graph, const BehaviorEvent& e) {
  if (e.ppid != 0) {
    // The graph is asked first because its token came from an event that could carry a signature,
    // while the parent image in this event is just a path.
    if (const auto known = ref_from_token(graph_process_token(graph, e.ppid), e.ppid, 0)) return *known;
  }
  const ProcessClass c = classify_process_image(e.parent_image);
  return ProcessRef{.pid = e.ppid,
                    .ppid = 0,
                    .process_class = byte(c),
                    .verified = c != ProcessClass::VerifiedBinary && !e.parent_image.empty()};
}

// Carries over the path-based flags; those that depend on the event, such as high_entropy, are set
// by file_token.
TokenFlags file_flags(std::string_view path, FileClass c) {
  const FilePathTraits t = file_path_traits(path, c);
  TokenFlags f{};
  f.from_temp_path = t.staging_path;
  f.hidden_name = t.hidden_name;
  f.double_extension = t.double_extension;
  return f;
}

EventToken base_token(EventTokenKind kind, const ProcessRef& subject) {
  EventToken t;
  t.kind = kind;
  t.subject = subject;
  return t;
}

EventToken target_token(EventTokenKind kind, const ProcessRef& subject, const ProcessRef& target) {
  EventToken t = base_token(kind, subject);
  t.target = target;
  return t;
}

// What a destructive command does and what it acts on, as stored in its SpecialAction token.
struct DestructiveRow {
  ActionToken action;
  ObjectClass object;
};
// Indexed by the numeric value of the classified command, so the rows must keep the order of that
// enumeration, and a new enumerator needs a row here.
constexpr std::array<DestructiveRow, 4> kDestructiveRows = {{
    {ActionToken::DeleteShadowCopy, ObjectClass::BackupStore},
    {ActionToken::DeleteBackup, ObjectClass::BackupStore},
    {ActionToken::DisableRecovery, ObjectClass::RecoveryConfig},
    {ActionToken::StopService, ObjectClass::ServiceTarget},
}};

void tokenize_start(const ProcessGraph& graph, const BehaviorEvent& e, const ProcessRef& actor, EventTokens& out) {
  // The edge runs from parent to child: the parent is the subject and the new process the target.
  EventToken start = target_token(EventTokenKind::Start, resolve_parent(graph, e), actor);
  // Lowercased so the switches match in any spelling, for example -EncodedCommand.
  const std::string cmd = to_lower_ascii(e.cmdline);
  start.flags.from_temp_path = is_staging_path(e.image);
  start.flags.encoded_command = contains(cmd, " -enc") || contains(cmd, "-encodedcommand");
  start.flags.forced_flag = contains(cmd, " /f") || contains(cmd, " -f ") || contains(cmd, " --force");
  const bool forced = start.flags.forced_flag;
  // The token is copied into the list here, so its flags must be complete before this line.
  out.tokens.push_back(start);

  out.destructive = classify_destructive_command(e.cmdline);
  if (!out.destructive) return;
  const DestructiveRow& row = kDestructiveRows[static_cast<std::size_t>(*out.destructive)];
  // A second token, this time with the new process itself as subject, follows the Start token.
  // Added in that order, the child's node already exists when the destructive edge is drawn.
  EventToken special = base_token(EventTokenKind::SpecialAction, actor);
  special.flags.forced_flag = forced;
  special.action = static_cast<std::uint8_t>(row.action);
  special.object_class = static_cast<std::uint8_t>(row.object);
  out.tokens.push_back(special);
}

EventToken file_token(const BehaviorEvent& e, const ProcessRef& actor, double high_entropy_bits) {
  const FileClass c = classify_file_path(e.path);
  EventToken t = base_token(EventTokenKind::FileAction, actor);
  t.flags = file_flags(e.path, c);
  // Hashed exactly as reported, without case folding. The hash is later half of the file's node
  // key, so equal paths of the same class meet in one node.
  t.path_hash = fnv1a64(e.path);
  t.object_class = static_cast<std::uint8_t>(c);
  switch (e.kind) {
    case EventKind::FileWrite:
      t.action = static_cast<std::uint8_t>(ActionToken::WriteFile);
      // An event without a measured entropy does not raise the flag; a value equal to the
      // threshold does.
      t.flags.high_entropy = e.entropy.has_value() && *e.entropy >= high_entropy_bits;
      break;
    case EventKind::FileRename:
      t.action = static_cast<std::uint8_t>(ActionToken::Rename);
      // Judged from this one path, not by comparing old and new names: either a ransom-type
      // extension or a double extension is enough.
      t.flags.extension_changed = c == FileClass::RansomExtensionFile || t.flags.double_extension;
      break;
    default:
      t.action = static_cast<std::uint8_t>(ActionToken::Delete);
      break;
  }
  return t;
}

}  // namespace

// The verified bit has no field of its own in the graph; it is held in the token's variant, and
// ref_from_token reads it back from there.
EntityToken process_entity_token(const ProcessRef& p) {
  if (p.verified) return EntityToken{.variant = static_cast<std::uint8_t>(EntityKind::Process), .member = p.process_class};
  return EntityToken{.variant = static_cast<std::uint8_t>(EntityKind::UnverifiedBinary), .member = p.process_class};
}

// Tests substrings from specific to general, and the first match wins, so the order of the lines
// is part of the result. Case and slash direction are evened out first:
// HKLM/Software/Microsoft/Windows/CurrentVersion/Run becomes a lowercase backslash path and gives
// RunKeyMachine.
RegistryClass registry_key_class(std::string_view raw) {
  std::string key = to_lower_ascii(raw);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  // Both the short and the long hive name count as machine-wide; whatever does not start with
  // either is treated as per-user.
  const bool machine = key.starts_with("hklm") || (key.size() >= 18 && key.starts_with("hkey_local_machine"));
  using R = RegistryClass;
  if (contains(key, "image file execution options")) return R::IfeoKey;
  // Also matches longer names such as RunOnce, since the test is for a substring.
  if (contains(key, "\\currentversion\\run") && !contains(key, "startupapproved")) {
    return machine ? R::RunKeyMachine : R::RunKeyUser;
  }
  if (contains(key, "startupapproved")) return R::StartupApprovedKey;
  if (contains(key, "\\winlogon")) return R::WinlogonKey;
  if (contains(key, "appinit_dlls")) return R::AppinitKey;
  // Has to precede the general policies test: Software\Policies\Microsoft\Windows Defender
  // contains both and should give DefenderPolicyKey.
  if (contains(key, "windows defender")) return R::DefenderPolicyKey;
  // Likewise ahead of the general policies test, which would otherwise claim browser policies as
  // SecurityPolicyKey.
  if (contains(key, "\\policies\\google") || contains(key, "\\policies\\microsoft\\edge")) return R::BrowserPolicyKey;
  if (contains(key, "\\services\\")) return R::ServiceKey;
  if (contains(key, "\\shellex") || contains(key, "contexthandlers")) return R::ShellExtensionKey;
  if (contains(key, "\\classes\\clsid")) return R::ComClassKey;
  if (contains(key, "\\policies\\")) return R::SecurityPolicyKey;
  return machine ? R::OtherKeyMachine : R::OtherKeyUser;
}

// Whatever is not "udp", an empty protocol included, is classified by the TCP table. So UDP port
// 443 gives UdpOther, while port 443 with no protocol gives TcpWeb.
NetworkClass network_endpoint_class(std::string_view protocol, std::uint16_t port) {
  using N = NetworkClass;
  if (equals_ignore_ascii_case(protocol, "udp")) return port == 53 ? N::UdpDns : N::UdpOther;
  switch (port) {
    case 21: return N::TcpFtp;
    case 22: return N::TcpSsh;
    case 25: case 143: case 465: case 587: case 993: return N::TcpMail;
    case 80: case 443: return N::TcpWeb;
    case 139: case 445: return N::TcpSmb;
    case 3389: return N::TcpRdp;
    case 1433: case 3306: case 5432: case 27017: return N::TcpDatabase;
    case 8000: case 8080: case 8443: return N::TcpAltWeb;
    default: return N::TcpOther;
  }
}

std::uint8_t handle_access_level(std::string_view access) {
  // Upper case also turns the x of a hexadecimal mask into X, which is why the full-access mask is
  // spelled 0X1FFFFF below.
  const std::string a = to_upper_ascii(access);
  if (contains(a, "ALL_ACCESS") || contains(a, "0X1FFFFF")) return 3;
  // The strongest right decides, so write is tested before read: "VM_READ|VM_WRITE" gives 2, not
  // 1.
  if (contains(a, "VM_WRITE") || contains(a, "WRITE") || contains(a, "CREATE_THREAD")) return 2;
  if (contains(a, "VM_READ") || contains(a, "READ")) return 1;
  return 0;
}

// Produces one token per event, except that a process start with a destructive command line gives
// two. The entropy threshold matters for file writes alone.
EventTokens tokenize_event(const ProcessGraph& graph, const BehaviorEvent& e, double high_entropy_bits) {
  EventTokens out;
  const ProcessRef actor = resolve_actor(graph, e);
  switch (e.kind) {
    case EventKind::ProcessStart:
      tokenize_start(graph, e, actor, out);
      break;
    case EventKind::ProcessExit:
      out.tokens.push_back(base_token(EventTokenKind::Exit, actor));
      break;
    case EventKind::ImageLoad: {
      const FileClass c = classify_file_path(e.path);
      EventToken t = base_token(EventTokenKind::LoadImage, actor);
      t.flags = file_flags(e.path, c);
      t.path_hash = fnv1a64(e.path);
      t.object_class = static_cast<std::uint8_t>(c);
      out.tokens.push_back(t);
      break;
    }
    case EventKind::RemoteThread:
      out.tokens.push_back(target_token(EventTokenKind::CreateRemoteThread, actor, resolve_target(graph, e)));
      break;
    case EventKind::ApcQueue:
      out.tokens.push_back(target_token(EventTokenKind::QueueApc, actor, resolve_target(graph, e)));
      break;
    case EventKind::ProcessMemoryWrite: {
      // Two operations share this event kind; the operation text picks out the thread-context
      // case, and other texts count as a memory write.
      const auto kind =
          e.operation == "set_thread_context" ? EventTokenKind::SetThreadContext : EventTokenKind::WriteProcessMem;
      out.tokens.push_back(target_token(kind, actor, resolve_target(graph, e)));
      break;
    }
    case EventKind::FileWrite:
    case EventKind::FileRename:
    case EventKind::FileDelete:
      out.tokens.push_back(file_token(e, actor, high_entropy_bits));
      break;
    case EventKind::RegistryWrite: {
      EventToken t = base_token(EventTokenKind::RegistryAction, actor);
      t.action = static_cast<std::uint8_t>(ActionToken::SetRegValue);
      t.object_class = static_cast<std::uint8_t>(registry_key_class(e.registry_key));
      out.tokens.push_back(t);
      break;
    }
    case EventKind::NetworkConnect: {
      EventToken t = base_token(EventTokenKind::Connect, actor);
      t.object_class = static_cast<std::uint8_t>(network_endpoint_class(e.protocol, e.remote_port));
      out.tokens.push_back(t);
      break;
    }
    case EventKind::HandleOpen: {
      EventToken t = target_token(EventTokenKind::OpenProcess, actor, resolve_target(graph, e));
      // Kept as a number from 0 to 3, which token_action later turns into one of four OpenProcess
      // actions.
      t.access_level = handle_access_level(e.access);
      out.tokens.push_back(t);
      break;
    }
    default:
      // Not one of the twelve kinds: the process is seen, nothing else.
      out.tokens.push_back(base_token(EventTokenKind::Exit, actor));
      break;
  }
  return out;
}

// Most kinds map to one fixed action. Handle opens are split by access level, and file, registry
// and special tokens already carry their action as a byte.
ActionToken token_action(const EventToken& t) {
  using A = ActionToken;
  switch (t.kind) {
    case EventTokenKind::Start: return A::Start;
    case EventTokenKind::OpenProcess: {
      constexpr std::array<A, 4> by_level = {A::OpenProcessQuery, A::OpenProcessRead, A::OpenProcessWrite,
                                             A::OpenProcessAll};
      // A level beyond the table is held at the last entry: 7 is read as 3 and gives
      // OpenProcessAll.
      return by_level[t.access_level < 4 ? t.access_level : 3];
    }
    case EventTokenKind::AllocVirtualMem: return A::AllocVirtualMem;
    case EventTokenKind::WriteProcessMem: return A::WriteProcessMem;
    case EventTokenKind::ResumeThread: return A::ResumeThread;
    case EventTokenKind::CreateRemoteThread: return A::CreateRemoteThread;
    case EventTokenKind::QueueApc: return A::QueueApc;
    case EventTokenKind::SetThreadContext: return A::SetThreadContext;
    case EventTokenKind::LoadImage: return A::LoadImage;
    case EventTokenKind::FileAction:
    case EventTokenKind::RegistryAction:
    case EventTokenKind::SpecialAction: return static_cast<A>(t.action);
    case EventTokenKind::Connect: return A::Connect;
    case EventTokenKind::Exit: return A::Exit;
  }
  // Reached just when the kind holds a value outside the enumeration.
  return A::Exit;
}

std::string_view token_action_word(const EventToken& t) { return action_token_name(token_action(t)); }

// Adds one edge per token, in the given order and with the same stamp; the graph's own sequence
// number keeps their order.
void add_tokens_to_graph(ProcessGraph& graph, std::span<const EventToken> tokens, std::uint64_t stamp) {
  for (const EventToken& t : tokens) {
    // For a pid the graph already maps, the existing node is returned with the token it was
    // created with, so the class given here matters on first sight.
    const std::uint32_t subject = graph_process_node(graph, t.subject.pid, process_entity_token(t.subject));
    std::uint32_t object = 0;
    switch (t.kind) {
      case EventTokenKind::Start:
      case EventTokenKind::OpenProcess:
      case EventTokenKind::AllocVirtualMem:
      case EventTokenKind::WriteProcessMem:
      case EventTokenKind::ResumeThread:
      case EventTokenKind::CreateRemoteThread:
      case EventTokenKind::QueueApc:
      case EventTokenKind::SetThreadContext:
        object = graph_process_node(graph, t.target.pid, process_entity_token(t.target));
        break;
      case EventTokenKind::LoadImage:
      case EventTokenKind::FileAction: {
        const auto c = static_cast<FileClass>(t.object_class);
        // Files get a node per class and path hash, so two processes touching the same file become
        // linked through it.
        object = graph_entity_node(graph, NodeKey::file(c, t.path_hash), EntityToken::file(c));
        break;
      }
      case EventTokenKind::RegistryAction: {
        const auto c = static_cast<RegistryClass>(t.object_class);
        // Registry nodes stand for a whole class and not a single key: all writes to service keys
        // lead to the same node.
        object = graph_entity_node(graph, NodeKey::registry(c), EntityToken::registry(c));
        break;
      }
      case EventTokenKind::Connect: {
        const auto c = static_cast<NetworkClass>(t.object_class);
        // Endpoints are shared by class as well, so connections to ports 80 and 443 over TCP end
        // at one node.
        object = graph_entity_node(graph, NodeKey::network(c), EntityToken::network(c));
        break;
      }
      case EventTokenKind::SpecialAction: {
        const auto c = static_cast<ObjectClass>(t.object_class);
        object = graph_entity_node(graph, NodeKey::object(c), EntityToken::object(c));
        break;
      }
      case EventTokenKind::Exit:
        // An exit has no object, yet an edge needs two ends, so the shared KernelSpace node serves
        // as its target.
        object = graph_entity_node(graph, NodeKey::object(ObjectClass::KernelSpace),
                                   EntityToken::object(ObjectClass::KernelSpace));
        break;
    }
    graph_add_edge(graph, subject, object, static_cast<std::uint8_t>(token_action(t)), stamp, t.flags);
  }
}

}  // namespace velk::mosk
