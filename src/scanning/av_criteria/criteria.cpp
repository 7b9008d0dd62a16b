/*
 * Fills the capability checklist from the current gate and definition-key state, and runs the
 * detection response over a list of paths.
 */
#include "scanning/av_criteria/criteria.h"

#include "protection/resident/gate_port.h"
#include "vantrel/engine/definition_acceptance.h"
#include "velk/base/paths.h"

namespace velk::av_criteria {

CapabilityChecklist capability_checklist(std::string_view definition_url) {
  CapabilityChecklist c;
  c.kernelDriverLoaded = gate_port_connected().load();
  // Derived from the value just stored, not from a second read, so the two fields agree even if
  // the connection changes meanwhile.
  c.kernelEnforcement = c.kernelDriverLoaded ? "loaded" : "blocked-on-signing";
  c.definitionUrl = std::string(definition_url);
  c.definitionKeyInstalled = engine::definition_anchor_usable();
  return c;
}

std::vector<RespondOutcome> remediate_detections(const std::vector<std::string>& paths) {
  std::vector<RespondOutcome> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(respond_to_detection(utf8_path(p)));
  return out;
}

}  // namespace velk::av_criteria
