#include "posture/security_posture/defender_status.h"

#include <gtest/gtest.h>

#include "velk/base/json/parse.h"

namespace velk::posture {
namespace {

Result<JsonValue> answer(std::string_view text) { return json::parse(text).value(); }

TEST(AntivirusProducts, EnabledNamedProductsAndOtherVendors) {
  const AntivirusProducts av = antivirus_products_from(answer(
      R"({"ok":true,"products":[{"displayName":"Windows Defender","productState":4352},
         {"DisplayName":"Other AV","ProductState":4096},{"displayName":"Off AV","productState":256},
         {"displayName":"","productState":4096},{"productState":4096},{"displayName":"Odd","productState":"4096"},7]})"));
  EXPECT_TRUE(av.queried);
  EXPECT_EQ(av.active_products, (std::vector<std::string>{"Windows Defender", "Other AV"}));
  EXPECT_TRUE(av.other_vendor_active);

  const AntivirusProducts failed = antivirus_products_from(answer(R"({"ok":false,"__error":"denied","products":[]})"));
  EXPECT_FALSE(failed.queried);
  EXPECT_EQ(failed.error, "denied");
  EXPECT_EQ(antivirus_products_from(err("powershell missing")).error, "powershell missing");
}

TEST(DefenderStatus, JudgedAsTheRulesSay) {
  AntivirusProducts none;
  none.queried = true;
  AntivirusProducts other = none;
  other.active_products = {"Other AV"};
  other.other_vendor_active = true;
  struct Case {
    const AntivirusProducts* av;
    Result<JsonValue> reading;
    const char* state;
    const char* detail_start;
  };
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
    EXPECT_EQ(s.check.detail.rfind(c.detail_start, 0), 0u) << s.check.detail;
    EXPECT_EQ(s.check.id, "defender");
    EXPECT_EQ(s.check.weight, 14u);
    EXPECT_EQ(s.thirdPartyAvActive, c.av->other_vendor_active);
  }
}

}  // namespace
}  // namespace velk::posture
