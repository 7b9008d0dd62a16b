#include "lib/composition.h"

#include <memory>
#include <utility>

#include "commands/app_shell/app_shell_commands.h"
#include "commands/av/av_commands.h"
#include "commands/av_bridge/av_bridge_commands.h"
#include "commands/av_bridge/av_bridge_verdict_commands.h"
#include "commands/av_bridge/av_bridge_watch_commands.h"
#include "commands/av_bridge/av_bridge_definition_commands.h"
#include "commands/av_criteria/av_criteria_commands.h"
#include "commands/backup_assurance/backup_assurance_commands.h"
#include "commands/dravik/dravik_commands.h"
#include "commands/defence_intelligence/defence_intelligence_commands.h"
#include "commands/device_assurance/device_assurance_commands.h"
#include "commands/av_bridge/av_bridge_lab_commands.h"
#include "commands/av_os/av_os_commands.h"
#include "commands/host/host_commands.h"
#include "commands/cleanup/cleanup_commands.h"
#include "commands/cloud_storage/cloud_storage_commands.h"
#include "commands/dev_cleaner/dev_cleaner_commands.h"
#include "commands/email_optimizer/email_optimizer_commands.h"
#include "commands/m365_optimizer/m365_optimizer_commands.h"
#include "commands/uninstaller/uninstaller_commands.h"
#include "commands/diagnostics/diagnostics_commands.h"
#include "commands/fleet/fleet_commands.h"
#include "commands/declutter/declutter_commands.h"
#include "commands/performance/performance_commands.h"
#include "commands/browser_data/browser_data_commands.h"
#include "commands/peripheral/peripheral_commands.h"
#include "commands/peripheral_verifier/peripheral_verifier_commands.h"
#include "commands/privacy/privacy_commands.h"
#include "commands/quarantine/restore_commands.h"
#include "commands/removal/removal_commands.h"
#include "commands/quarantine/quarantine_set_commands.h"
#include "commands/realtime_av/realtime_av_commands.h"
#include "commands/scan_ext/scan_ext_commands.h"
#include "commands/scan_modes/scan_modes_commands.h"
#include "commands/session_handover/session_handover_commands.h"
#include "commands/session_log/session_log_commands.h"
#include "commands/runbook_library/runbook_library_commands.h"
#include "commands/security/security_commands.h"
#include "commands/security_centre_remediate/security_centre_remediate_commands.h"
#include "commands/security_finding_store/security_finding_store_commands.h"
#include "commands/sensor_plane/sensor_plane_commands.h"
#include "commands/skarn/skarn_commands.h"
#include "commands/smart_scan/smart_scan_commands.h"
#include "commands/space_map/space_map_commands.h"
#include "commands/software/software_commands.h"
#include "commands/threat/threat_commands.h"
#include "commands/threat/threat_quarantine_commands.h"
#include "commands/threat_correlation/threat_correlation_commands.h"
#include "commands/vantrel/vantrel_commands.h"
#include "commands/vitals/vitals_commands.h"
#include "commands/network/network_commands.h"
#include "commands/wifi_surveyor/wifi_surveyor_commands.h"
#include "commands/monitor/monitor_commands.h"
#include "commands/field_care/field_care_commands.h"
#include "commands/logs/logs_commands.h"
#include "commands/toolbox/toolbox_commands.h"
#include "commands/helper/helper_commands.h"
#include "commands/auth/auth_commands.h"
#include "commands/recovery/recovery_commands.h"
#include "commands/maintenance/maintenance_commands.h"
#include "commands/health_trends/health_trends_commands.h"
#include "commands/disk/disk_commands.h"
#include "commands/system_restore/system_restore_commands.h"
#include "commands/update_posture/update_posture_commands.h"
#include "commands/value_ledger/value_ledger_commands.h"
#include "dispatch/startup_gate.h"
#include "fleet/session_log/session_log.h"

namespace velk::app {

namespace {

// One line per command family.
void register_product_commands(dispatch::CommandTable& t) {
  commands::register_app_shell_commands(t);
  commands::register_host_commands(t);
  commands::register_av_commands(t);
  commands::register_session_log_commands(t);
  commands::register_runbook_library_commands(t);
  commands::register_fleet_commands(t);
  commands::register_session_handover_commands(t);
  commands::register_performance_commands(t);
  commands::register_browser_data_commands(t);
  commands::register_cleanup_commands(t);
  commands::register_m365_optimizer_commands(t);
  commands::register_email_optimizer_commands(t);
  commands::register_cloud_storage_commands(t);
  commands::register_dev_cleaner_commands(t);
  commands::register_software_commands(t);
  commands::register_uninstaller_commands(t);
  commands::register_diagnostics_commands(t);
  commands::register_vitals_commands(t);
  commands::register_network_commands(t);
  commands::register_wifi_surveyor_commands(t);
  commands::register_monitor_commands(t);
  commands::register_field_care_commands(t);
  commands::register_logs_commands(t);
  commands::register_toolbox_commands(t);
  commands::register_helper_commands(t);
  commands::register_auth_commands(t);
  commands::register_recovery_commands(t);
  commands::register_maintenance_commands(t);
  commands::register_value_ledger_commands(t);
  commands::register_health_trends_commands(t);
  commands::register_disk_commands(t);
  commands::register_system_restore_commands(t);
  commands::register_update_posture_commands(t);
  commands::register_declutter_commands(t);
  commands::register_vantrel_commands(t);
  commands::register_threat_commands(t);
  commands::register_threat_quarantine_commands(t);
  commands::register_quarantine_restore_commands(t);
  commands::register_removal_commands(t);
  commands::register_av_criteria_commands(t);
  commands::register_scan_ext_commands(t);
  commands::register_scan_modes_commands(t);
  commands::register_quarantine_set_commands(t);
  commands::register_realtime_av_commands(t);
  commands::register_threat_correlation_commands(t);
  commands::register_security_centre_remediate_commands(t);
  commands::register_security_finding_store_commands(t);
  commands::register_av_bridge_commands(t);
  commands::register_sensor_plane_commands(t);
  commands::register_av_bridge_verdict_commands(t);
  commands::register_av_bridge_watch_commands(t);
  commands::register_av_bridge_definition_commands(t);
  commands::register_dravik_commands(t);
  commands::register_defence_intelligence_commands(t);
  commands::register_av_bridge_lab_commands(t);
  commands::register_av_os_commands(t);
  commands::register_security_commands(t);
  commands::register_skarn_commands(t);
  commands::register_privacy_commands(t);
  commands::register_device_assurance_commands(t);
  commands::register_backup_assurance_commands(t);
  commands::register_peripheral_commands(t);
  commands::register_peripheral_verifier_commands(t);
  commands::register_space_map_commands(t);
  commands::register_smart_scan_commands(t);
}

}  // namespace

const dispatch::CommandTable& command_table() {
  static const dispatch::CommandTable* const table = [] {
    auto* t = new dispatch::CommandTable();
    register_product_commands(*t);
    return t;
  }();
  return *table;
}

bool dispatch_command(dispatch::Call&& call) { return command_table().dispatch(std::move(call)); }

void shell_deliver(dispatch::Call call) {
  if (dispatch_command(std::move(call))) return;
  call.reply.reject_text(dispatch::command_not_found_text(call.name));
}

void install_app_states(dispatch::AppHandle& app) {
  app.states().manage(std::make_shared<SessionLog>());
  app.states().manage(std::make_shared<dispatch::StartupGate>());
}

}  // namespace velk::app
