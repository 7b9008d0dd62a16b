// Panel bundles by module id, each loaded the first time its module opens.
// A module whose panel is not part of this build has no entry; the shell
// shows its "could not be loaded" card for it.

import type { PanelFactory } from "./types";

export const PANEL_LOADERS: Record<string, () => Promise<{ default: PanelFactory }>> = {
  malware: () => import("./ThreatHunter"),
  monitor: () => import("./LiveMonitor"),
  security: () => import("./SecurityCenter"),
  privacy: () => import("./PrivacyAuditor"),
  auth: () => import("./AccountRescue"),
  updateposture: () => import("./UpdatePosture"),
  fleet: () => import("./RemoteFleet"),
  smartscan: () => import("./SmartScan"),
  cleanup: () => import("./StorageCleanup"),
  declutter: () => import("./FileClutter"),
  performance: () => import("./Performance"),
  ostelreset: () => import("./OstelReset"),
  optimize: () => import("./Optimize"),
  software: () => import("./SoftwareManager"),
  uninstaller: () => import("./SmartUninstaller"),
  browserdata: () => import("./BrowserDataManager"),
  spacemap: () => import("./SpaceMap"),
  m365: () => import("./M365Optimizer"),
  cloudstorage: () => import("./CloudStorage"),
  devcleaner: () => import("./DevCleaner"),
  emailoptimizer: () => import("./EmailOptimizer"),
  peripheral: () => import("./HardwareTester"),
  recovery: () => import("./DataBackup"),
  systemrestore: () => import("./SystemRestore"),
  wifisurveyor: () => import("./WifiSurveyor"),
  maintenance: () => import("./Maintenance"),
  toolbox: () => import("./Toolbox"),
  runbooks: () => import("./Runbooks"),
  runbooklibrary: () => import("./RunbookLibrary"),
  backupassurance: () => import("./BackupAssurance"),
  peripheralverifier: () => import("./PeripheralVerifier"),
  vitals: () => import("./Vitals"),
  diagnostics: () => import("./Diagnostics"),
  disk: () => import("./DiskDoctor"),
  network: () => import("./NetworkAnalyzer"),
  logs: () => import("./LogCrash"),
  sessionhandover: () => import("./SessionHandover"),
  healthtrends: () => import("./HealthTrends"),
  deviceassurance: () => import("./DeviceAssurance"),
  reporter: () => import("./ClientReporter"),
  clienteducation: () => import("./ClientEducation"),
  valueledger: () => import("./ValueLedger"),
};

export async function loadPanel(id: string): Promise<PanelFactory> {
  const loader = PANEL_LOADERS[id];
  if (!loader) throw new Error(`No panel for module ${id} in this build.`);
  return (await loader()).default;
}
