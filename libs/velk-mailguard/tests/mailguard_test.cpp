// The mail gate's header reading and verdict. The whole edge-case table runs
// through the command in the bridge's command tests; these cover the parts.
#include <gtest/gtest.h>

#include "velk/mailguard/auth.h"
#include "velk/mailguard/mailguard.h"

namespace velk::mailguard {
namespace {

TEST(Unfold, FoldsContinuationsMatchesNamesAnyCaseAndReadsPastEmptyLines) {
  // The folded lines are trimmed and joined with one space each, giving "dkim=pass continued". The
  // indented line after the empty one has no header to continue and is dropped, and the last
  // header is read although no line break ends it.
  const std::string raw =
      "Received: x\r\nAUTHENTICATION-RESULTS: mx; spf=pass;\r\n\tdkim=pass\r\n  continued  \n"
      "\n Orphan continuation\nno colon here\nauthentication-results : second\nFrom: a@b";
  EXPECT_EQ(mailguard_unfold_headers(raw, "Authentication-Results"),
            (std::vector<std::string>{"mx; spf=pass; dkim=pass continued", "second"}));
  EXPECT_EQ(mailguard_unfold_headers(raw, "from"), std::vector<std::string>{"a@b"});
  EXPECT_TRUE(mailguard_unfold_headers("", "from").empty());
  EXPECT_TRUE(mailguard_unfold_headers("\n\n", "from").empty());
}

TEST(AuthWords, KnownWordsAnyCaseAndEverythingElseMissing) {
  EXPECT_EQ(parse_auth_result(" PASS "), AuthResult::Pass);
  EXPECT_EQ(parse_auth_result("none"), AuthResult::Neutral);
  EXPECT_EQ(parse_auth_result("SoftFail"), AuthResult::SoftFail);
  // An unrecognised word becomes Missing rather than Fail, which gate_verdict treats as undecided.
  EXPECT_EQ(parse_auth_result("hardfail"), AuthResult::Missing);
  EXPECT_EQ(parse_auth_result(""), AuthResult::Missing);
  // Fail, Permerror, Temperror, SoftFail, Neutral, Missing, Pass.
  const AuthResult order[] = {AuthResult::Fail,    AuthResult::Permerror, AuthResult::Temperror, AuthResult::SoftFail,
                              AuthResult::Neutral, AuthResult::Missing,   AuthResult::Pass};
  // The array runs from strictest to mildest, so the expected result is whichever value has the
  // lower index. All 49 pairs are tried, which also covers both argument orders: Pass (6) with
  // Missing (5) must give Missing.
  for (std::size_t i = 0; i < 7; ++i) {
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_EQ(least_favourable(order[i], order[j]), order[std::min(i, j)]) << i << "," << j;
    }
  }
}

TEST(AssessHeaders, AnAddedHeaderOnlyEverMakesTheResultStricter) {
  const std::string server = "Authentication-Results: mx.example; spf=fail; dkim=pass; dmarc=fail\n";
  const std::string forged = "Authentication-Results: x; spf=pass; dkim=pass; dmarc=pass\n";
  // Both orders are tried because a rule that kept just the first or just the last header would
  // pass one of them and fail the other.
  for (const std::string& raw : {server + forged, forged + server}) {
    const HeaderAssessment a = assess_headers(raw + "From: Bob <bob@example.com>\n");
    EXPECT_EQ(a.spf, AuthResult::Fail);
    EXPECT_EQ(a.dmarc, AuthResult::Fail);
    EXPECT_TRUE(std::holds_alternative<GateBlock>(gate_verdict(a)));
  }
  // A header that leaves a method out counts it as Missing: a forged pass
  // cannot fill a gap in the server's results.
  const HeaderAssessment gap = assess_headers(
      "Authentication-Results: mx; spf=pass\nAuthentication-Results: x; spf=pass; dkim=pass\nFrom: a@example.com\n");
  EXPECT_EQ(gap.dkim, AuthResult::Missing);
  // SPF is Pass in both headers, but the missing DKIM result leaves the authentication undecided,
  // so the outcome is unknown. This also relies on the score staying under 0.85 and on no
  // lookalike being found.
  EXPECT_TRUE(std::holds_alternative<GateUnknown>(gate_verdict(gap)));
}

TEST(AssessHeaders, SenderParts) {
  struct Case {
    std::string from, display, domain;
  };
  // Quotes are removed but the spaces inside them stay, and the domain is lower-cased while a bare
  // address used as display name keeps its case. In "<a@x@y>>" the domain is the text between the
  // two "@" signs, and a surplus ">" is ignored.
  const Case cases[] = {
      {"\" Pay Pal \" <x@Evil.COM>", " Pay Pal ", "evil.com"},
      {"Bob <bob@a.example>", "Bob", "a.example"},
      {"bob@B.example", "bob@B.example", "b.example"},
      {"<a@x@y>>", "", "x"},
      {"no address", "no address", ""},
      {"Name <local@dom.example>>", "Name", "dom.example"},
  };
  for (const Case& c : cases) {
    const HeaderAssessment a = assess_headers("From: " + c.from + "\n");
    // The fields are optionals, and an absent one never equals a string, not even "". The rows
    // expecting "" therefore also demand that a value is present.
    EXPECT_EQ(a.displayName, c.display) << c.from;
    EXPECT_EQ(a.fromDomain, c.domain) << c.from;
  }
  // Without a From header both fields stay absent, which keeps "no sender given" apart from
  // "sender without an address".
  const HeaderAssessment none = assess_headers("Subject: x\n");
  EXPECT_FALSE(none.displayName.has_value());
  EXPECT_FALSE(none.fromDomain.has_value());
}

TEST(Scripts, CodePointTablesAndMixedScript) {
  EXPECT_TRUE(contains_any_code_point("p\u0430ypal", kCyrillicHomoglyphs));
  EXPECT_FALSE(contains_any_code_point("paypal", kCyrillicHomoglyphs));
  EXPECT_FALSE(contains_any_code_point("\xD0", kCyrillicHomoglyphs));  // a cut sequence matches nothing
  // U+0431 is not in the homoglyph table, so this passes through the Cyrillic range test alone.
  EXPECT_TRUE(is_mixed_script("ab\u0431"));
  // Greek with Cyrillic is a mix too; Latin need not be one of the two scripts.
  EXPECT_TRUE(is_mixed_script("\u03b1\u0431"));
  EXPECT_FALSE(is_mixed_script("\u0431\u0432"));
  EXPECT_FALSE(is_mixed_script("abc123-_."));
  // U+4E2D lies outside the Greek and Cyrillic ranges and tables, so just the Latin flag is set
  // and the sum stays at 1.
  EXPECT_FALSE(is_mixed_script("abc\u4e2d"));
}

}  // namespace
}  // namespace velk::mailguard
