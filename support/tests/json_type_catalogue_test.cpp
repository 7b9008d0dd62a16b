/*
 * Checks how a type catalogue turns C++ types into JSON descriptions. Sample types come first,
 * then the specialisations that give them names, fields and words, then the tests. A test asks for
 * a type with type_of or answer_of, compares the short description it gets back, and in most cases
 * also looks up the fuller entries that the call left in the catalogue's definitions. Each test
 * builds its own catalogue, so no definition carries over to the next. The specialisations close
 * and reopen the namespace because they must follow the types they describe and precede the tests
 * that instantiate templates with them.
 */
#include "velk/base/json/type_catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "velk/base/json/writer.h"

namespace velk::json {
namespace {

enum class Tone { Calm, Loud };
enum class Unnamed { A, B };
struct Inner {
  bool on = false;
};
struct Tail {
  std::string note;
};
// The expected text in the first test follows these members one for one, so a change here needs
// the same change in the RecordShape below and in that text.
struct Wide {
  std::string name;
  std::optional<std::uint32_t> count;
  std::optional<std::string> label;
  std::vector<Inner> items;
  std::map<std::string, double> scores;
  std::set<Tone> tones;
  Unnamed unnamed = Unnamed::A;
  json::Value extra;
  Tail tail;
};
// Contains itself through a vector, so describing it has to end in a reference to its own name
// instead of descending again.
struct Nested {
  std::vector<Nested> children;
};
// Has no RecordShape; as an alternative of Step it is expected to appear with "fields":null.
struct Unit {};
struct Moved {
  std::string to;
};
// Deriving from std::variant makes a distinct type for VariantShape to be specialised on.
struct Step : std::variant<Unit, Moved> {};

namespace other {
// Shares its declared name with the Inner above but has a different field, which sets up the clash
// in the last test.
struct Inner {
  int n = 0;
};
}  // namespace other
struct Renamed {
  int n = 0;
};
struct Clashing {
  Inner a;
  other::Inner b;
  Renamed c;
};

}  // namespace
}  // namespace velk::json

template <>
struct velk::json::EnumWords<velk::json::Tone> {
  static constexpr std::string_view name = "Tone";
  static constexpr std::array words = {std::pair{Tone::Calm, std::string_view{"calm"}},
                                       std::pair{Tone::Loud, std::string_view{"loud"}}};
};
// Gives no name, so the words are written in place where the enum is used and no definition is
// added for it.
template <>
struct velk::json::EnumWords<velk::json::Unnamed> {
  static constexpr std::array words = {std::pair{Unnamed::A, std::string_view{"a"}},
                                       std::pair{Unnamed::B, std::string_view{"b"}}};
};
template <>
struct velk::json::RecordShape<velk::json::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("on", &Inner::on)};
};
template <>
struct velk::json::RecordShape<velk::json::Tail> {
  static constexpr std::string_view name = "Tail";
  static constexpr auto fields = std::tuple{field("note", &Tail::note)};
};
template <>
struct velk::json::RecordShape<velk::json::Wide> {
  static constexpr std::string_view name = "Wide";
  // The tuple's order is the order of the entries in the description. The flattened member takes
  // no key, and its entry holds only a reference to Tail.
  static constexpr auto fields = std::tuple{
      field("name", &Wide::name),           optional_field("count", &Wide::count),
      nullable_field("label", &Wide::label), default_field("items", &Wide::items),
      null_default_field("scores", &Wide::scores), field("tones", &Wide::tones),
      field("unnamed", &Wide::unnamed),     field("extra", &Wide::extra),
      flatten_field(&Wide::tail)};
};
template <>
struct velk::json::RecordShape<velk::json::Nested> {
  static constexpr std::string_view name = "Nested";
  static constexpr auto fields = std::tuple{field("children", &Nested::children)};
};
template <>
struct velk::json::RecordShape<velk::json::Moved> {
  static constexpr std::string_view name = "Moved";
  static constexpr auto fields = std::tuple{field("to", &Moved::to)};
};
template <>
struct velk::json::VariantShape<velk::json::Step> {
  static constexpr std::string_view name = "Step";
  // Words pair with the variant's alternatives by position: index 0 is Unit, index 1 is Moved.
  // Reordering one without the other would mislabel them.
  static constexpr std::array<std::string_view, 2> words = {"Unit", "Moved"};
};
template <>
struct velk::json::RecordShape<velk::json::other::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("n", &other::Inner::n)};
};
template <>
struct velk::json::RecordShape<velk::json::Renamed> {
  static constexpr std::string_view name = "Inner";
  // Overrides name in the catalogue: the definition is filed under RenamedInner, so it stays apart
  // from the two types called Inner.
  static constexpr std::string_view type_name = "RenamedInner";
  static constexpr auto fields = std::tuple{field("n", &Renamed::n)};
};
template <>
struct velk::json::RecordShape<velk::json::Clashing> {
  static constexpr std::string_view name = "Clashing";
  static constexpr auto fields =
      std::tuple{field("a", &Clashing::a), field("b", &Clashing::b), field("c", &Clashing::c)};
};

namespace velk::json {
namespace {

std::string text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

// A missing name gives "(none)", which is not JSON, so a comparison fails readably instead of
// dereferencing end().
std::string definition(const TypeCatalogue& c, std::string_view name) {
  auto it = c.definitions().find(name);
  return it == c.definitions().end() ? "(none)" : text(it->second);
}

TEST(TypeCatalogue, DescribesEveryFieldKindAndTheTypesItReaches) {
  TypeCatalogue c;
  EXPECT_EQ(text(c.type_of<Wide>()), R"({"ref":"Wide"})");
  EXPECT_EQ(definition(c, "Wide"),
            R"({"record":[)"
            R"({"key":"name","mode":"required","type":"string"},)"
            R"({"key":"count","mode":"optional","type":{"nullable":"number"}},)"
            R"({"key":"label","mode":"nullable","type":{"nullable":"string"}},)"
            R"({"key":"items","mode":"default","type":{"list":{"ref":"Inner"}}},)"
            R"({"key":"scores","mode":"null_default","type":{"map":"number"}},)"
            R"({"key":"tones","mode":"required","type":{"list":{"ref":"Tone"}}},)"
            R"({"key":"unnamed","mode":"required","type":{"words":["a","b"]}},)"
            R"({"key":"extra","mode":"required","type":"json"},)"
            R"({"flatten":{"ref":"Tail"}}]})");
  EXPECT_EQ(definition(c, "Inner"), R"({"record":[{"key":"on","mode":"required","type":"bool"}]})");
  EXPECT_EQ(definition(c, "Tone"), R"({"words":["calm","loud"]})");
  EXPECT_EQ(definition(c, "Tail"), R"({"record":[{"key":"note","mode":"required","type":"string"}]})");
  // Wide, Inner, Tone and Tail. Unnamed, the containers and the plain types are described in place
  // and add nothing.
  EXPECT_EQ(c.definitions().size(), 4u);
  EXPECT_TRUE(c.clashes().empty());
}

TEST(TypeCatalogue, DescribesVariantsAndRecordsThatContainThemselves) {
  TypeCatalogue c;
  EXPECT_EQ(text(c.type_of<Step>()), R"({"ref":"Step"})");
  EXPECT_EQ(definition(c, "Step"), R"({"variant":[{"word":"Unit","fields":null},{"word":"Moved","fields":{"ref":"Moved"}}]})");
  EXPECT_EQ(definition(c, "Moved"), R"({"record":[{"key":"to","mode":"required","type":"string"}]})");
  EXPECT_EQ(text(c.type_of<Nested>()), R"({"ref":"Nested"})");
  EXPECT_EQ(definition(c, "Nested"), R"({"record":[{"key":"children","mode":"required","type":{"list":{"ref":"Nested"}}}]})");
}

TEST(TypeCatalogue, AnswersAreTheResultsValueAndNullWithoutOne) {
  TypeCatalogue c;
  // The quotes belong to the expected text: the description is the JSON string "null", not a JSON
  // null.
  EXPECT_EQ(text(c.answer_of<void>()), R"("null")");
  EXPECT_EQ(text(c.answer_of<Status>()), R"("null")");
  // Result is unwrapped to its value type, whereas the optional on the next line stays visible as
  // nullable.
  EXPECT_EQ(text(c.answer_of<Result<std::vector<Inner>>>()), R"({"list":{"ref":"Inner"}})");
  EXPECT_EQ(text(c.answer_of<std::optional<std::string>>()), R"({"nullable":"string"})");
  EXPECT_EQ(text(c.answer_of<json::Value>()), R"("json")");
}

TEST(TypeCatalogue, NamesTwoTypesDeclaredUnderOneNameUnlessOneGivesItsTypeName) {
  TypeCatalogue c;
  // Called for its effect on the catalogue. Both a and b refer to "Inner", and the definition that
  // remains is the one with "on", from field a.
  c.type_of<Clashing>();
  c.type_of<Inner>();  // the same type again is no clash
  // The comparator has to be spelled out, since std::set compares equal only with a set of the
  // same type.
  EXPECT_EQ(c.clashes(), (std::set<std::string, std::less<>>{"Inner"}));
  EXPECT_EQ(definition(c, "Inner"), R"({"record":[{"key":"on","mode":"required","type":"bool"}]})");
  EXPECT_EQ(definition(c, "Clashing"),
            R"({"record":[{"key":"a","mode":"required","type":{"ref":"Inner"}},)"
            R"({"key":"b","mode":"required","type":{"ref":"Inner"}},)"
            R"({"key":"c","mode":"required","type":{"ref":"RenamedInner"}}]})");
  EXPECT_EQ(definition(c, "RenamedInner"), R"({"record":[{"key":"n","mode":"required","type":"number"}]})");
}

}  // namespace
}  // namespace velk::json
