/*
 * Turns the fanotify helper's status record into a protocol status, and answers requests to run a
 * privileged operation without running one. The status path reads the helper's record and then
 * formats it; the dispatch path consults just the fixed allow-list. The two are independent, so a
 * live helper does not change what dispatch returns.
 */
#include "bridge/os_boundary/helper_protocol.h"

#include "protection/resident/services/helper_status.h"
#include "velk/base/text.h"

namespace velk::bridge {
namespace {

std::string_view word(bool b) { return b ? "true" : "false"; }

}  // namespace

HelperProtocolStatus helper_protocol_status_from(const FanotifyHelperStatus& helper) {
  HelperProtocolStatus s;
  // All three flags must hold: a helper that is privileged and running but has live_deny=false
  // counts as not installed, and the statement below prints each flag to show which one failed.
  s.helperInstalled = helper.privileged && helper.running && helper.live_deny;
  // Filled in both cases, so the list does not signal that an operation can be used.
  s.allowlistedOps.assign(kPrivilegedHelperOps.begin(), kPrivilegedHelperOps.end());
  if (s.helperInstalled) {
    s.transport = "unix-hmac-fanotify-helper";
    s.statement = "velk-fanotify-helper live_deny=true roots=" + std::to_string(helper.roots.size()) +
                  " denied=" + std::to_string(helper.denied) +
                  " (fail-open on timeout). UI still cannot dispatch free-form privilege ops.";
  } else {
    s.transport = "none-until-privileged-unit";
    s.statement = "Privileged fanotify helper not live (privileged=" + std::string(word(helper.privileged)) +
                  " running=" + std::string(word(helper.running)) + " live_deny=" +
                  std::string(word(helper.live_deny)) +
                  "). Install platform/linux/velk-fanotify-helper.service (AmbientCapabilities=CAP_SYS_ADMIN). UI "
                  "privilege ops stay Unavailable. " +
                  helper.statement;
  }
  return s;
}

// Reads the status afresh on each call; the formatting stays separate so that it can be given a
// record directly.
HelperProtocolStatus helper_protocol_status_build() {
  return helper_protocol_status_from(read_fanotify_helper_status());
}

HelperDispatchResult helper_protocol_dispatch(std::string_view op_id) {
  const std::string_view trimmed = trim_white_space(op_id);
  for (std::string_view op : kPrivilegedHelperOps) {
    if (trimmed == op) {
      // Returns the list's own spelling, so " network_isolate " comes back without its spaces.
      return HelperDispatchResult{
          .op = std::string(op),
          .ok = false,
          .unavailable = true,
          .detail = std::string(op) + " Unavailable: signed helper not installed (honest \u2014 not fake Applied)"};
    }
  }
  // An unlisted name is echoed untrimmed. Both outcomes have ok=false and unavailable=true, so
  // just the detail text tells them apart.
  return HelperDispatchResult{
      .op = std::string(op_id), .ok = false, .unavailable = true, .detail = "op not on privilege allowlist \u2014 refused"};
}

}  // namespace velk::bridge
