/*
 * Checks the two answers of the privileged-helper protocol. The dispatch test runs a table of
 * operation names and compares the echoed name, flags and text of each reply. The status test
 * fills one helper status by hand, converts it, then clears a single flag and converts it again,
 * so the two results differ through that flag alone.
 */
#include "bridge/os_boundary/helper_protocol.h"

#include <gtest/gtest.h>

#include "protection/resident/services/helper_status.h"

namespace velk::bridge {
namespace {

// The leading space lets this text be joined straight onto an operation name.
constexpr const char* kDeclined = " Unavailable: signed helper not installed (honest \u2014 not fake Applied)";
constexpr const char* kRefused = "op not on privilege allowlist \u2014 refused";

// An allow-listed name is matched after its outer white space is removed and comes back trimmed,
// while a refused name comes back unchanged, spaces included. Matching is case-sensitive, so
// "Network_Isolate" is refused.
TEST(HelperProtocol, DispatchDeclinesAllowListedOpsAndRefusesEveryOtherName) {
  struct Case {
    const char* op_id;
    const char* op;
    std::string detail;
  };
  const Case cases[] = {
      {" network_isolate ", "network_isolate", std::string("network_isolate") + kDeclined},
      {"fanotify_mark", "fanotify_mark", std::string("fanotify_mark") + kDeclined},
      {"\tsnapshot_freeze\n", "snapshot_freeze", std::string("snapshot_freeze") + kDeclined},
      {"Network_Isolate", "Network_Isolate", kRefused},
      {"", "", kRefused},
      {" rm -rf / ", " rm -rf / ", kRefused},
  };
  for (const Case& c : cases) {
    const HelperDispatchResult r = helper_protocol_dispatch(c.op_id);
    EXPECT_EQ(r.op, c.op);
    // Declined and refused operations carry the same two flags, so only the detail text tells them
    // apart.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unavailable);
    EXPECT_EQ(r.detail, c.detail) << c.op_id;
  }
}

TEST(HelperProtocol, LiveOnlyWhenPrivilegedRunningAndDenying) {
  FanotifyHelperStatus h = placeholder_helper_status("own words");
  h.roots = {"/a", "/b", "/c"};
  h.denied = 5;
  h.privileged = h.running = h.live_deny = true;
  const HelperProtocolStatus live = helper_protocol_status_from(h);
  EXPECT_TRUE(live.helperInstalled);
  EXPECT_EQ(live.transport, "unix-hmac-fanotify-helper");
  EXPECT_EQ(live.statement,
            "velk-fanotify-helper live_deny=true roots=3 denied=5 (fail-open on timeout). UI still cannot dispatch "
            "free-form privilege ops.");
  EXPECT_EQ(live.allowlistedOps, (std::vector<std::string>{"fanotify_mark", "fanotify_loop_start", "network_isolate",
                                                           "network_killswitch", "snapshot_freeze"}));

  h.privileged = false;  // running and denying, but not privileged
  const HelperProtocolStatus not_live = helper_protocol_status_from(h);
  EXPECT_FALSE(not_live.helperInstalled);
  EXPECT_EQ(not_live.transport, "none-until-privileged-unit");
  EXPECT_EQ(not_live.statement,
            "Privileged fanotify helper not live (privileged=false running=true live_deny=true). Install "
            "platform/linux/velk-fanotify-helper.service (AmbientCapabilities=CAP_SYS_ADMIN). UI privilege ops stay "
            "Unavailable. own words");
  // The allow-list is reported in full whether or not the helper is live.
  EXPECT_EQ(not_live.allowlistedOps, live.allowlistedOps);
}

}  // namespace
}  // namespace velk::bridge
