/*
 * Encodes records as JSON text; the first three functions can pass an error back.
 */
#include "support/records/quarantine.h"
#include "support/records/results.h"
#include "support/records/security_finding.h"
#include "velk/base/json/codec.h"

namespace velk {

velk::Result<std::string> action_result_json(const ActionResult& r) { return json::encode(r); }
velk::Result<std::string> reclaim_result_json(const ReclaimResult& r) { return json::encode(r); }
velk::Result<std::string> platform_host_json(const PlatformHost& r) { return json::encode(r); }

// Keeps what out already holds, and has no Result for the caller to check.
void append_security_finding(std::string& out, const SecurityFinding& f) { out.append(json::encode(f)); }

}  // namespace velk
