/*
 * Checks the JSON writer and the typed decoder, mostly by comparing exact output and exact error
 * texts. Small records and enums are declared first, and their RecordShape and EnumWords
 * specializations tell the codec which keys, words and options apply. The tests then go from plain
 * values to records, enums and variants with fields, using decode_text to read and encode or
 * Writer to write. Error texts are compared in full, because their wording and the choice of which
 * error comes first are part of the behaviour being fixed. Records and enums from the support
 * headers are used beside the local ones.
 */
#include "velk/base/json/codec.h"
#include "velk/base/json/words.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "support/records/enums.h"
#include "support/records/quarantine.h"

namespace velk::json {
namespace {

// Small records that exercise the field kinds and the positional form.
struct Pos {
  // The order of the fields in the shape below is also their order in the array form, so ["a",1]
  // fills the first two.
  std::string a;
  std::uint32_t b = 0;
  std::optional<std::string> c;
};
// With a single field, its length error says "1 element" and not "elements".
struct One {
  bool flag = false;
};
struct Kinds {
  // opt and nul have the same type but different shapes: an empty opt is left out of the output,
  // while an empty nul is written as null.
  std::optional<std::string> opt;
  std::optional<std::string> nul;
  // A default other than zero shows that an absent key keeps the member's initializer instead of
  // clearing the value.
  int dflt = 7;
  std::vector<One> list;
};
// inner starts as true although One's own flag starts as false. That tells the member's default
// apart from a newly made One.
struct WithInner {
  std::uint32_t n = 0;
  One inner{true};
};
// Has one required and one optional field, and its shape refuses keys that are not listed.
struct Closed {
  std::string a;
  std::optional<std::uint32_t> b;
};
struct ClosedOne {
  bool flag = false;
};
// The enums have one, two and three words because the error for an unknown word is phrased by
// count: a lone word, two joined by "or", or a "one of" list.
enum class Single { Only };
enum class Pair { Left, Right };
// The enumerators stand in the same order as their words, so position 2 and the word "two" mean
// the same value.
enum class Indexed { Zero, One, Two };
// The positional form with every value required.
struct Strict {
  std::string a;
  std::optional<std::string> b;
};
// Outer keys decoded first, the rest into a flattened body.
struct Body {
  std::string at;
  std::optional<std::uint32_t> n;
  // Lets a decoded record be compared as a whole with the one that was encoded.
  bool operator==(const Body&) const = default;
};
// The body sits between two plain fields, so the tests can see that its keys are written at that
// place and not at the end.
struct Outer {
  std::string id;
  Body body;
  std::string tail;
  bool operator==(const Outer&) const = default;
};

}  // namespace
}  // namespace velk::json

// The specializations stand outside the unnamed namespace, because a template may be specialized
// only in a namespace that encloses it. They also have to come before the first use of the codec
// with these types.
template <>
struct velk::json::RecordShape<velk::json::Pos> {
  static constexpr std::string_view name = "Pos";
  // Allows an array in place of an object. Without this flag a sequence is refused as a type
  // error, as the tests with ManifestEntry and Outer show.
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("a", &Pos::a), field("b", &Pos::b), optional_field("c", &Pos::c)};
};
template <>
struct velk::json::RecordShape<velk::json::One> {
  static constexpr std::string_view name = "One";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("flag", &One::flag)};
};
template <>
struct velk::json::RecordShape<velk::json::WithInner> {
  static constexpr std::string_view name = "WithInner";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("n", &WithInner::n), null_default_field("inner", &WithInner::inner)};
};
// Puts the field kinds that may be absent side by side. There is no accepts_array here, yet the
// elements of list may be arrays because that is decided by the shape of One.
template <>
struct velk::json::RecordShape<velk::json::Kinds> {
  static constexpr std::string_view name = "Kinds";
  static constexpr auto fields =
      std::tuple{optional_field("opt", &Kinds::opt), nullable_field("nul", &Kinds::nul),
                 default_field("dflt", &Kinds::dflt), default_field("list", &Kinds::list)};
};
template <>
struct velk::json::RecordShape<velk::json::Closed> {
  static constexpr std::string_view name = "Closed";
  // Unlisted keys are skipped unless this is set. With it, the first one met becomes an error that
  // lists the known keys.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("a", &Closed::a), optional_field("b", &Closed::b)};
};
template <>
struct velk::json::RecordShape<velk::json::ClosedOne> {
  static constexpr std::string_view name = "ClosedOne";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("flag", &ClosedOne::flag)};
};
template <>
struct velk::json::EnumWords<velk::json::Single> {
  static constexpr std::array words = {std::pair{Single::Only, std::string_view{"only"}}};
};
// The order of this table is the order in which an error lists the words.
template <>
struct velk::json::EnumWords<velk::json::Pair> {
  static constexpr std::array words = {std::pair{Pair::Left, std::string_view{"left"}},
                                       std::pair{Pair::Right, std::string_view{"right"}}};
};

template <>
struct velk::json::EnumWords<velk::json::Indexed> {
  // Lets a number stand for a word by its position, here from 0 to 2. The other two enums leave
  // this out and accept words alone.
  static constexpr bool accepts_index = true;
  static constexpr std::array words = {std::pair{Indexed::Zero, std::string_view{"zero"}},
                                       std::pair{Indexed::One, std::string_view{"one"}},
                                       std::pair{Indexed::Two, std::string_view{"two"}}};
};
template <>
struct velk::json::RecordShape<velk::json::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool accepts_array = true;
  // Turns off the rule that optional values at the end of an array may be left out: ["a"] fails
  // and ["a",null] decodes.
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("a", &Strict::a), optional_field("b", &Strict::b)};
};
template <>
struct velk::json::RecordShape<velk::json::Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields = std::tuple{field("at", &Body::at), nullable_field("n", &Body::n)};
};
template <>
struct velk::json::RecordShape<velk::json::Outer> {
  static constexpr std::string_view name = "Outer";
  // The flattened field has no name of its own, since the keys of the body appear directly among
  // those of the outer record.
  static constexpr auto fields =
      std::tuple{field("id", &Outer::id), flatten_field(&Outer::body), field("tail", &Outer::tail)};
};

namespace velk::json {
namespace {

// Returns a fixed word when decoding succeeds, so that a case which should have failed shows up as
// a readable mismatch. An error is not asked from a result that has none.
template <class T>
std::string error_of(std::string_view json) {
  auto r = decode_text<T>(json);
  return r.ok() ? std::string("<decoded>") : r.error();
}

TEST(JsonWriter, StringEscapes) {
  // The case with \x00 gives its length of 4, because a string built from the bare literal would
  // end at the first zero byte. A cut-off sequence such as E2 80 gives one U+FFFD, whereas ED A0
  // 80 gives three, since A0 may not follow ED and no two of its bytes belong together.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xF0\x9F\x98\x80\""},
      {"\u2028", "\"\u2028\""},
      // Ill-formed UTF-8 becomes U+FFFD (one per maximal ill-formed part), so the output stays valid.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encode(in), out);
    // Parsing the output again shows that even repaired text is valid JSON.
    EXPECT_TRUE(parse(encode(in)).ok()) << out;
  }
}

TEST(JsonWriter, Numbers) {
  // A float is written with the shortest digits that identify it as a float. Widened to double
  // first, the same value needs many more digits, as the third check shows.
  EXPECT_EQ(encode(0.85f), "0.85");
  EXPECT_EQ(encode(0.85), "0.85");
  EXPECT_EQ(encode(static_cast<double>(0.85f)), "0.8500000238418579");
  // Whole values keep ".0" so that they read back as floats. The exponent form starts at 1e16 on
  // the large side and is used for 1e-7 on the small side, while 0.0001 is still written out. NaN
  // and infinity have no JSON form and become null.
  const std::pair<double, std::string> doubles[] = {
      {1.0, "1.0"},     {-0.0, "-0.0"},   {123.456, "123.456"},      {0.0001, "0.0001"},
      {1e-7, "1e-7"},   {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.5e300, "1.5e300"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : doubles) EXPECT_EQ(encode(d), text);
  // The largest unsigned and the smallest signed 64-bit values must come out with all their
  // digits, which a detour through double would lose.
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // Every float reads back as a float with the same value.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 1e21, 123456789.0}) {
    auto v = parse(encode(d));
    ASSERT_TRUE(v.ok() && v->is_float()) << encode(d);
    // Exact equality is intended: the text has to carry enough digits to restore the same double,
    // down to the smallest one.
    EXPECT_EQ(v->as_float(), d);
  }
}

// Unlike encode, this form has no ".0" and no exponent, and it spells out NaN and infinity,
// because it is meant for messages and not for JSON.
TEST(JsonWriter, DecimalTextForMessages) {
  const std::pair<double, std::string> cases[] = {
      {97.0, "97"},     {95.5, "95.5"},   {69.5, "69.5"},   {0.1, "0.1"},     {-0.0, "-0"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(decimal_text(d), text);
  // The text is "0.", 323 zeros and a 5, which makes 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(decimal_text(5e-324).size(), 326u);  // the smallest double in full, no exponent
}

TEST(JsonWriter, PrettyAndCompactForms) {
  // The object holds a filled and an empty list and a filled and an empty object, since empty ones
  // stay on a single line in the pretty form. Keys are written in the order given here, not
  // sorted.
  Value v = Value::object({{"a", 1}, {"list", Value::array({true, nullptr})}, {"empty", Value::array()},
                           {"obj", Value::object()}, {"nested", Value::object({{"k", "v"}})}});
  EXPECT_EQ(encode(v), R"({"a":1,"list":[true,null],"empty":[],"obj":{},"nested":{"k":"v"}})");
  EXPECT_EQ(encode_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(encode_pretty(Value::array()), "[]");

  Writer w;
  // raw puts the text into the output as it stands, so [1] becomes a list and not a quoted string.
  w.begin_object().key("n").value(5).key("s").value("x").key("raw").raw("[1]").end_object();
  EXPECT_EQ(w.str(), R"({"n":5,"s":"x","raw":[1]})");

  // The spaced form adds one blank after each colon and comma but has no line breaks.
  Writer spaced(Writer::Style::Spaced);
  spaced.begin_object().key("a").value(1).key("b").begin_array().value(2).value(3).end_array().end_object();
  EXPECT_EQ(spaced.str(), R"({"a": 1, "b": [2, 3]})");
}

// The digits are rounded from the exact binary value. 0.0078125 can be stored exactly and lies
// midway between 0.007812 and 0.007813, so it goes to the even digit.
TEST(JsonWriter, FixedDecimalsRoundCorrectly) {
  const std::pair<double, std::string> cases[] = {
      {12.5, "12.500000"}, {0.0, "0.000000"}, {-1.25, "-1.250000"}, {0.0078125, "0.007812"},  // a tie: to even
      {1e20, "100000000000000000000.000000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& [d, text] : cases) {
    Writer w;
    w.fixed(d, 6);
    EXPECT_EQ(w.str(), text) << d;
  }
  Writer w;
  // With 0 decimals the point is left out as well, and 0.5 is again a tie that goes to the even
  // digit, 0.
  w.begin_array().fixed(7.53, 2).fixed(0.5, 0).end_array();
  EXPECT_EQ(w.str(), "[7.53,0]");
}

// One input is run through three styles. The sample mixes short escapes, other controls, DEL,
// U+0085, U+00A0, two ill-formed sequences and a final zero byte; the length of 24 keeps that last
// byte in the string.
TEST(JsonWriter, StringStylesForFixedFileForms) {
  const std::string in = std::string("q\"\\ \b\f\t\r\n\x01\x7f|\xC2\x85|\xC2\xA0|\xFF|\xE2\x82|\0", 24);
  struct Case {
    StringStyle style;
    std::string out;
  };
  // The default repairs ill-formed bytes and leaves DEL and U+0085 alone. The second style escapes
  // those two, writes \b and \f in the long form and keeps bad bytes raw. The third turns controls
  // into one blank each, U+0085 included although it is two bytes long, but keeps the line feed as
  // \n. U+00A0 is not a control character and stays the same in all three.
  const Case cases[] = {
      {StringStyle{}, "q\\\"\\\\ \\b\\f\\t\\r\\n\\u0001\x7f|\xC2\x85|\xC2\xA0|\xEF\xBF\xBD|\xEF\xBF\xBD|\\u0000"},
      {StringStyle{.short_backspace_formfeed = false, .escape_del_and_c1 = true, .repair_utf8 = false},
       "q\\\"\\\\ \\u0008\\u000c\\t\\r\\n\\u0001\\u007f|\\u0085|\xC2\xA0|\xFF|\xE2\x82|\\u0000"},
      {StringStyle{.blank_controls = true, .repair_utf8 = false},
       "q\\\"\\\\     \\n  | |\xC2\xA0|\xFF|\xE2\x82| "},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, in, c.style);
    EXPECT_EQ(out, c.out);
    // The same style given to a Writer must produce the same text for a value, so the two ways in
    // cannot drift apart.
    Writer w(Writer::Style::Compact, c.style);
    w.begin_object().key("k").value(in).end_object();
    EXPECT_EQ(w.str(), "{\"k\":\"" + c.out + "\"}");
  }
}

// "invalid type" is for the wrong kind of JSON value, and "invalid value" for an integer that does
// not fit the target. 256 is an integer but too large for u8, while 1.0 is refused for u64 because
// its text makes it a float.
TEST(JsonDecode, StandardTypeMismatches) {
  struct Case {
    std::string json;
    // Holds error_of for one target type, so that cases with different types fit in the same
    // table.
    std::function<std::string(std::string_view)> run;
    std::string error;
  };
  const Case cases[] = {
      {"\"5\"", error_of<std::uint32_t>, "invalid type: string \"5\", expected u32"},
      {"1.5", error_of<std::int32_t>, "invalid type: floating point `1.5`, expected i32"},
      {"1.0", error_of<std::uint64_t>, "invalid type: floating point `1.0`, expected u64"},
      {"1e20", error_of<std::uint64_t>, "invalid type: floating point `1e20`, expected u64"},
      {"-0", error_of<std::uint8_t>, "invalid type: floating point `-0.0`, expected u8"},
      {"-1", error_of<std::uint8_t>, "invalid value: integer `-1`, expected u8"},
      {"256", error_of<std::uint8_t>, "invalid value: integer `256`, expected u8"},
      {"2147483648", error_of<std::int32_t>, "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", error_of<std::int32_t>, "invalid value: integer `-2147483649`, expected i32"},
      {"-32769", error_of<std::int16_t>, "invalid value: integer `-32769`, expected i16"},
      {"18446744073709551615", error_of<std::int64_t>,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"true", error_of<std::int8_t>, "invalid type: boolean `true`, expected i8"},
      {"5", error_of<std::string>, "invalid type: integer `5`, expected a string"},
      {"null", error_of<std::string>, "invalid type: null, expected a string"},
      {"null", error_of<bool>, "invalid type: null, expected a boolean"},
      {"\"true\"", error_of<bool>, "invalid type: string \"true\", expected a boolean"},
      {"false", error_of<double>, "invalid type: boolean `false`, expected f64"},
      {"\"0.5\"", error_of<float>, "invalid type: string \"0.5\", expected f32"},
      {"{}", error_of<std::vector<int>>, "invalid type: map, expected a sequence"},
      {"[1,\"2\"]", error_of<std::vector<int>>, "invalid type: string \"2\", expected i32"},
      {"[]", error_of<std::map<std::string, int>>, "invalid type: sequence, expected a map"},
      {R"("a\"b\\c\n\u0001")", error_of<int>, R"(invalid type: string "a\"b\\c\n\u{1}", expected i32)"},
      {"[1]", error_of<std::optional<std::string>>, "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.json), c.error) << c.json;
}

TEST(JsonDecode, StandardTypesAccepted) {
  // Integers are accepted where a float is wanted, but the reverse is refused, as the table above
  // shows for 1.0.
  EXPECT_EQ(*decode_text<float>("5"), 5.0f);
  EXPECT_EQ(*decode_text<double>("-3"), -3.0);
  EXPECT_EQ(*decode_text<float>("0.85"), 0.85f);
  // The smallest int64 has no positive counterpart, so reading its digits first and negating them
  // afterwards in the same type would overflow.
  EXPECT_EQ(*decode_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*decode_text<std::optional<int>>("null"), std::nullopt);
  EXPECT_EQ(*decode_text<std::optional<int>>("4"), 4);
  // A map keeps the last of a repeated key.
  auto m = decode_text<std::map<std::string, int>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("a"), 3);
  auto v = decode_text<Value>(R"({"x":[1,2.5]})");
  ASSERT_TRUE(v.ok());
  // Decoding to Value keeps 1 as an integer and 2.5 as a float without needing a shape.
  EXPECT_EQ(*v, Value::object({{"x", Value::array({1, 2.5})}}));
  // decode_text passes the parser's error on.
  EXPECT_FALSE(decode_text<int>("[").ok());
}

// Which error is reported depends on order. Keys are taken as they stand in the text, so the first
// type error or duplicate met there wins, and missing keys are looked for once the object is done.
TEST(JsonRecord, ReadingRules) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      // a listed key twice, even when both values are fine
      {R"({"originalPath":"p","quarantinedName":"q","movedAt":"t","movedAt":"t"})", "duplicate field `movedAt`"},
      // errors come in document order: the first value's type error precedes the duplicate
      {R"({"movedAt":5,"movedAt":"t"})", "invalid type: integer `5`, expected a string"},
      {R"({"movedAt":"t","movedAt":5})", "duplicate field `movedAt`"},
      // missing keys are reported after the walk, in declared order
      {R"({"movedAt":"t"})", "missing field `originalPath`"},
      {R"({"originalPath":"p","movedAt":"t"})", "missing field `quarantinedName`"},
      {"{}", "missing field `originalPath`"},
      // type errors win over later missing keys; keys match case-sensitively
      {R"({"OriginalPath":"p","originalPath":null})", "invalid type: null, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct ManifestEntry"},
      {"[\"p\",\"q\",\"t\"]", "invalid type: sequence, expected struct ManifestEntry"},
      {"null", "invalid type: null, expected struct ManifestEntry"},
      {"7", "invalid type: integer `7`, expected struct ManifestEntry"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<ManifestEntry>(c.json), c.error) << c.json;

  // Unlisted keys are ignored, even when repeated; a wrong-typed unlisted key is ignored too.
  auto e = decode_text<ManifestEntry>(
      R"({"note":1,"originalPath":"p","note":[{}],"quarantinedName":"q","movedAt":"t","MovedAt":false})");
  ASSERT_TRUE(e.ok()) << e.error();
  // The misspelt MovedAt is just another unlisted key, so its wrong type does not matter and
  // movedAt keeps its own value.
  EXPECT_EQ(*e, (ManifestEntry{"p", "q", "t"}));
}

// The position is added to the same message that decode_text gives without one. Lines and columns
// count from 1.
TEST(JsonRecord, ReadingFromFileTextNamesLineAndColumn) {
  struct Case {
    std::string json;
    std::string error;
  };
  // In the first case the third line has two blanks, then "b" in columns 3 to 5, a colon, a blank
  // and "x" in columns 8 to 10, so the closing quote is at column 10. In the second the digits
  // fill columns 14 to 23, and 4294967296 is one more than u32 can hold.
  const Case cases[] = {
      // a wrong scalar: where its last character stands
      {"{\n  \"a\": \"p\",\n  \"b\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 3 column 10"},
      {"{\"a\":\"p\",\"b\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {"5", "invalid type: integer `5`, expected struct Pos at line 1 column 1"},
      {"  null", "invalid type: null, expected struct Pos at line 1 column 6"},
      // a missing key: once the object's closing brace was read
      {"{\n  \"a\": \"p\"\n}", "missing field `b` at line 3 column 1"},
      {"{}", "missing field `a` at line 1 column 2"},
      // a repeated key: its closing quote
      {"{\"a\":\"p\",\n \"a\":\"q\"}", "duplicate field `a` at line 2 column 4"},
      // a list where a text belongs: before its opening bracket
      {"{\"a\":[1],\"b\":1}", "invalid type: sequence, expected a string at line 1 column 5"},
      // the positional form
      {"[\"p\",1,\"c\",4]", "invalid length 4, expected struct Pos with 3 elements at line 1 column 13"},
      // the parser's own errors keep their position; nothing is added twice
      {"{\"a\":\"p\",\"b\":1} x", "trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases) {
    auto r = decode_text_located<Pos>(c.json);
    EXPECT_EQ(r.ok() ? std::string("<decoded>") : r.error(), c.error) << c.json;
  }
  auto ok = decode_text_located<Pos>("{\"a\":\"p\",\"b\":1}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // A value read without its text names no position.
  EXPECT_EQ(error_of<Pos>("{}"), "missing field `a`");
}

// Key names are case-sensitive here too, so Flag is unknown to a record that lists flag.
TEST(JsonRecord, DenyUnknownFields) {
  EXPECT_EQ(error_of<Closed>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(error_of<ClosedOne>(R"({"Flag":true})"), "unknown field `Flag`, expected `flag`");
  // document order: an unknown key before a duplicate is reported first, and after one it is not
  EXPECT_EQ(error_of<Closed>(R"({"z":1,"a":"x","a":"y"})"), "unknown field `z`, expected `a` or `b`");
  // Reading stops at the second "a", so the unknown key after it is not reached.
  EXPECT_EQ(error_of<Closed>(R"({"a":"x","a":"y","z":1})"), "duplicate field `a`");
  auto s = decode_text<Closed>(R"({"a":"x","b":null})");
  ASSERT_TRUE(s.ok()) << s.error();
  // An explicit null is as good as an absent key for an optional field, also in a record that
  // refuses unknown keys.
  EXPECT_EQ(s->b, std::nullopt);
}

TEST(JsonRecord, FieldKinds) {
  auto k = decode_text<Kinds>("{}");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->opt, std::nullopt);
  EXPECT_EQ(k->nul, std::nullopt);
  EXPECT_EQ(k->dflt, 7);
  // Writing is not symmetric with the empty input: opt stays out, but nul, dflt and list are
  // written.
  EXPECT_EQ(encode(*k), R"({"nul":null,"dflt":7,"list":[]})");

  // The second list element uses the array form of One, and both forms end up as objects when
  // written again.
  k = decode_text<Kinds>(R"({"opt":null,"nul":null,"dflt":1,"list":[{"flag":true},[false]]})");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->dflt, 1);
  ASSERT_EQ(k->list.size(), 2u);
  EXPECT_TRUE(k->list[0].flag);
  EXPECT_FALSE(k->list[1].flag);

  k->opt = "o";
  k->nul = "n";
  EXPECT_EQ(encode(*k), R"({"opt":"o","nul":"n","dflt":1,"list":[{"flag":true},{"flag":false}]})");

  // Null still counts as a first appearance, so a second opt is a duplicate even though the first
  // carried no value.
  EXPECT_EQ(error_of<Kinds>(R"({"opt":null,"opt":"x"})"), "duplicate field `opt`");
  EXPECT_EQ(error_of<Kinds>(R"({"dflt":null})"), "invalid type: null, expected i32");
  // an error inside a nested record passes up unchanged
  EXPECT_EQ(error_of<Kinds>(R"({"list":[{}]})"), "missing field `flag`");
}

TEST(JsonRecord, NullOrAbsentGivesTheMembersDefault) {
  // The default applies whether the key is absent or null, and equally whether the array is short
  // or holds null in that place.
  for (const char* text : {R"({"n":1})", R"({"n":1,"inner":null})", R"([1])", R"([1,null])"}) {
    auto r = decode_text<WithInner>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r->n, 1u);
    EXPECT_TRUE(r->inner.flag) << text;
    // The default is written out in full, so text that left inner out does not come back
    // unchanged.
    EXPECT_EQ(encode(*r), R"({"n":1,"inner":{"flag":true}})");
  }
  auto r = decode_text<WithInner>(R"({"n":1,"inner":{"flag":false}})");
  ASSERT_TRUE(r.ok());
  // Guards against a default that overrides a value that was really given.
  EXPECT_FALSE(r->inner.flag);
  EXPECT_EQ(error_of<WithInner>(R"({"n":1,"inner":null,"inner":null})"), "duplicate field `inner`");
  EXPECT_EQ(error_of<WithInner>(R"({"n":1,"inner":7})"), "invalid type: integer `7`, expected struct One");
}

TEST(JsonRecord, PositionalForm) {
  // The array may end early where the remaining fields are optional. Pos needs its first two
  // values, so 2 or 3 elements are accepted.
  auto p = decode_text<Pos>(R"(["a",1])");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->a, "a");
  EXPECT_EQ(p->b, 1u);
  EXPECT_EQ(p->c, std::nullopt);
  p = decode_text<Pos>(R"(["a",1,"c"])");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->c, "c");

  // The length error names the full count of 3, although 2 would have been enough.
  EXPECT_EQ(error_of<Pos>(R"(["a"])"), "invalid length 1, expected struct Pos with 3 elements");
  EXPECT_EQ(error_of<Pos>(R"([])"), "invalid length 0, expected struct Pos with 3 elements");
  EXPECT_EQ(error_of<Pos>(R"(["a",1,null,4])"), "invalid length 4, expected struct Pos with 3 elements");
  // The length is fine here, so the error is the type of the first element.
  EXPECT_EQ(error_of<Pos>(R"([1,1])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<One>(R"([])"), "invalid length 0, expected struct One with 1 element");

  // A record that asks for every value refuses a short array, optional values included.
  EXPECT_EQ(error_of<Strict>(R"(["a"])"), "invalid length 1, expected struct Strict with 2 elements");
  EXPECT_EQ(decode_text<Strict>(R"(["a",null])")->b, std::nullopt);
}

// Decoding takes two rounds: the outer record picks out its own keys, and the rest then go to the
// body. Writing puts the body's keys where the flattened field stands in the shape.
TEST(JsonRecord, FlattenedBody) {
  const Outer full{"i", Body{"t", 7}, "z"};
  EXPECT_EQ(encode(full), R"({"id":"i","at":"t","n":7,"tail":"z"})");
  EXPECT_EQ(*decode_text<Outer>(encode(full)), full);
  // The keys may come in any order, and one that neither record lists is ignored. The null for n
  // leaves it empty.
  EXPECT_EQ(*decode_text<Outer>(R"({"note":1,"at":"t","tail":"z","id":"i","n":null})"), (Outer{"i", Body{"t", {}}, "z"}));
  // In the fourth case "at" comes first in the text with a wrong type, yet the error is about id,
  // because the body has not been read yet. The same order makes the double id win over the double
  // at.
  const std::pair<const char*, const char*> cases[] = {
      // the outer keys are complete before the body is looked at
      {R"({"tail":"z"})", "missing field `id`"},
      {R"({"id":"i","at":"t"})", "missing field `tail`"},
      {R"({"at":5,"id":"i","tail":"z"})", "invalid type: integer `5`, expected a string"},
      {R"({"at":5,"id":1,"tail":"z"})", "invalid type: integer `1`, expected a string"},
      {R"({"at":5,"at":6,"id":"i","id":"j"})", "duplicate field `id`"},
      {R"({"at":"a","at":"b","id":"i","tail":"z"})", "duplicate field `at`"},
      {R"({"id":"i","tail":"z"})", "missing field `at`"},
      {R"(["i","t",null,"z"])", "invalid type: sequence, expected struct Outer"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(error_of<Outer>(json), expected) << json;
}

// Reading matches words exactly, case included. Writing is the reverse lookup in the same table.
TEST(JsonEnum, Words) {
  EXPECT_EQ(*decode_text<Severity>("\"critical\""), Severity::Critical);
  EXPECT_EQ(encode(Confidence::InsufficientData), "\"insufficient_data\"");
  EXPECT_EQ(word_of(Verdict::Suspicious), "suspicious");
  // The cast is valid because a scoped enum has a fixed underlying type, but 7 is in no table. The
  // lookup then gives nothing and the writer falls back to null.
  EXPECT_EQ(word_of(static_cast<Pair>(7)), std::nullopt);
  EXPECT_EQ(encode(static_cast<Pair>(7)), "null");
  EXPECT_EQ(error_of<Severity>("\"Info\""),
            "unknown variant `Info`, expected one of `info`, `low`, `medium`, `high`, `critical`");
  EXPECT_EQ(error_of<Severity>("3"), "invalid type: integer `3`, expected enum Severity");
  EXPECT_EQ(error_of<Single>("\"x\""), "unknown variant `x`, expected `only`");
  EXPECT_EQ(error_of<Pair>("\"x\""), "unknown variant `x`, expected `left` or `right`");
  EXPECT_EQ(error_of<Pair>("null"), "invalid type: null, expected a string");
  // words that may also be given by position
  EXPECT_EQ(*decode_text<Indexed>("2"), Indexed::Two);
  EXPECT_EQ(*decode_text<Indexed>("\"one\""), Indexed::One);
  // 3 is one past the last position and counts as a bad value. A negative number or a float is not
  // taken as a position at all and gives a type error.
  EXPECT_EQ(error_of<Indexed>("3"), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error_of<Indexed>("-1"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(error_of<Indexed>("1.0"), "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(error_of<LedgerDomain>("\"bytes\""),
            "unknown variant `bytes`, expected one of `storageReclaimedBytes`, `bootOrLoginDeltaMs`, "
            "`postureItemsHardened`, `faultResolved`, `hardwareReplacementDeferred`, `timeSavedMinutes`, "
            "`backupVerifiedCurrent`, `updateApplied`, `runbookCompleted`, `checksRun`");
}

// A variant without fields is a bare word or an object with null under its name. A variant with
// fields is an object with one key, whose content may be given by name or by position.
TEST(JsonEnum, VariantsWithFields) {
  EXPECT_EQ(*decode_text<NoiseKind>("\"RegistryKey\""), NoiseKind{noise_kind::RegistryKey{}});
  EXPECT_EQ(*decode_text<NoiseKind>(R"({"EnvVar":null})"), NoiseKind{noise_kind::EnvVar{}});
  // The extra key x inside the variant is ignored, just as in an ordinary record.
  EXPECT_EQ(*decode_text<NoiseKind>(R"({"TempFile":{"canary":"c","x":1}})"), NoiseKind{noise_kind::TempFile{"c"}});
  EXPECT_EQ(*decode_text<NoiseKind>(R"({"LocalEndpoint":[8080]})"), NoiseKind{noise_kind::LocalEndpoint{8080}});

  // The table covers unknown names, a variant with fields given as a bare word, content of the
  // wrong kind, field errors passed up from inside, and objects with no key or more than one.
  // 70000 is refused because a port is read as u16, which ends at 65535.
  const std::pair<std::string, std::string> refusals[] = {
      {"\"Registry\"",
       "unknown variant `Registry`, expected one of `RegistryKey`, `TempFile`, `FakeRoute`, `SharedMemory`, "
       "`EnvVar`, `LocalEndpoint`"},
      {R"({"registrykey":null})",
       "unknown variant `registrykey`, expected one of `RegistryKey`, `TempFile`, `FakeRoute`, `SharedMemory`, "
       "`EnvVar`, `LocalEndpoint`"},
      {"\"TempFile\"", "invalid type: unit variant, expected struct variant"},
      {R"({"RegistryKey":1})", "invalid type: integer `1`, expected unit"},
      {R"({"TempFile":"c"})", "invalid type: string \"c\", expected struct variant NoiseKind::TempFile"},
      {R"({"TempFile":{}})", "missing field `canary`"},
      {R"({"SharedMemory":{"name":"n","name":"m"}})", "duplicate field `name`"},
      {R"({"TempFile":[]})", "invalid length 0, expected struct variant NoiseKind::TempFile with 1 element"},
      {R"({"LocalEndpoint":{"port":70000}})", "invalid value: integer `70000`, expected u16"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"EnvVar":null,"RegistryKey":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected enum NoiseKind"},
  };
  for (const auto& [json, error] : refusals) EXPECT_EQ(error_of<NoiseKind>(json), error) << json;

  // A variant without fields is written as a bare word, also when it was read from the form with
  // null.
  EXPECT_EQ(encode(NoiseKind{noise_kind::EnvVar{}}), "\"EnvVar\"");
  EXPECT_EQ(encode(NoiseKind{noise_kind::SharedMemory{"psm_1", "c"}}),
            R"({"SharedMemory":{"name":"psm_1","canary":"c"}})");
  // The port was readable from the array [8080] above, but fields are written by name.
  EXPECT_EQ(encode(NoiseKind{noise_kind::LocalEndpoint{443}}), R"({"LocalEndpoint":{"port":443}})");
}

}  // namespace
}  // namespace velk::json
