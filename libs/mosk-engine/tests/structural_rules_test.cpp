/*
 * Checks the rules that find attack patterns in a small graph of process actions, and the gate
 * that decides whether a graph is anomalous. A builder assembles the graph: nodes are typed
 * entities, edges are actions with flags, and insertion order gives the time order. The evaluator
 * turns the graph into hits of rule number and score, which helpers reduce to identifiers or to
 * the highest score. The gate takes those hits together with the distance between the graph's
 * embedding and a benign profile, and either one can open it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/mosk/structural_rules.h"

namespace velk::mosk {
namespace {

using A = ActionToken;
using P = ProcessClass;

// Base value for the flag helpers below, which copy it and raise one flag each, so a case differs
// from a plain edge in exactly that flag.
constexpr ModifierFlags kNoFlags{.high_entropy = false,
                                 .extension_changed = false,
                                 .honey_hit = false,
                                 .from_temp_path = false,
                                 .hidden_name = false,
                                 .double_extension = false,
                                 .forced_flag = false,
                                 .encoded_command = false};

ModifierFlags high_entropy() {
  ModifierFlags f = kNoFlags;
  f.high_entropy = true;
  return f;
}
ModifierFlags extension_changed() {
  ModifierFlags f = kNoFlags;
  f.extension_changed = true;
  return f;
}

// Node 0 is the actor, node 1 a second process; objects are added as needed.
struct Builder {
  ProcessSentence s;
  explicit Builder(EntityToken actor, EntityToken other = EntityToken::process(P::BrowserProcess)) {
    s.nodes = {actor, other};
  }
  std::uint32_t node(EntityToken t) {
    s.nodes.push_back(t);
    return static_cast<std::uint32_t>(s.nodes.size() - 1);
  }
  Builder& edge(std::uint32_t from, std::uint32_t to, A a, ModifierFlags f = kNoFlags) {
    // The stamp is the edge count before the push, so edges get 0, 1, 2 and so on. Rules that
    // depend on sequence thus see the order of the calls.
    s.edges.push_back(SubgraphEdge{
        .stamp = s.edges.size(), .source = from, .target = to, .action = static_cast<std::uint8_t>(a), .flags = f});
    return *this;
  }
  Builder& to_object(EntityToken object, A a, ModifierFlags f = kNoFlags, std::uint32_t times = 1) {
    // One call adds one node however large times is. Five calls make five objects with an edge
    // each, while times = 5 makes five edges to a single object; the mass rules are tested with
    // both shapes.
    const auto n = node(object);
    for (std::uint32_t i = 0; i < times; ++i) edge(0, n, a, f);
    return *this;
  }
};

const EntityToken kUnsigned = EntityToken::unverified_binary();

std::vector<std::string> ids_of(const ProcessSentence& s) { return structural_rule_ids(evaluate_structural_rules(s)); }

TEST(StructuralRules, InjectionChains) {
  const auto chain = [](EntityToken actor) {
    Builder b(actor);
    b.edge(0, 1, A::OpenProcessWrite).edge(0, 1, A::WriteProcessMem).edge(0, 1, A::ResumeThread);
    b.edge(0, 1, A::CreateRemoteThread);
    return b.s;
  };
  const auto hits = evaluate_structural_rules(chain(kUnsigned));
  // The chain also contains a remote thread from an unverified process, which alone would be rule
  // 1, but only the stronger rule 0 is reported. Installer and system processes are exempt from
  // the chain; a shell process is not.
  EXPECT_EQ(hits, (std::vector<StructuralHit>{{.score = 90, .rule = 0}}));
  EXPECT_TRUE(evaluate_structural_rules(chain(EntityToken::process(P::InstallerProcess))).empty());
  EXPECT_TRUE(evaluate_structural_rules(chain(EntityToken::process(P::SystemProcess))).empty());
  EXPECT_EQ(ids_of(chain(EntityToken::process(P::ShellProcess))), std::vector<std::string>{"mosk.process_hollowing"});

  // Steps out of order are no chain; a remote thread alone is rule 1 from an unverified process only.
  Builder wrong(kUnsigned);
  wrong.edge(0, 1, A::WriteProcessMem).edge(0, 1, A::Start).edge(0, 1, A::QueueApc);
  EXPECT_TRUE(evaluate_structural_rules(wrong.s).empty());
  Builder lone(kUnsigned);
  lone.edge(0, 1, A::CreateRemoteThread);
  EXPECT_EQ(evaluate_structural_rules(lone.s), (std::vector<StructuralHit>{{.score = 60, .rule = 1}}));
  // The roles are swapped here: a known tool acts on an unverified process. Rule 1 looks at the
  // class of the acting process, so there is no hit.
  Builder signed_lone(EntityToken::process(P::DevTool), kUnsigned);
  signed_lone.edge(0, 1, A::CreateRemoteThread);
  EXPECT_TRUE(evaluate_structural_rules(signed_lone.s).empty());
}

TEST(StructuralRules, CredentialsAndPersistence) {
  Builder lsass(kUnsigned, EntityToken::process(P::CredentialAuthority));
  lsass.edge(0, 1, A::OpenProcessRead);
  EXPECT_EQ(ids_of(lsass.s), std::vector<std::string>{"mosk.credential_dumping"});
  // Opening the credential process merely to query it is no hit; the same open for reading is.
  Builder query(kUnsigned, EntityToken::process(P::CredentialAuthority));
  query.edge(0, 1, A::OpenProcessQuery);
  EXPECT_TRUE(ids_of(query.s).empty());
  Builder file(kUnsigned);
  file.to_object(EntityToken::file(FileClass::CredentialFile), A::ReadFile);
  EXPECT_EQ(ids_of(file.s), std::vector<std::string>{"mosk.credential_dumping"});
  // Reading a credential file counts against the unverified reader above but not against a backup
  // tool.
  Builder signed_reader(EntityToken::process(P::BackupTool));
  signed_reader.to_object(EntityToken::file(FileClass::CredentialFile), A::ReadFile);
  EXPECT_TRUE(ids_of(signed_reader.s).empty());

  // Persistence rules follow the order of their first edges.
  Builder persist(kUnsigned);
  persist.to_object(EntityToken::file(FileClass::ScheduledTaskFile), A::WriteFile)
      .to_object(EntityToken::registry(RegistryClass::RunKeyUser), A::SetRegValue)
      .to_object(EntityToken::registry(RegistryClass::IfeoKey), A::CreateRegKey);
  // Hits follow the edges, not the rule numbers or scores: the task file written first puts rule 4
  // ahead of rule 3. Three edges give two hits, since a rule is listed once.
  EXPECT_EQ(evaluate_structural_rules(persist.s),
            (std::vector<StructuralHit>{{.score = 60, .rule = 4}, {.score = 70, .rule = 3}}));
  // Near misses for both persistence rules: a service key is not among the keys that count, and
  // reading a task file is not writing one.
  Builder other_key(kUnsigned);
  other_key.to_object(EntityToken::registry(RegistryClass::ServiceKey), A::SetRegValue)
      .to_object(EntityToken::file(FileClass::ScheduledTaskFile), A::ReadFile);
  EXPECT_TRUE(ids_of(other_key.s).empty());
}

TEST(StructuralRules, MassRewritesRenamesAndSabotage) {
  struct Case {
    const char* what;
    ProcessSentence sentence;
    std::vector<std::string> ids;
  };
  // Creates n separate files with one write each. The actor is an office process, which shows that
  // this rule does not need an unverified one.
  const auto rewrites = [](std::uint32_t n, FileClass c, ModifierFlags f) {
    Builder b(EntityToken::process(P::OfficeProcess));
    for (std::uint32_t i = 0; i < n; ++i) b.to_object(EntityToken::file(c), A::WriteFile, f);
    return b.s;
  };
  const auto renames = [](std::uint32_t n, ModifierFlags f) {
    // Here the n renames all lead to one node, so the rule has to count edges and not distinct
    // objects.
    Builder b(kUnsigned);
    b.to_object(EntityToken::file(FileClass::RansomExtensionFile), A::Rename, f, n);
    return b.s;
  };
  Builder shadow(kUnsigned);
  shadow.to_object(EntityToken::object(ObjectClass::BackupStore), A::DeleteShadowCopy)
      .to_object(EntityToken::object(ObjectClass::ServiceTarget), A::StopService);
  Builder stop_only(kUnsigned);
  stop_only.to_object(EntityToken::object(ObjectClass::ServiceTarget), A::StopService);
  Builder recovery(kUnsigned);
  recovery.to_object(EntityToken::object(ObjectClass::RecoveryConfig), A::DisableRecovery);

  // Both mass rules start at the fifth matching edge. The flag is part of the match: nine writes
  // without high entropy or seven renames without a changed extension stay silent. So is the file
  // class, as nine high-entropy writes to source files show.
  const Case cases[] = {
      {"four rewrites", rewrites(4, FileClass::DocumentFile, high_entropy()), {}},
      {"fifth rewrite", rewrites(5, FileClass::DocumentFile, high_entropy()), {"mosk.mass_encryption_rewrite"}},
      {"database rewrites", rewrites(5, FileClass::DatabaseFile, high_entropy()), {"mosk.mass_encryption_rewrite"}},
      {"text rewrites", rewrites(5, FileClass::TextFile, high_entropy()), {"mosk.mass_encryption_rewrite"}},
      {"low entropy", rewrites(9, FileClass::DocumentFile, kNoFlags), {}},
      {"source files", rewrites(9, FileClass::SourceFile, high_entropy()), {}},
      {"four renames", renames(4, extension_changed()), {}},
      {"five renames", renames(5, extension_changed()), {"mosk.mass_extension_change"}},
      {"plain renames", renames(7, kNoFlags), {}},
      {"shadow delete", shadow.s, {"mosk.backup_sabotage"}},
      {"service stop", stop_only.s, {}},
      {"recovery off", recovery.s, {"mosk.backup_sabotage"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(c.sentence), c.ids) << c.what;
}

TEST(StructuralRules, ScoresAndIds) {
  Builder b(kUnsigned);
  b.edge(0, 1, A::CreateRemoteThread).to_object(EntityToken::object(ObjectClass::BackupStore), A::DeleteBackup);
  const auto hits = evaluate_structural_rules(b.s);
  // The result is the larger score, 80, and not the sum with the 60 of the remote thread.
  EXPECT_EQ(max_structural_score(hits), 80u);
  EXPECT_EQ(structural_rule_ids(hits),
            (std::vector<std::string>{"mosk.remote_thread_injection", "mosk.backup_sabotage"}));
  EXPECT_EQ(max_structural_score({}), 0u);
  // An unknown rule number gives an empty identifier.
  EXPECT_EQ(structural_rule_id(8), "");
}

TEST(AnomalyGate, ProfileDistanceOrAnyHit) {
  const WlHashScheme scheme;
  Builder b(kUnsigned);
  b.edge(0, 1, A::CreateRemoteThread);
  const auto hits = evaluate_structural_rules(b.s);
  const auto embedding = scheme.embed(b.s);

  // Without a profile only a hit opens the gate.
  EXPECT_EQ(anomaly_gate(std::nullopt, scheme, b.s, hits), (AnomalyGate{.open = true, .distance_flag = false}));
  EXPECT_EQ(anomaly_gate(std::nullopt, scheme, b.s, {}), (AnomalyGate{.open = false, .distance_flag = false}));

  struct Case {
    std::vector<float> centroid;
    float threshold;
    bool open;
  };
  std::vector<float> opposite = embedding;
  for (float& v : opposite) v = -v;
  // No hits are passed in these cases, so the distance alone decides and open equals
  // distance_flag. A centroid that cannot be compared counts as far away, which means a broken
  // profile opens the gate instead of silencing it. The comparison is strict, and the limits 0.01
  // and 1.9 leave room for rounding around 0 and 2.
  const Case cases[] = {
      {std::vector<float>(64, 1.0f), 1.99f, true},  // wrong length: distance 2.0
      {std::vector<float>(64, 1.0f), 2.0f, false},  // ... which is not above 2.0
      {{}, 1.5f, true},                              // empty centroid
      {std::vector<float>(128, 0.0f), 1.5f, true},  // zero centroid
      {embedding, 0.01f, false},                    // the same point: distance 0
      {opposite, 1.9f, true},                        // the opposite point: distance 2
  };
  for (const Case& c : cases) {
    const BenignProfile profile{.embedder = "wl-hash-v1", .centroid = c.centroid, .threshold = c.threshold};
    const AnomalyGate gate = anomaly_gate(profile, scheme, b.s, {});
    EXPECT_EQ(gate, (AnomalyGate{.open = c.open, .distance_flag = c.open})) << c.centroid.size() << " " << c.threshold;
  }
}

}  // namespace
}  // namespace velk::mosk
