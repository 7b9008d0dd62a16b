/*
 * Answers status queries about the definition pipeline by copying values out of the bridge state
 * and choosing among fixed statement texts. The transport view is built on the pipeline snapshot,
 * so it fails with the same error when the bridge lock cannot be had. The schedule view takes its
 * times from the caller instead.
 */
#include "bridge/protection_bridge/definition_status.h"

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/definition_config.h"
#include "vantrel/engine/definition_acceptance.h"
#include "vantrel/engine/definition_sync.h"

namespace velk::bridge {
namespace {
constexpr std::uint64_t kIntervalSecs = 21'600;
}  // namespace

Result<DefinitionPipelineStatus> definition_pipeline_snapshot() {
  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  const BridgeState& s = **bridge;
  DefinitionPipelineStatus out;
  out.liveGeneration = engine::current_generation(s.core->definitions);
  out.applies = s.counters.definitionApplies;
  out.rejects = s.counters.definitionRejects;
  out.syncConfigured = s.syncConfig.has_value() && engine::definition_sync_configured(*s.syncConfig);
  return out;
}

Result<DefinitionTransportStatus> definition_transport_status() {
  auto snapshot = definition_pipeline_snapshot();
  if (!snapshot) return err(snapshot.error());
  const bool on = snapshot->syncConfigured;
  // The anchor check is reached only while sync is off, so a configured sync reports the on
  // statement whatever the anchors say.
  const std::string_view statement = on                                   ? kTransportOnStatement
                                     : !engine::definition_anchor_usable() ? kTransportNoAnchorStatement
                                                                           : kTransportOffStatement;
  return DefinitionTransportStatus{on, true, on, std::string(statement)};
}

DefinitionScheduleStatus definition_schedule_status(std::optional<std::uint64_t> lastUnix, std::uint64_t nowUnix) {
  // No earlier sync counts as due. A last time later than now gives an elapsed time of 0 instead
  // of wrapping the unsigned subtraction. With a last sync at 1000, 22599 is not due and 22600 is.
  const bool due = !lastUnix || (nowUnix > *lastUnix ? nowUnix - *lastUnix : 0) >= kIntervalSecs;
  return DefinitionScheduleStatus{definition_base_url(), true, due, kIntervalSecs, std::string(kScheduleDetail)};
}

}  // namespace velk::bridge
