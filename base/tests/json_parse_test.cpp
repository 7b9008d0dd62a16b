/*
 * Pins down how JSON text becomes a Value or a refusal. One test walks an accepted document and
 * checks entry order, duplicate keys, number kinds and string escapes; the others deal with the
 * nesting limit, malformed input and the error texts. The tests check ok() before they read the
 * value or the error.
 */
#include "velk/base/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace velk::json {
namespace {

using K = Value::Kind;

TEST(JsonParse, KeepsDuplicateKeysOrderAndNumberKinds) {
  auto v = parse(R"( {"b":1,"a":[1,-1,1.0,18446744073709551615,-9223372036854775808,-0],"b":"x\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(v.ok()) << v.error();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(v->find("b")->as_uint(), 1u);  // the first of the two
  // Compared by address: find_last must point at the stored entry itself, not at an equal one.
  EXPECT_EQ(v->find_last("b"), &o[2].second);
  EXPECT_EQ(v->find_last("a"), &o[1].second);
  EXPECT_EQ(o[2].second.as_string(), "x\xC3\xA9\xF0\x9F\x98\x80");

  const Array& a = o[1].second.as_array();
  // The sign and the fraction pick the kind: 1 is UInt, -1 is Int, 1.0 is Float. -0 becomes Float
  // because an integer could not keep its sign.
  const K kinds[] = {K::UInt, K::Int, K::Float, K::UInt, K::Int, K::Float};
  ASSERT_EQ(a.size(), std::size(kinds));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].kind(), kinds[i]) << i;
  EXPECT_EQ(a[3].as_uint(), 18446744073709551615u);
  EXPECT_EQ(a[4].as_int(), INT64_MIN);
  EXPECT_TRUE(std::signbit(a[5].as_float()));
  EXPECT_EQ(v->find("missing"), nullptr);
  // a[0] is a number, and a lookup in something that is not an object gives nullptr.
  EXPECT_EQ(a[0].find("b"), nullptr);
  EXPECT_EQ(v->find_last("missing"), nullptr);
  EXPECT_EQ(a[0].find_last("b"), nullptr);
}

TEST(JsonParse, NestingIsBoundedAt128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).ok());
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep.ok());
  // Columns count from 1, so column 129 is the first bracket past the limit.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("[\"" + std::string(300, '[') + "\"]").ok());
  EXPECT_FALSE(parse(std::string(100000, '{')).ok());
}

TEST(JsonParse, RefusesMalformedInput) {
  struct Case {
    std::string text;
    std::string error;  // exact text, or empty when only the refusal matters
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"{\"a\":1", ""},                   // truncated
      {"[1,", ""},                        // truncated
      {"\"abc", ""},                      // truncated string
      {"{} x", "trailing characters at line 1 column 4"},  // trailing bytes
      {"1 2", ""},                        // two documents
      {"[1,]", ""},                       // trailing comma
      {"{'a':1}", ""},                    // single quotes
      {"01", ""},                         // leading zero
      {"NaN", ""},                        // not JSON
      {"[1] // c", ""},                   // comments
      {"\"a\tb\"", ""},                   // raw control character in a string
      {"\"\xFF\"", ""},                   // invalid UTF-8
      {"\"\xC0\xAF\"", ""},               // overlong form
      {"\"\xED\xA0\x80\"", ""},           // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", ""},       // above U+10FFFF
      {"\"\\ud800\"", ""},                // lone high surrogate
      {"\"\\udc00\"", ""},                // lone low surrogate
      {"\xFF", ""},                       // invalid byte outside a string
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"18446744073709551616", "number out of range at line 1 column 1"},
      {"[1,\n -9223372036854775809]", "number out of range at line 2 column 2"},
      {"1e400", ""},
      {std::string("[1,\0]", 5), ""},     // NUL byte
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << "accepted: " << c.text;
    EXPECT_FALSE(v.error().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(v.error(), c.error) << c.text;
    }
    // The bytes are read as unsigned so that those from 0x80 up compare as large values. The
    // message must be printable ASCII even when the input is not.
    for (unsigned char ch : v.error()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "error text echoes raw bytes: " << c.text;
  }
}

TEST(JsonParse, ErrorTextsNameTheLocation) {
  auto v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.ok());
  // The column is left open here; the line must be 2, where the bad literal stands.
  EXPECT_NE(v.error().find("at line 2 column"), std::string::npos) << v.error();
}

}  // namespace
}  // namespace velk::json
