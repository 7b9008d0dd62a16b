/*
 * Checks the path from a behavior event to a token, from tokens to graph edges, and from edges to
 * the words of a process sentence. Most tests build one event, tokenize it against a graph and
 * inspect the single token that comes back. The graph is an input as well as the destination: a
 * pid it already knows can supply the process token. The later tests therefore feed events in
 * order, adding each event's tokens before the next event is tokenized, and then read the result
 * back through process_sentence or the structural rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/fnv.h"
#include "velk/mosk/event_tokens.h"
#include "velk/mosk/sentence.h"
#include "velk/mosk/structural_rules.h"

namespace velk::mosk {
namespace {

using behavior::BehaviorEvent;
using behavior::EventKind;

// Pid 100 is also the parent pid that start() uses, so events from both builders meet on one
// process unless a test passes another pid.
BehaviorEvent event(EventKind kind, std::uint32_t pid = 100) {
  BehaviorEvent e;
  e.kind = kind;
  e.ts_ms = 1000;
  e.pid = pid;
  e.image = "C:\\Tools\\tool.exe";
  return e;
}

// The event's own pid, 200, is the child. The resulting Start token has the parent, 100, as its
// subject and the child as its target.
BehaviorEvent start(std::string cmdline, std::string image = "C:\\Windows\\System32\\cmd.exe") {
  BehaviorEvent e = event(EventKind::ProcessStart, 200);
  e.ppid = 100;
  e.image = std::move(image);
  e.parent_image = "C:\\Windows\\explorer.exe";
  e.cmdline = std::move(cmdline);
  return e;
}

// A wrong token count is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. An empty list then yields a default token instead of an out-of-range read, and
// the caller's checks still run.
EventToken only_token(const ProcessGraph& g, const BehaviorEvent& e) {
  const EventTokens t = tokenize_event(g, e);
  EXPECT_EQ(t.tokens.size(), 1u);
  return t.tokens.empty() ? EventToken{} : t.tokens[0];
}

std::vector<std::string> modifier_words(const ProcessSentence& s, const SubgraphEdge& e) {
  std::vector<std::string> out;
  for (ModifierToken m : sentence_edge_modifiers(s, e)) out.emplace_back(modifier_token_name(m));
  return out;
}

TEST(EventTokens, StartFlagsFromTheCommandLine) {
  struct Case {
    const char* cmdline;
    bool encoded;
    bool forced;
  };
  // The long option is found even at the very start and in any letter case, but the short -enc at
  // the start is not flagged; it counts in "powershell -enc". Position matters for the forced flag
  // too: "rm -f x -f y" holds " -f " with both blanks, a leading "--force" does not count, and
  // "/f" or "--force" at the end does.
  const Case cases[] = {
      {"powershell -EncodedCommand SQBFAFgA", true, false},
      {"powershell -enc SQBFAFgA", true, false},
      {"-encodedcommand SQBFAFgA", true, false},
      {"-enc SQBFAFgA", false, false},
      {"cmd /c del x /f", false, true},
      {"rm -rf x -f", false, false},  // " -f " needs a blank after it
      {"rm -f x -f y", false, true},
      {"--force x", false, false},
      {"git push --force", false, true},
      {"notepad readme.txt", false, false},
  };
  const ProcessGraph g;
  for (const Case& c : cases) {
    const EventToken t = only_token(g, start(c.cmdline));
    EXPECT_EQ(t.kind, EventTokenKind::Start) << c.cmdline;
    EXPECT_EQ(t.flags.encoded_command, c.encoded) << c.cmdline;
    EXPECT_EQ(t.flags.forced_flag, c.forced) << c.cmdline;
  }

  // Follows the encoded flag beyond the token: it has to be stored on the graph edge and come out
  // of the sentence as a modifier word.
  ProcessGraph graph;
  const EventTokens t = tokenize_event(graph, start("powershell -EncodedCommand SQBFAFgA"));
  add_tokens_to_graph(graph, t.tokens, 1000);
  const auto s = process_sentence(graph, 200, 2);
  ASSERT_TRUE(s && s->edges.size() == 1);
  EXPECT_EQ(action_token_name(static_cast<ActionToken>(s->edges[0].action)), "START");
  EXPECT_EQ(modifier_words(*s, s->edges[0]), std::vector<std::string>{"ENCODED_COMMAND"});
}

TEST(EventTokens, StartResolvesParentAndChild) {
  ProcessGraph g;
  BehaviorEvent e = start("cmd.exe /c echo", "C:\\Users\\u\\Downloads\\cmd.exe");
  e.is_signed = true;
  EventToken t = only_token(g, e);
  // The parent's ppid is 0 since a start event names no grandparent. The parent is verified
  // through its recognized image, the child through the signature flag set above.
  EXPECT_EQ(t.subject, (ProcessRef{.pid = 100, .ppid = 0, .process_class = 2, .verified = true}));  // explorer
  EXPECT_EQ(t.target, (ProcessRef{.pid = 200, .ppid = 100, .process_class = 5, .verified = true}));
  EXPECT_TRUE(t.flags.from_temp_path);

  // An unknown parent image is an unverified parent; a parent the graph knows keeps its token.
  e.parent_image = "C:\\x\\unknown-thing.exe";
  EXPECT_FALSE(only_token(g, e).subject.verified);
  // The event still names the unknown parent image, so the class 1 and the verified mark expected
  // below can only come from this node.
  graph_process_node(g, 100, EntityToken::process(ProcessClass::BrowserProcess));
  t = only_token(g, e);
  EXPECT_EQ(t.subject.process_class, 1);
  EXPECT_TRUE(t.subject.verified);
}

// Such a start gives two tokens: the ordinary start first, then the special action. The subject of
// the second is the started process, 200, not its parent.
TEST(EventTokens, DestructiveStartAddsTheSpecialObject) {
  struct Case {
    const char* cmdline;
    DestructiveKind kind;
    const char* action;
    ObjectClass object;
  };
  const Case cases[] = {
      {"vssadmin delete shadows /all /quiet", DestructiveKind::ShadowCopyDelete, "DELETE_SHADOW_COPY",
       ObjectClass::BackupStore},
      {"bcdedit /set {default} recoveryenabled no", DestructiveKind::RecoveryDisable, "DISABLE_RECOVERY",
       ObjectClass::RecoveryConfig},
  };
  const ProcessGraph g;
  for (const Case& c : cases) {
    // Both rows run under the vssadmin image, so the bcdedit row shows that the kind follows the
    // command line and not the image name.
    const EventTokens t = tokenize_event(g, start(c.cmdline, "C:\\Windows\\System32\\vssadmin.exe"));
    ASSERT_EQ(t.tokens.size(), 2u) << c.cmdline;
    EXPECT_EQ(t.destructive, c.kind) << c.cmdline;
    const EventToken& special = t.tokens[1];
    EXPECT_EQ(special.kind, EventTokenKind::SpecialAction);
    EXPECT_EQ(special.subject.pid, 200u);
    EXPECT_EQ(token_action_word(special), c.action);
    EXPECT_EQ(special.object_class, static_cast<std::uint8_t>(c.object));
  }
  EXPECT_EQ(tokenize_event(g, start("cmd /c dir")).destructive, std::nullopt);
}

TEST(EventTokens, ActorVerification) {
  ProcessGraph g;
  BehaviorEvent e = event(EventKind::NetworkConnect);
  // A browser's name and folder are not enough here: the same image is unverified until the event
  // also says it is signed.
  e.image = "C:\\Program Files\\Google\\Chrome\\chrome.exe";
  EXPECT_EQ(entity_token_name(process_entity_token(only_token(g, e).subject)), "UNVERIFIED_BINARY");
  e.is_signed = true;
  EXPECT_EQ(entity_token_name(process_entity_token(only_token(g, e).subject)), "BROWSER_PROCESS");

  struct Case {
    const char* image;
    std::uint8_t platform;
    bool verified;
  };
  // On platform 2 the path alone can verify an unsigned image. The match respects letter case, so
  // /USR/bin fails, and the same /usr/bin/curl on platform 1 stays unverified.
  const Case cases[] = {
      {"/usr/bin/curl", 2, true},        {"/nix/store/abc-curl/bin/curl", 2, true},
      {"/home/u/bin/curl", 2, false},    {"/usr/bin/curl", 1, false},
      {"/USR/bin/curl", 2, false},       {"/opt/google/chrome/chrome", 2, true},
  };
  for (const Case& c : cases) {
    BehaviorEvent u = event(EventKind::NetworkConnect);
    u.image = c.image;
    u.platform = c.platform;
    // The cast prints the platform as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(only_token(g, u).subject.verified, c.verified) << c.image << " " << int(c.platform);
  }

  // An event without an image takes the graph's token of a known pid.
  graph_process_node(g, 100, EntityToken::process(ProcessClass::OfficeProcess));
  BehaviorEvent bare = event(EventKind::NetworkConnect);
  bare.image.clear();
  EXPECT_EQ(only_token(g, bare).subject,
            (ProcessRef{.pid = 100, .ppid = 0, .process_class = 3, .verified = true}));
}

TEST(EventTokens, RegistryNetworkAndAccessTables) {
  struct Key {
    const char* key;
    RegistryClass c;
  };
  // Slash direction and the long or short hive name make no difference. A specific class wins over
  // a general one: StartupApproved\Run is not a run key, and the Defender and Chrome policies are
  // not plain policy keys. A hive name that is cut short is not taken for the machine hive and
  // falls to the user class.
  const Key keys[] = {
      {"HKLM/Software/Microsoft/Windows/CurrentVersion/Run", RegistryClass::RunKeyMachine},
      {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", RegistryClass::RunKeyUser},
      {"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", RegistryClass::RunKeyMachine},
      {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
       RegistryClass::StartupApprovedKey},
      {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\x.exe",
       RegistryClass::IfeoKey},
      {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", RegistryClass::WinlogonKey},
      {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\AppInit_DLLs", RegistryClass::AppinitKey},
      {"HKLM\\Software\\Policies\\Microsoft\\Windows Defender", RegistryClass::DefenderPolicyKey},
      {"HKLM\\Software\\Policies\\Google\\Chrome", RegistryClass::BrowserPolicyKey},
      {"HKLM\\System\\CurrentControlSet\\Services\\x", RegistryClass::ServiceKey},
      {"HKCR\\*\\shellex\\ContextMenuHandlers\\x", RegistryClass::ShellExtensionKey},
      {"HKCU\\Software\\Classes\\CLSID\\{0}", RegistryClass::ComClassKey},
      {"HKCU\\Software\\Policies\\x", RegistryClass::SecurityPolicyKey},
      {"HKLM\\Software\\Vendor", RegistryClass::OtherKeyMachine},
      {"HKEY_LOCAL_MACHIN", RegistryClass::OtherKeyUser},
      {"HKCU\\Software\\Vendor", RegistryClass::OtherKeyUser},
  };
  for (const Key& k : keys) EXPECT_EQ(registry_key_class(k.key), k.c) << k.key;

  struct Net {
    const char* protocol;
    std::uint16_t port;
    NetworkClass c;
  };
  // Only "udp", in either letter case, selects the UDP classes. Other strings, including "udp6"
  // and the empty one, are classed by port as TCP, so "udp6" on 53 gives TcpOther and not UdpDns.
  const Net nets[] = {
      {"udp", 53, NetworkClass::UdpDns},     {"UDP", 53, NetworkClass::UdpDns},
      {"udp", 123, NetworkClass::UdpOther},  {"tcp", 53, NetworkClass::TcpOther},
      {"udp6", 53, NetworkClass::TcpOther},  {"tcp", 443, NetworkClass::TcpWeb},
      {"tcp", 21, NetworkClass::TcpFtp},     {"tcp", 22, NetworkClass::TcpSsh},
      {"tcp", 587, NetworkClass::TcpMail},   {"tcp", 445, NetworkClass::TcpSmb},
      {"tcp", 3389, NetworkClass::TcpRdp},   {"tcp", 5432, NetworkClass::TcpDatabase},
      {"", 8443, NetworkClass::TcpAltWeb},   {"tcp", 4444, NetworkClass::TcpOther},
  };
  for (const Net& n : nets) EXPECT_EQ(network_endpoint_class(n.protocol, n.port), n.c) << n.protocol << n.port;

  struct Access {
    const char* access;
    std::uint8_t level;
    const char* action;
  };
  // The strongest right in the list sets the level: PROCESS_DUP_HANDLE|PROCESS_VM_WRITE gives 2
  // because of the write. Names match in lower case too, and the numeric mask is accepted in place
  // of names.
  const Access accesses[] = {
      {"PROCESS_QUERY_LIMITED_INFORMATION", 0, "OPEN_PROCESS_QUERY"},
      {"PROCESS_VM_READ", 1, "OPEN_PROCESS_READ"},
      {"PROCESS_DUP_HANDLE|PROCESS_VM_WRITE", 2, "OPEN_PROCESS_WRITE"},
      {"process_create_thread", 2, "OPEN_PROCESS_WRITE"},
      {"0x1FFFFF", 3, "OPEN_PROCESS_ALL"},
      {"PROCESS_ALL_ACCESS", 3, "OPEN_PROCESS_ALL"},
  };
  const ProcessGraph g;
  for (const Access& a : accesses) {
    BehaviorEvent e = event(EventKind::HandleOpen);
    e.access = a.access;
    e.target_pid = 4;
    e.target_image = "C:\\Windows\\System32\\lsass.exe";
    const EventToken t = only_token(g, e);
    EXPECT_EQ(t.access_level, a.level) << a.access;
    EXPECT_EQ(token_action_word(t), a.action) << a.access;
    // Nothing in the event vouches for the target's signature; its class and verified mark come
    // from target_image.
    EXPECT_EQ(t.target, (ProcessRef{.pid = 4, .ppid = 0, .process_class = 20, .verified = true}));
  }
}

TEST(EventTokens, CrossProcessFileAndExitTokens) {
  const ProcessGraph g;
  BehaviorEvent mem = event(EventKind::ProcessMemoryWrite);
  mem.target_pid = 7;
  // The operation is compared with its letter case. This upper-case spelling is not recognized, so
  // the token keeps the plain memory-write action.
  mem.operation = "SET_THREAD_CONTEXT";
  EXPECT_EQ(token_action_word(only_token(g, mem)), "WRITE_PROCESS_MEM");
  mem.operation = "set_thread_context";
  EXPECT_EQ(token_action_word(only_token(g, mem)), "SET_THREAD_CONTEXT");
  EXPECT_EQ(token_action_word(only_token(g, event(EventKind::RemoteThread))), "CREATE_REMOTE_THREAD");
  EXPECT_EQ(token_action_word(only_token(g, event(EventKind::ApcQueue))), "QUEUE_APC");
  EXPECT_EQ(token_action_word(only_token(g, event(EventKind::ProcessExit))), "EXIT");
  // An unknown target image gives an unverified target.
  EXPECT_FALSE(only_token(g, mem).target.verified);

  struct Case {
    EventKind kind;
    const char* path;
    std::optional<double> entropy;
    const char* action;
    bool high_entropy;
    bool extension_changed;
  };
  // The entropy limit is inclusive: 7.5 sets the flag, while 7.49 or a missing value does not.
  // Only the writes get it, so the rename at 7.9 and the delete at 8.0 stay clear. Likewise a
  // second extension counts only on a rename: report.docx.locked sets extension_changed when
  // renamed but not when deleted.
  const Case cases[] = {
      {EventKind::FileWrite, "C:\\Users\\u\\report.docx", 7.5, "WRITE_FILE", true, false},
      {EventKind::FileWrite, "C:\\Users\\u\\report.docx", 7.49, "WRITE_FILE", false, false},
      {EventKind::FileWrite, "C:\\Users\\u\\report.docx", std::nullopt, "WRITE_FILE", false, false},
      {EventKind::FileRename, "C:\\Users\\u\\report.docx.locked", 7.9, "RENAME", false, true},
      {EventKind::FileRename, "C:\\Users\\u\\invoice.pdf.exe", std::nullopt, "RENAME", false, true},
      {EventKind::FileRename, "C:\\Users\\u\\report.docx", std::nullopt, "RENAME", false, false},
      {EventKind::FileDelete, "C:\\Users\\u\\report.docx.locked", 8.0, "DELETE", false, false},
  };
  for (const Case& c : cases) {
    BehaviorEvent e = event(c.kind);
    e.path = c.path;
    e.entropy = c.entropy;
    const EventToken t = only_token(g, e);
    EXPECT_EQ(t.kind, EventTokenKind::FileAction) << c.path;
    EXPECT_EQ(token_action_word(t), c.action) << c.path;
    EXPECT_EQ(t.flags.high_entropy, c.high_entropy) << c.path;
    EXPECT_EQ(t.flags.extension_changed, c.extension_changed) << c.path;
    // The path is hashed exactly as the event gives it, with no change of case or separators.
    EXPECT_EQ(t.path_hash, fnv1a64(c.path));
  }

  // The flag is judged on the loaded file: the acting image from event() lies in C:\Tools.
  BehaviorEvent load = event(EventKind::ImageLoad);
  load.path = "/tmp/.x/libevil.so";
  const EventToken t = only_token(g, load);
  EXPECT_EQ(token_action_word(t), "LOAD_IMAGE");
  EXPECT_TRUE(t.flags.from_temp_path);
}

TEST(EventTokens, TokensBecomeEdges) {
  ProcessGraph g;
  // Each event is tokenized against the graph its predecessors left. The start must come first,
  // because it gives pid 200 its node; the later events carry the default image of event(), yet
  // the sentence still shows the process as it was started.
  const auto feed = [&g](const BehaviorEvent& e) { add_tokens_to_graph(g, tokenize_event(g, e).tokens, e.ts_ms); };
  feed(start("vssadmin delete shadows /all", "C:\\Users\\u\\powershell.exe"));
  BehaviorEvent key = event(EventKind::RegistryWrite, 200);
  key.registry_key = "HKCU\\Software\\A";
  feed(key);
  key.registry_key = "HKCU\\Software\\B";
  feed(key);
  BehaviorEvent write = event(EventKind::FileWrite, 200);
  write.path = "C:\\Users\\u\\a.docx";
  write.entropy = 7.9;
  feed(write);
  BehaviorEvent handle = event(EventKind::HandleOpen, 200);
  handle.target_pid = 300;
  handle.access = "PROCESS_VM_WRITE";
  feed(handle);
  feed(event(EventKind::ProcessExit, 200));

  // One hop is enough for all seven edges, since each has pid 200 at one end. The first event
  // supplies two of them, the start and the shadow copy deletion.
  const auto s = process_sentence(g, 200, 1);
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> words;
  for (const SubgraphEdge& e : s->edges) {
    // An edge's source and target are positions in the sentence's node list, not pids or graph
    // ids.
    std::string w = std::string(entity_token_name(s->nodes[e.source])) + " " +
                    std::string(action_token_name(static_cast<ActionToken>(e.action))) + " " +
                    std::string(entity_token_name(s->nodes[e.target]));
    for (const std::string& m : modifier_words(*s, e)) w += " " + m;
    words.push_back(w);
  }
  EXPECT_EQ(words, (std::vector<std::string>{
                       "SYSTEM_PROCESS START UNVERIFIED_BINARY",
                       "UNVERIFIED_BINARY DELETE_SHADOW_COPY BACKUP_STORE",
                       "UNVERIFIED_BINARY SET_REG_VALUE OTHER_KEY_USER",
                       "UNVERIFIED_BINARY SET_REG_VALUE OTHER_KEY_USER",
                       "UNVERIFIED_BINARY WRITE_FILE DOCUMENT_FILE HIGH_ENTROPY",
                       "UNVERIFIED_BINARY OPEN_PROCESS_WRITE UNVERIFIED_BINARY CROSS_PROCESS",
                       "UNVERIFIED_BINARY EXIT KERNEL_SPACE",
                   }));
  // Both registry writes share one node; the graph keeps the unverified child's class.
  EXPECT_EQ(s->edges[2].target, s->edges[3].target);
  EXPECT_EQ(graph_process_token(g, 200)->member, static_cast<std::uint8_t>(ProcessClass::ShellProcess));
}

}  // namespace
}  // namespace velk::mosk

namespace velk::mosk {
namespace {

// Events of a parent that starts a child, writes its memory and sets its
// thread context, judged by the structural rules on the parent's sentence.
std::vector<std::string> hollowing_rules(std::string parent_image, bool parent_signed) {
  ProcessGraph g;
  const auto feed = [&g](const BehaviorEvent& e) { add_tokens_to_graph(g, tokenize_event(g, e).tokens, e.ts_ms); };
  // An ordinary load comes first so that pid 100 enters the graph through an event with the
  // parent's own signature flag. The start event knows the parent only by its image path.
  BehaviorEvent parent = event(EventKind::ImageLoad, 100);
  parent.image = parent_image;
  parent.is_signed = parent_signed;
  parent.path = "C:\\Windows\\System32\\kernel32.dll";
  feed(parent);
  BehaviorEvent child = start("svchost.exe -k netsvcs", "C:\\Windows\\System32\\svchost.exe");
  child.parent_image = parent_image;
  feed(child);
  BehaviorEvent write = event(EventKind::ProcessMemoryWrite, 100);
  write.image = parent_image;
  write.is_signed = parent_signed;
  // This is the pid that start() gives the child, so the start, the write and the context change
  // all join the same two processes.
  write.target_pid = 200;
  feed(write);
  // The same event is sent twice; the operation turns the second one into SET_THREAD_CONTEXT,
  // which gives the rules a separate edge after the memory write.
  write.operation = "set_thread_context";
  feed(write);
  const auto s = process_sentence(g, 100, 2);
  EXPECT_TRUE(s.has_value());
  // A missing sentence and a sentence without hits both return an empty list. The check above
  // tells them apart, which matters to the caller that expects no rules.
  return s ? structural_rule_ids(evaluate_structural_rules(*s)) : std::vector<std::string>{};
}

TEST(EventTokens, HollowingByEventsAndTheInstallerExemption) {
  EXPECT_EQ(hollowing_rules("C:\\Users\\u\\Downloads\\setup-helper.exe", false),
            std::vector<std::string>{"mosk.process_hollowing"});
  // The event sequence is the same as above; only the parent's image and signature differ.
  EXPECT_TRUE(hollowing_rules("C:\\Windows\\System32\\msiexec.exe", true).empty());
}

}  // namespace
}  // namespace velk::mosk
