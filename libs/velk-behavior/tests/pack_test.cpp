// The pack reader and the built-in pack.
#include <gtest/gtest.h>

#include "behavior_fixtures.h"
#include "velk/testing/scoped_env.h"

namespace velk::behavior {
namespace {

using testing::load;
using testing::load_error;
using testing::pack;
using testing::rule;
using testing::set;

// A bare string becomes a one-element list, so a key given as one word or as an array of that word
// compares equal to the same compiled vector.
std::vector<std::string> strings_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json::Value& s : v.as_array()) out.push_back(s.as_string());
  } else {
    out.push_back(v.as_string());
  }
  return out;
}

TEST(BuiltinPack, LoadsWith19RulesAndItsListsUnchanged) {
  // Loading reads this variable, and an inherited value of 1 would mark the engine as disabled.
  // Passing nullopt keeps it unset for the scope.
  velk::testing::ScopedEnv env("VELK_BEHAVIOR_DISABLE", std::nullopt);
  const BehaviorEngine eng = load(testing::builtin_pack_value());
  EXPECT_EQ(eng.rules.size(), 19u);
  EXPECT_EQ(eng.generation, 1u);
  EXPECT_EQ(eng.window_ms, 10000u);
  EXPECT_EQ(eng.max_events, 4096u);
  EXPECT_EQ(eng.max_nodes, 2048u);
  EXPECT_EQ(eng.alert_score, 40u);
  EXPECT_EQ(eng.high_score, 80u);
  EXPECT_FALSE(eng.degraded_reason.has_value());

  // Every list is stored exactly as the text gives it: the text is already
  // lower case with forward slashes.
  const json::Value doc = testing::builtin_pack_value();
  const json::Value& allow = *doc.find("allowlist");
  EXPECT_EQ(eng.allow.protected_path_prefixes, strings_of(*allow.find("protected_path_prefixes")));
  EXPECT_EQ(eng.allow.critical_basenames, strings_of(*allow.find("critical_basenames")));
  EXPECT_EQ(eng.allow.protected_kill_exceptions, strings_of(*allow.find("protected_kill_exceptions")));
  EXPECT_EQ(eng.allow.vendor_images, strings_of(*allow.find("vendor_images")));
  EXPECT_EQ(eng.allow.vendor_signed_images, strings_of(*allow.find("vendor_signed_images")));
  // A literal list as well: the comparisons above take both sides from the same pack text, so an
  // edit to that text would not make them fail.
  EXPECT_EQ(eng.allow.vendor_images,
            (std::vector<std::string>{"g++", "cmake", "doxygen", "link", "cl", "msbuild"}));
  const auto& rules = doc.find("rules")->as_array();
  // This has to stop the test, because the loop below uses the document's index on eng.rules and
  // would read past the end of a shorter vector.
  ASSERT_EQ(rules.size(), eng.rules.size());
  // Pairs keys of a when object with the members they compile to, so one loop covers nine lists.
  // kinds is left out because it is built from two keys, kind and kinds, and is checked by rule
  // index further down.
  const std::pair<const char*, std::vector<std::string> CompiledRule::*> lists[] = {
      {"ancestor_image_any", &CompiledRule::ancestor_image_any},
      {"actor_image_any", &CompiledRule::actor_image_any},
      {"cmdline_contains_any", &CompiledRule::cmdline_contains_any},
      {"cmdline_contains_all", &CompiledRule::cmdline_contains_all},
      {"cmdline_flag_any", &CompiledRule::cmdline_flag_any},
      {"path_contains_any", &CompiledRule::path_contains_any},
      {"extension_any", &CompiledRule::extension_any},
      {"target_image_any", &CompiledRule::target_image_any},
      {"access_any", &CompiledRule::access_any}};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json::Value& when = *rules[i].find("when");
    for (const auto& [key, member] : lists) {
      // A null pointer is an expected case: a key the rule does not give must compile to an empty
      // vector.
      const json::Value* given = when.find(key);
      EXPECT_EQ(eng.rules[i].*member, given ? strings_of(*given) : std::vector<std::string>{})
          << eng.rules[i].id << " " << key;
    }
    EXPECT_EQ(eng.rules[i].explanation, rules[i].find("explanation")->as_string());
    EXPECT_EQ(eng.rules[i].subject, Subject::Actor);
  }
  // From here on rules are picked by position. Compiled rules keep the document's order, so
  // inserting or moving a rule in the built-in pack shifts these indexes.
  EXPECT_EQ(eng.rules[3].id, "ransom-extension-velocity");
  EXPECT_EQ(eng.rules[3].min_hits, 10u);
  EXPECT_EQ(eng.rules[4].entropy_gte, 7.2);
  EXPECT_EQ(eng.rules[13].kinds, (std::vector<std::string>{"registry_write", "process_start", "file_write"}));
  for (std::size_t i : {3, 4, 14, 15}) {
    EXPECT_EQ(eng.rules[i].kinds, (std::vector<std::string>{"file_write", "file_rename"})) << i;
  }
  EXPECT_EQ(eng.rules[18].technique, "T1562.001");
}

TEST(BuiltinPack, TheCellHoldsTheBuiltinEngine) {
  auto cell = lock_behavior_engine_cell();
  // Nothing is loaded here first, so the cell has to come with its engine. The test stops if it
  // does not, since the next line dereferences the optional.
  ASSERT_TRUE(cell->engine.has_value());
  EXPECT_EQ(cell->engine->rules.size(), 19u);
  EXPECT_TRUE(cell->mosk_enabled);
  EXPECT_FALSE(cell->containment_override.has_value());
}

// Several upper limits are tested as neighbours, the last value accepted and the first refused:
// window_ms 3,600,000 loads and 3,600,001 does not, an id of 64 characters loads and one of 65
// does not.
TEST(PackLoad, Refusals) {
  struct Case {
    std::string name;
    json::Value pack;
    std::string error;  // after "rules rejected: "; "<loaded>" when it loads
  };
  auto with = [](std::string_view key, json::Value v, json::Value p) {
    set(p, key, std::move(v));
    return p;
  };
  // The default rule has the id r, which is why the expected score messages begin with that
  // letter.
  auto rule_with = [](std::string_view key, json::Value v, json::Value r = rule("r")) {
    set(r, key, std::move(v));
    return r;
  };
  // The rows built with this show what counts as a filter: an empty object, an empty kinds list
  // and null values all end as "matches everything", while cross_process false is a condition in
  // its own right and loads.
  auto when = [](std::initializer_list<json::Member> m) { return json::Value::object(m); };
  const std::string id64(64, 'i');
  const std::string id65(65, 'i');
  // The first row has two faults, no rules and window_ms 0, and so pins the order: missing rules
  // are reported before the range. A points value of -1 or 4294967296, one past the largest u32,
  // is refused by the reader and so gets its text, not the message about a bad score.
  std::vector<Case> cases = {
      {"rules first", with("window_ms", 0, pack({})), "pack has no rules"},
      {"window max", with("window_ms", 3'600'000, pack({rule("r")})), "<loaded>"},
      {"window above", with("window_ms", 3'600'001, pack({rule("r")})), "window_ms out of range"},
      {"window zero", with("window_ms", 0, pack({rule("r")})), "window_ms out of range"},
      {"events max", with("max_events", 65'536, pack({rule("r")})), "<loaded>"},
      {"events above", with("max_events", 65'537, pack({rule("r")})), "max_events out of range"},
      {"nodes max", with("max_nodes", 65'536, pack({rule("r")})), "<loaded>"},
      {"nodes above", with("max_nodes", 65'537, pack({rule("r")})), "max_nodes out of range"},
      {"id 64", pack({rule(id64)}), "<loaded>"},
      {"id 65", pack({rule(id65)}), "bad rule id " + id65},
      {"id empty", pack({rule("")}), "bad rule id "},
      {"id twice", pack({rule("a"), rule("b"), rule("a")}), "bad rule id a"},
      {"id case", pack({rule("a"), rule("A")}), "<loaded>"},
      {"points 100", pack({rule_with("points", 100)}), "<loaded>"},
      {"points 101", pack({rule_with("points", 101)}), "r has an empty explanation or a bad score"},
      {"points 0", pack({rule_with("points", 0)}), "r has an empty explanation or a bad score"},
      {"min_hits 0", pack({rule_with("min_hits", 0)}), "r has an empty explanation or a bad score"},
      {"explanation", pack({rule_with("explanation", "")}), "r has an empty explanation or a bad score"},
      {"kind case", pack({rule("r", when({{"kind", "File_write"}}))}), "r has unknown kind File_write"},
      {"kinds unknown", pack({rule("r", when({{"kinds", json::Value::array({"file_write", "nope"})}}))}),
       "r has unknown kind nope"},
      {"empty when", pack({rule("r", when({}))}), "r matches everything"},
      {"empty kinds", pack({rule("r", when({{"kinds", json::Value::array()}}))}), "r matches everything"},
      {"null filters", pack({rule("r", when({{"kind", nullptr}, {"access_any", nullptr}}))}),
       "r matches everything"},
      {"cross false", pack({rule("r", when({{"cross_process", false}}))}), "<loaded>"},
      {"entropy 8", pack({rule("r", when({{"entropy_gte", 8}}))}), "<loaded>"},
      {"entropy 8.5", pack({rule("r", when({{"entropy_gte", 8.5}}))}), "r entropy_gte out of range"},
      {"entropy neg", pack({rule("r", when({{"entropy_gte", -0.1}}))}), "r entropy_gte out of range"},
      {"no subject", pack({rule("r")}), "<loaded>"},
      // Reader errors carry the record codec's text.
      {"pack key", with("generatoin", 1, pack({rule("r")})),
       "unknown field `generatoin`, expected one of `generation`, `window_ms`, `max_events`, `max_nodes`, "
       "`alert_score`, `high_score`, `allowlist`, `rules`"},
      {"pack key twice",
       json::Value(json::Object{{"generation", 1}, {"generation", 2}}), "duplicate field `generation`"},
      {"when key", pack({rule("r", when({{"kind", "file_write"}, {"kindz", "x"}}))}),
       "unknown field `kindz`, expected one of `kind`, `kinds`, `cross_process`, `ancestor_image_any`, "
       "`actor_image_any`, `cmdline_contains_any`, `cmdline_contains_all`, `cmdline_flag_any`"},  // cut at 180
      {"no when", [] {
         // The helper's rule comes with a when object, so the key is erased to reach this error. A
         // missing when fails in the reader, whereas an empty one is read and then refused as
         // matching everything.
         json::Value r = rule("r");
         testing::erase(r, "when");
         return pack({r});
       }(), "missing field `when`"},
      {"severity", pack({rule_with("severity", "critical")}),
       "unknown variant `critical`, expected one of `low`, `medium`, `high`"},
      {"negative", pack({rule_with("points", -1)}), "invalid value: integer `-1`, expected u32"},
      {"fraction", pack({rule_with("min_hits", 1.5)}), "invalid type: floating point `1.5`, expected u32"},
      {"too large", pack({rule_with("points", 4'294'967'296)}),
       "invalid value: integer `4294967296`, expected u32"},
      {"allow key", [] {
         json::Value p = pack({rule("r")});
         json::Value a = *p.find("allowlist");
         set(a, "vendor_imagez", json::Value::array());
         set(p, "allowlist", a);
         return p;
       }(), "unknown field `vendor_imagez`, expected one of `protected_path_prefixes`, `critical_basenames`, "
            "`protected_kill_exceptions`, `vendor_images`, `vendor_signed_images`"},
  };
  for (const Case& c : cases) {
    const std::string want = c.error == "<loaded>" ? c.error : std::string(kRulesRejected) + c.error;
    EXPECT_EQ(load_error(c.pack), want) << c.name;
  }
  // Trailing characters and empty text must fail under the common prefix too. rfind from position
  // 0 can match only at the start, so a result of 0 means the message begins with it; the rest of
  // the wording is left open.
  EXPECT_EQ(behavior_pack_load("{} x").error().rfind("rules rejected: ", 0), 0u);
  EXPECT_EQ(behavior_pack_load("").error().rfind("rules rejected: ", 0), 0u);
}

// The opening up to the backquote takes 17 bytes and the word 201, so byte 180 falls inside the
// word: the expected message is the opening plus the word's first 163 bytes. The rejection prefix
// is not counted in the 180.
TEST(PackLoad, ReaderMessageIsCutAt180BytesOnACharacterBoundary) {
  // An unknown kind word is echoed by the reader inside its message.
  const std::string word = "x" + std::string(200, 'a');
  json::Value p = pack({rule("r")});
  set(p, "rules", json::Value::array({[&] {
        json::Value r = rule("r");
        set(r, "severity", word);
        return r;
      }()}));
  const std::string e = load_error(p);
  ASSERT_EQ(e.size(), kRulesRejected.size() + 180) << e;
  EXPECT_EQ(e, std::string(kRulesRejected) + ("unknown variant `" + word).substr(0, 180));

  // With a two-byte character across bytes 180 and 181 the cut comes before it.
  const std::string prefix = "unknown variant `";
  // The 17 bytes of the opening and 162 letters make 179, which puts the accented letter on bytes
  // 180 and 181. A plain cut at 180 would leave half a character, so 179 bytes are expected.
  const std::string wide = std::string(179 - prefix.size(), 'a') + "\xC3\xA9" + std::string(40, 'b');
  set(p, "rules", json::Value::array({[&] {
        json::Value r = rule("r");
        set(r, "severity", wide);
        return r;
      }()}));
  EXPECT_EQ(load_error(p), std::string(kRulesRejected) + prefix + std::string(179 - prefix.size(), 'a'));
}

TEST(PackLoad, CompiledFormsAndKindOrder) {
  // Both keys are given and end in one list, the entries of kinds first and the single kind after
  // them.
  json::Value r = rule("r", json::Value::object({{"kinds", json::Value::array({"file_write"})},
                                                 {"kind", "file_rename"},
                                                 {"path_contains_any", json::Value::array({"C:\\Users\\X\\Run"})},
                                                 {"actor_image_any", json::Value::array({"PowerShell.EXE"})}}));
  json::Value p = pack({r});
  json::Value allow = *p.find("allowlist");
  set(allow, "protected_path_prefixes", json::Value::array({"C:\\Windows\\"}));
  set(p, "allowlist", allow);
  const BehaviorEngine eng = load(p);
  ASSERT_EQ(eng.rules.size(), 1u);
  EXPECT_EQ(eng.rules[0].kinds, (std::vector<std::string>{"file_write", "file_rename"}));
  EXPECT_EQ(eng.rules[0].path_contains_any, (std::vector<std::string>{"c:/users/x/run"}));
  EXPECT_EQ(eng.rules[0].actor_image_any, (std::vector<std::string>{"powershell.exe"}));
  // Protected prefixes are lower-cased but keep their backslashes, unlike path_contains_any above,
  // whose backslashes became forward slashes.
  EXPECT_EQ(eng.allow.protected_path_prefixes, (std::vector<std::string>{"c:\\windows\\"}));
  EXPECT_EQ(eng.rules[0].subject, Subject::Actor);
}

TEST(PackLoad, OnlyTheExactValueOneDisables) {
  // The value is compared untrimmed, so a leading space is enough to leave the engine enabled, as
  // are an empty value and a byte that is not valid UTF-8.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {" 1", false}, {"yes", false}, {"", false}, {"\xFF", false}, {std::nullopt, false}};
  for (const auto& [value, disabled] : cases) {
    velk::testing::ScopedEnv env("VELK_BEHAVIOR_DISABLE", value);
    const BehaviorEngine eng = load(pack({rule("r")}));
    EXPECT_EQ(eng.disabled_by_environment, disabled) << value.value_or("<unset>");
    const EngineStatus s = engine_status_snapshot(eng);
    // A disabled engine still loads without an error; the switch shows in the status, as unhealthy
    // with the variable named as the reason.
    EXPECT_EQ(s.healthy, !disabled);
    EXPECT_EQ(s.degraded_reason, disabled ? std::optional<std::string>("VELK_BEHAVIOR_DISABLE=1") : std::nullopt);
  }
}

TEST(PackLoad, NormalizeRulePath) {
  // Only ASCII letters are folded: EXE becomes exe, while the non-ASCII capital keeps its case.
  EXPECT_EQ(normalize_rule_path("C:\\Windows\\System32\\Ä.EXE"), "c:/windows/system32/Ä.exe");
}

}  // namespace
}  // namespace velk::behavior
