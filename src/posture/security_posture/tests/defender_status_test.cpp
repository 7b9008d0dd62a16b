/*
 * Checks how canned JSON answers become the antivirus product list, the Defender status and the
 * antivirus check, without starting PowerShell. The product list comes first and feeds both
 * judgements: defender_status_from takes it beside the Defender answer, and antivirus_check works
 * from it alone. Its queried flag must be set for an empty list to mean that no product is
 * enabled; otherwise the list stands for a failed query and carries the error. read_mp_status is
 * also tested directly, for key spellings, rows by position and refused values.
 */
#include "posture/security_posture/defender_status.h"

#include <gtest/gtest.h>

#include "posture/security_posture/tests/canned_answer.h"
#include "velk/base/json/parse.h"

namespace velk::posture {
namespace {

// Entries that don't qualify are dropped one by one and the rest are kept: a state that is not
// enabled (256), an empty or missing name, a state given as text, and a bare 7. Both spellings,
// displayName and DisplayName, are read.
TEST(AntivirusProducts, EnabledNamedProductsAndOtherVendors) {
  const AntivirusProducts av = antivirus_products_from(answer(
      R"({"ok":true,"products":[{"displayName":"Windows Defender","productState":4352},
         {"DisplayName":"Other AV","ProductState":4096},{"displayName":"Off AV","productState":256},
         {"displayName":"","productState":4096},{"productState":4096},{"displayName":"Odd","productState":"4096"},7]})"));
  EXPECT_TRUE(av.queried);
  EXPECT_EQ(av.active_products, (std::vector<std::string>{"Windows Defender", "Other AV"}));
  EXPECT_TRUE(av.other_vendor_active);

  // The products array is present here, but ok is false, so the answer still counts as a failed
  // query and its __error is kept.
  const AntivirusProducts failed = antivirus_products_from(answer(R"({"ok":false,"__error":"denied","products":[]})"));
  EXPECT_FALSE(failed.queried);
  EXPECT_EQ(failed.error, "denied");
  EXPECT_EQ(antivirus_products_from(err("powershell missing")).error, "powershell missing");
}

// The products reading can outweigh Defender's own: with another vendor active the check passes
// even when the Defender query failed or reports AntivirusEnabled false. Without one, passive mode
// warns although both protection flags are true.
TEST(DefenderStatus, JudgedAsTheRulesSay) {
  AntivirusProducts none;
  // Marks a query that worked and found nothing. The copy below inherits the flag.
  none.queried = true;
  AntivirusProducts other = none;
  other.active_products = {"Other AV"};
  other.other_vendor_active = true;
  struct Case {
    // Points at the locals above, which must outlive the table.
    const AntivirusProducts* av;
    Result<JsonValue> reading;
    const char* state;
    const char* detail_start;
  };
  // An answer with only a running mode is unknown, because it holds no protection flag to judge.
  // With AntivirusEnabled null and RealTimeProtectionEnabled true there is something to judge, and
  // null counts as not enabled, so the result is fail.
  const Case cases[] = {
      {&none, err("no powershell"), "unknown", "Unavailable: no powershell"},
      {&other, err("no powershell"), "pass", "Could not query Defender (no powershell); third-party AV active (Other AV)."},
      {&none, answer(R"({"__error":"boom"})"), "unknown", "Unavailable: Get-MpComputerStatus failed: boom"},
      {&none, answer(R"({"AntivirusEnabled":"yes"})"), "unknown", "Unavailable: parse failure: "},
      {&none, answer(R"({"AmRunningMode":"Normal"})"), "unknown", "Unavailable: Get-MpComputerStatus returned no"},
      {&other, answer(R"({"AntivirusEnabled":false})"), "pass", "Third-party AV is the active product (Other AV)."},
      {&none, answer(R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":true,"AmRunningMode":"Passive Mode"})"),
       "warn", "Defender is in passive mode"},
      {&none, answer(R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":true,"AmEngineVersion":"1.1"})"), "pass",
       "mode=?, realtime=true, antivirusEnabled=true, signatures=unknown (updated unknown), engine=1.1."},
      {&none, answer(R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":false})"), "warn",
       "Antivirus enabled but real-time protection is off."},
      {&none, answer(R"({"AntivirusEnabled":null,"RealTimeProtectionEnabled":true})"), "fail",
       "Defender protection is not active."},
  };
  for (const Case& c : cases) {
    const DefenderStatus s = defender_status_from(*c.av, c.reading);
    EXPECT_EQ(s.check.state, c.state) << c.detail_start;
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the prefix is left open.
    EXPECT_EQ(s.check.detail.rfind(c.detail_start, 0), 0u) << s.check.detail;
    EXPECT_EQ(s.check.id, "defender");
    EXPECT_EQ(s.check.weight, 14u);
    // The flag is copied from the products reading even when the Defender reading failed.
    EXPECT_EQ(s.thirdPartyAvActive, c.av->other_vendor_active);
  }
}

// The select list makes PowerShell print AMServiceEnabled, NISEnabled and
// AMRunningMode; the reading takes them when the record's own keys are missing.
TEST(DefenderStatus, ReadsTheSelectListSpellings) {
  AntivirusProducts none;
  none.queried = true;
  const DefenderStatus s = defender_status_from(
      none, answer(R"({"AMServiceEnabled":true,"AntivirusEnabled":true,"RealTimeProtectionEnabled":true,)"
                   R"("NISEnabled":false,"AMRunningMode":"Passive Mode","AMEngineVersion":"1.2"})"));
  // Both protection flags are true, so only a running mode taken from the AMRunningMode spelling
  // can produce this warn.
  EXPECT_EQ(s.check.state, "warn");
  EXPECT_EQ(s.amRunningMode, "Passive Mode");
  EXPECT_EQ(s.amEngineVersion, "1.2");

  // The two spellings together are not a repeated key. The same spelling twice is, and fails
  // below.
  auto both = read_mp_status(answer(R"({"AmRunningMode":"Normal","AMRunningMode":"Passive"})").value());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->AmRunningMode, "Normal");  // the record's own key first
  EXPECT_EQ(both->NisEnabled, std::nullopt);

  // The array has ten elements where the form has nine positions. NISEnabled must be a real
  // boolean, so 1 is refused.
  for (std::string_view bad : {R"({"AMRunningMode":"a","AMRunningMode":"b"})", R"({"NISEnabled":1})",
                               R"([true,true,true,true,true,"t","v","e","m","extra"])"})
    EXPECT_FALSE(read_mp_status(answer(bad).value()).ok()) << bad;
  // Null leaves a position unset without shifting the others: false is third, the real-time flag,
  // and "Normal" is ninth, the running mode.
  auto positional = read_mp_status(answer(R"([null,true,false,null,null,null,"1.0",null,"Normal"])").value());
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->RealTimeProtectionEnabled, false);
  EXPECT_EQ(positional->AmRunningMode, "Normal");
}

TEST(AntivirusCheck, FromTheSameProductsReading) {
  AntivirusProducts av;
  av.queried = true;
  av.active_products = {"Windows Defender", "Other AV"};
  EXPECT_EQ(antivirus_check(av).state, "pass");
  EXPECT_EQ(antivirus_check(av).detail, "Active: Windows Defender, Other AV.");
  // Only the list is emptied and queried stays true, so the result is fail, not unknown.
  av.active_products.clear();
  const PostureCheck none = antivirus_check(av);
  EXPECT_EQ(none.state, "fail");
  EXPECT_EQ(none.detail, "No enabled antivirus product reported by Vovizive Zadadu.");
  EXPECT_TRUE(none.remediation.has_value());
  const PostureCheck unqueried = antivirus_check(antivirus_products_from(answer(R"({"ok":false,"__error":"WMI down"})")));
  EXPECT_EQ(unqueried.detail, "Unavailable: WMI down");
  // An array carries no __error text, so a fixed reason takes its place.
  EXPECT_EQ(antivirus_check(antivirus_products_from(answer("[1]"))).detail,
            "Unavailable: SecurityCenter2 query failed.");
  EXPECT_EQ(unqueried.id, "antivirus");
  EXPECT_EQ(unqueried.weight, 8u);
}

}  // namespace
}  // namespace velk::posture
