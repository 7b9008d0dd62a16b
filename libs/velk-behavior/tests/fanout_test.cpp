// The fan-out to the decoy layer, against a recording stand-in of the layer.
#include "velk/behavior/fanout.h"

#include <gtest/gtest.h>

#include <map>

#include "velk/base/strings.h"

namespace velk::behavior {
namespace {

// Owns the strings that a DecoyView is built from, so the layer's list must not change while a
// locked state is in use.
struct Decoy {
  std::string id;
  DecoyKind kind;
  std::string location;
  std::vector<std::string> targets;
  std::uint16_t port = 0;
};

// Stands in for the decoy layer: the switches choose how it answers, and the other members record
// what the fan-out did with it and in which order.
class RecordingLayer : public DecoyLayerAccess {
 public:
  bool is_active = true;
  bool has_state = true;
  // When false, record_resonance still notes the touch but returns no observation, as if a filter
  // had discarded it.
  bool gate_keeps = true;
  std::vector<Decoy> decoys;
  // Folder spellings and the real path each stands for. The lookup is exact, and a folder that is
  // not listed has no canonical form.
  std::map<std::string, std::string> canonical;
  int locks = 0;
  // True exactly while a Locked object exists, which lets classify_resonance tell whether it is
  // called under the lock.
  bool locked = false;
  std::vector<DecoyTouch> touches;
  std::vector<std::pair<bool, std::string>> gate_args;  // signed, signer
  std::vector<std::vector<ResonanceObservation>> classified;
  bool classified_while_locked = false;

  bool active() const override { return is_active; }
  // The attempt is counted before the state is checked, so a test can tell "never asked" from
  // "asked and got none".
  std::unique_ptr<LockedDecoyState> lock_state() override {
    ++locks;
    if (!has_state) return nullptr;
    return std::make_unique<Locked>(*this);
  }
  std::string normalize_slashes(std::string_view text) const override {
    std::string s(text);
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return to_lower_ascii(s);
  }
  std::optional<std::string> canonical_folder(std::string_view folder) const override {
    const auto it = canonical.find(std::string(folder));
    if (it == canonical.end()) return std::nullopt;
    return it->second;
  }
  void classify_resonance(std::vector<ResonanceObservation> observations) override {
    // Once true it stays true, so a later correct call cannot cover up an earlier one made under
    // the lock.
    classified_while_locked = classified_while_locked || locked;
    classified.push_back(std::move(observations));
  }

 private:
  // Ties the locked flag to its lifetime: the constructor sets it and the destructor clears it. It
  // refers to the layer and must not outlive it.
  class Locked : public LockedDecoyState {
   public:
    explicit Locked(RecordingLayer& l) : l_(l) { l_.locked = true; }
    ~Locked() override { l_.locked = false; }
    std::size_t decoy_count() const override { return l_.decoys.size(); }
    DecoyView decoy(std::size_t i) const override {
      const Decoy& d = l_.decoys[i];
      return DecoyView{d.id, d.kind, d.location, d.targets, d.port};
    }
    std::optional<ResonanceObservation> record_resonance(DecoyTouch touch, bool is_signed,
                                                         std::string_view signer) override {
      // Arguments and touch are recorded before the gate decides, so tests can inspect what was
      // offered even when it is then discarded.
      l_.gate_args.emplace_back(is_signed, std::string(signer));
      l_.touches.push_back(touch);
      if (!l_.gate_keeps) return std::nullopt;
      return ResonanceObservation{touch.decoy_id, touch.ts_ms, 0.5, touch.pid, touch.touch_class};
    }

   private:
    RecordingLayer& l_;
  };
};

// Locations use the platform's own spelling, while targets are already normalized. The file name
// session_cache.dat counts as credential-like, so a plain read of this decoy is classed as
// CredentialRead.
const Decoy kSession{"t-session", DecoyKind::TempFile, "C:\\Users\\a\\Temp\\session_cache.dat",
                     {"c:/users/a/temp/session_cache.dat"}};
// Has a name that is not credential-like; reading it gives Read, which makes it the counterpart of
// the session decoy.
const Decoy kPlain{"t-plain", DecoyKind::TempFile, "C:\\Users\\a\\Notes\\notes.dat", {"c:/users/a/notes/notes.dat"}};
const Decoy kShared{"s-mem", DecoyKind::SharedMemory, "C:\\Users\\a\\mem\\seg.bin", {"c:/users/a/mem/seg.bin"}};
const Decoy kRegistry{"r-key", DecoyKind::RegistryKey, "HKCU\\Software\\VelkDecoy", {"hkcu/software/velkdecoy"}};
// Has no path targets at all, so it can be matched only through its port and a local host.
const Decoy kEndpoint{"e-port", DecoyKind::LocalEndpoint, "127.0.0.1:47011", {}, 47011};
// This decoy and the next carry the same target as kPlain but are of kinds that a file event must
// not touch, so a match by path alone would show up.
const Decoy kRoute{"f-route", DecoyKind::FakeRoute, "c:/users/a/notes/notes.dat", {"c:/users/a/notes/notes.dat"}};
const Decoy kEnv{"v-env", DecoyKind::EnvVar, "c:/users/a/notes/notes.dat", {"c:/users/a/notes/notes.dat"}};

// The pid, time and image are fixed because the checks below expect them to reach the recorded
// touch unchanged.
BehaviorEvent ev(EventKind kind, std::string path, std::string access = "") {
  BehaviorEvent e;
  e.kind = kind;
  e.pid = 4242;
  e.ts_ms = 99;
  e.image = "C:\\Users\\a\\evil.exe";
  e.path = std::move(path);
  e.access = std::move(access);
  return e;
}

// Maps one event to at most one touch and its class. Each case sets up its own decoys and names
// the decoy that should be touched, or none.
TEST(DecoyFanout, TouchClasses) {
  struct Case {
    std::string name;
    std::vector<Decoy> decoys;
    BehaviorEvent e;
    // Empty means that the event must leave the layer without a touch and without a
    // classification.
    std::optional<std::pair<std::string, TouchClass>> touch;
  };
  using enum TouchClass;
  using T = std::pair<std::string, TouchClass>;
  const std::string session = "C:\\Users\\a\\Temp\\session_cache.dat";
  const std::string plain = "C:\\Users\\a\\Notes\\notes.dat";
  auto with = [](BehaviorEvent e, auto&& fill) {
    fill(e);
    return e;
  };
  // Write access wins over the credential class: read_write on the session decoy gives Write, not
  // CredentialRead. Listing a folder counts only for the folder that directly holds the decoy, so
  // C:\Users\a is no match. A connection needs both the right port and a local or empty host, so
  // local:1 fails even though remote_port is right. A registry key below the target counts, but an
  // empty target must not match everything.
  std::vector<Case> cases = {
      {"write", {kSession}, ev(EventKind::FileWrite, session), T{"t-session", Write}},
      {"write other case", {kSession}, ev(EventKind::FileWrite, "c:/USERS/a/temp/SESSION_CACHE.DAT"), T{"t-session", Write}},
      {"rename", {kSession}, ev(EventKind::FileRename, session), T{"t-session", Write}},
      {"delete", {kShared}, ev(EventKind::FileDelete, "C:\\Users\\a\\mem\\seg.bin"), T{"s-mem", Write}},
      {"write elsewhere", {kSession}, ev(EventKind::FileWrite, session + ".bak"), std::nullopt},
      {"cred GENERIC_READ", {kSession}, ev(EventKind::HandleOpen, session, "GENERIC_READ"), T{"t-session", CredentialRead}},
      {"cred read_write", {kSession}, ev(EventKind::HandleOpen, session, "read_write"), T{"t-session", Write}},
      {"cred w", {kSession}, ev(EventKind::HandleOpen, session, "w"), T{"t-session", Write}},
      {"cred r", {kSession}, ev(EventKind::HandleOpen, session, "r"), T{"t-session", CredentialRead}},
      {"plain GENERIC_READ", {kPlain}, ev(EventKind::HandleOpen, plain, "GENERIC_READ"), T{"t-plain", Read}},
      {"plain read_write", {kPlain}, ev(EventKind::HandleOpen, plain, "read_write"), T{"t-plain", Write}},
      {"plain w", {kPlain}, ev(EventKind::HandleOpen, plain, "W"), T{"t-plain", Write}},
      {"plain r", {kPlain}, ev(EventKind::HandleOpen, plain, "r"), T{"t-plain", Read}},
      {"plain rw", {kPlain}, ev(EventKind::HandleOpen, plain, "FILE_RW"), T{"t-plain", Write}},
      {"readdir folder", {kSession, kPlain}, ev(EventKind::HandleOpen, "C:\\Users\\a\\Notes\\", "readdir"), T{"t-plain", Enumerate}},
      {"readdir empty", {kSession, kPlain}, ev(EventKind::HandleOpen, "", "readdir"), std::nullopt},
      {"readdir canonical", {kPlain}, ev(EventKind::HandleOpen, "/real/notes", "list_directory"), T{"t-plain", Enumerate}},
      {"readdir other", {kPlain}, ev(EventKind::HandleOpen, "C:\\Users\\a", "scandir"), std::nullopt},
      {"no access class", {kPlain}, ev(EventKind::HandleOpen, "C:\\Users\\a\\Notes", "read"), std::nullopt},
      {"start decoy", {kSession}, with(ev(EventKind::ProcessStart, ""), [&](auto& e) { e.image = session; }), T{"t-session", Execute}},
      {"start target", {kSession}, with(ev(EventKind::ProcessStart, ""), [&](auto& e) { e.target_image = session; }), T{"t-session", Execute}},
      {"load decoy", {kShared}, ev(EventKind::ImageLoad, "C:\\Users\\a\\mem\\seg.bin"), T{"s-mem", Execute}},
      {"exit decoy", {kSession}, ev(EventKind::ProcessExit, session), std::nullopt},
      {"loopback port", {kEndpoint}, ev(EventKind::NetworkConnect, "127.0.0.1:47011"), T{"e-port", Connect}},
      {"localhost port", {kEndpoint}, ev(EventKind::NetworkConnect, "localhost:47011"), T{"e-port", Connect}},
      {"remote port", {kEndpoint}, ev(EventKind::NetworkConnect, "10.0.0.1:47011"), std::nullopt},
      {"empty dest", {kEndpoint}, with(ev(EventKind::NetworkConnect, ""), [](auto& e) { e.remote_port = 47011; }), T{"e-port", Connect}},
      {"bare loopback", {kEndpoint}, with(ev(EventKind::NetworkConnect, "127.0.0.1"), [](auto& e) { e.remote_port = 47011; }), T{"e-port", Connect}},
      {"short host", {kEndpoint}, with(ev(EventKind::NetworkConnect, "local:1"), [](auto& e) { e.remote_port = 47011; }), std::nullopt},
      {"other port", {kEndpoint}, ev(EventKind::NetworkConnect, "127.0.0.1:47012"), std::nullopt},
      {"endpoint write", {kEndpoint}, ev(EventKind::FileWrite, "127.0.0.1:47011"), std::nullopt},
      {"registry write", {kRegistry}, with(ev(EventKind::RegistryWrite, ""), [](auto& e) { e.registry_key = "HKCU\\Software\\VelkDecoy\\Sub"; }), T{"r-key", Write}},
      {"registry path", {kRegistry}, ev(EventKind::RegistryWrite, "hkcu\\software\\velkdecoy"), T{"r-key", Write}},
      {"registry start", {kRegistry}, with(ev(EventKind::ProcessStart, ""), [](auto& e) { e.registry_key = "HKCU\\Software\\VelkDecoy\\Sub"; }), std::nullopt},
      {"registry open", {kRegistry}, with(ev(EventKind::HandleOpen, "", "query"), [](auto& e) { e.registry_key = "HKCU\\Software\\VelkDecoy"; }), T{"r-key", Read}},
      {"registry no target", {Decoy{"r-empty", DecoyKind::RegistryKey, "HKCU\\x", {""}}}, ev(EventKind::RegistryWrite, "hkcu/x"), std::nullopt},
      {"route and env", {kRoute, kEnv}, ev(EventKind::FileWrite, plain), std::nullopt},
      {"first decoy only", {kRoute, kPlain, Decoy{"t-copy", DecoyKind::TempFile, plain, kPlain.targets}}, ev(EventKind::FileWrite, plain), T{"t-plain", Write}},
  };
  for (Case& c : cases) {
    RecordingLayer layer;
    layer.decoys = c.decoys;
    // Lets the listing of /real/notes reach the decoy in the Notes folder: the two spellings
    // differ and agree only through the canonical form.
    layer.canonical["C:\\Users\\a\\Notes"] = "/real/notes";
    ScopedDecoyLayer use(layer);
    behavior_event_fanout(c.e);
    // The state is locked once per event, also when nothing matches and however many decoys there
    // are.
    EXPECT_EQ(layer.locks, 1) << c.name;
    if (!c.touch) {
      EXPECT_TRUE(layer.touches.empty()) << c.name;
      EXPECT_TRUE(layer.classified.empty()) << c.name;
      continue;
    }
    // Exactly one touch, even where a second decoy has the same target: the search ends at the
    // first that matches. Fatal, because the next lines read the first element.
    ASSERT_EQ(layer.touches.size(), 1u) << c.name;
    EXPECT_EQ(layer.touches[0].decoy_id, c.touch->first) << c.name;
    EXPECT_EQ(layer.touches[0].touch_class, c.touch->second) << c.name;
    EXPECT_EQ(layer.touches[0].image, c.e.image);
    EXPECT_EQ(layer.touches[0].pid, 4242u);
    EXPECT_EQ(layer.touches[0].ts_ms, 99u);
    ASSERT_EQ(layer.classified.size(), 1u) << c.name;
    EXPECT_EQ(layer.classified[0].size(), 1u);
    // The locked state has to be released before the observations are handed on; holding it during
    // classification would set this flag.
    EXPECT_FALSE(layer.classified_while_locked) << c.name;
  }
}

// Goes through the points where the fan-out ends early, from no layer at all to a gate that
// discards the touch, and checks how far each one gets.
TEST(DecoyFanout, LayerOffOrEmptyOrGateDrops) {
  const BehaviorEvent e = ev(EventKind::FileWrite, "C:\\Users\\a\\Notes\\notes.dat");
  behavior_event_fanout(e);  // no layer registered: nothing happens

  RecordingLayer off;
  off.is_active = false;
  off.decoys = {kPlain};
  {
    // The inner block ends the registration before the checks, and lets the next layer be
    // registered on its own.
    ScopedDecoyLayer use(off);
    behavior_event_fanout(e);
  }
  // An inactive layer is not even locked, although it holds a decoy that would match.
  EXPECT_EQ(off.locks, 0);
  EXPECT_TRUE(off.touches.empty());

  RecordingLayer empty;
  empty.has_state = false;
  {
    ScopedDecoyLayer use(empty);
    behavior_event_fanout(e);
  }
  // Here the lock was tried once and gave null, so the fan-out has to stop without using the
  // state.
  EXPECT_EQ(empty.locks, 1);
  EXPECT_TRUE(empty.classified.empty());

  RecordingLayer dropping;
  dropping.gate_keeps = false;
  dropping.decoys = {kPlain};
  BehaviorEvent signed_event = e;
  signed_event.is_signed = true;
  signed_event.signer = "Contoso Ltd";
  {
    ScopedDecoyLayer use(dropping);
    behavior_event_fanout(signed_event);
  }
  // The touch was offered with the event's signature and signer, but a discarded one must not lead
  // to a call with an empty list, hence no classification at all.
  ASSERT_EQ(dropping.touches.size(), 1u);
  EXPECT_EQ(dropping.gate_args[0], (std::pair<bool, std::string>{true, "Contoso Ltd"}));
  EXPECT_TRUE(dropping.classified.empty());
  // Once every scope has ended no layer is registered, as at the start, so the pointer to a local
  // object does not stay behind.
  EXPECT_EQ(registered_decoy_layer(), nullptr);
}

// Tests the helper functions on their own, without a layer or an event.
TEST(DecoyFanout, AccessClassesAndCredentialNames) {
  EXPECT_FALSE(access_is_write(""));
  EXPECT_TRUE(access_is_write("GENERIC_WRITE"));
  EXPECT_TRUE(access_is_write("w"));
  EXPECT_FALSE(access_is_write("r"));
  EXPECT_TRUE(access_is_write("rw"));
  // The short form w counts only as the complete text and is not searched for inside longer ones;
  // otherwise ww would be a write.
  EXPECT_FALSE(access_is_write("ww"));
  EXPECT_TRUE(access_is_enumerate("FILE_LIST_DIRECTORY"));
  EXPECT_TRUE(access_is_enumerate("enumerate"));
  EXPECT_FALSE(access_is_enumerate("read"));
  EXPECT_TRUE(credential_like_name("C:\\x\\Chrome_LOGIN_data"));
  EXPECT_TRUE(credential_like_name("/tmp/.oauth"));
  EXPECT_FALSE(credential_like_name("/tmp/token/"));  // ends with a separator: no name
  // Only the last path part is examined, so a telling folder name does not make the file inside it
  // credential-like.
  EXPECT_FALSE(credential_like_name("/session/notes.dat"));
}

}  // namespace
}  // namespace velk::behavior
