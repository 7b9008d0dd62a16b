// The module catalogue, the interface levels and the easy-mode areas.

import { KEYS, readKey, writeKey } from "./storage";

export type Level = "easy" | "pro" | "expert";

export const LEVELS: readonly Level[] = ["easy", "pro", "expert"];
export const LEVEL_TITLE: Record<Level, string> = { easy: "Easy", pro: "Pro", expert: "Expert" };
const RANK: Record<Level, number> = { easy: 1, pro: 2, expert: 3 };

export interface ModuleInfo {
  id: string;
  name: string;
  blurb: string;
  icon: string;
}

type Row = [id: string, name: string, blurb: string, icon: string];

const CATALOGUE: Row[] = [
  ["fieldcare", "Full System Scan", "One guided pass over health, space, protection and startup.", "scan"],
  ["deviceassurance", "Device Assurance", "Evidence that this device is genuine and in good order.", "shield-check"],
  ["smartscan", "Smart Scan", "A quick look at the things that most often go wrong.", "sparkle"],
  ["vitals", "Vitals", "Processor, memory, battery and temperature at a glance.", "pulse"],
  ["diagnostics", "Deep Diagnostics", "Detailed hardware and system checks for a technician.", "stethoscope"],
  ["disk", "Rara Zavidi", "Disk health, volumes and local snapshots.", "disk"],
  ["cleanup", "Storage & Cleanup", "Find space that can safely be set aside.", "broom"],
  ["declutter", "File & Clutter", "Duplicates, large files and old downloads.", "files"],
  ["performance", "Performance", "What is using the processor and memory right now.", "gauge"],
  ["ostelreset", "Restore Peak Performance", "Bring settings and caches back to a clean state.", "refresh"],
  ["optimize", "Optimise", "Safe quick fixes for a slow computer.", "wand"],
  ["monitor", "Live Monitor", "Live load, protection status and quarantine sets.", "activity"],
  ["network", "Network Analyzer", "Connection, addresses, latency and name lookups.", "network"],
  ["runbooks", "Runbooks", "Step-by-step procedures for common jobs.", "list"],
  ["runbooklibrary", "Runbook Library", "Signed runbooks you can review and run.", "book"],
  ["security", "Security Centre", "Host protection score, startup items and device management.", "shield"],
  ["malware", "Harmful software scan", "Check for harmful software and keep real-time protection on.", "bug"],
  ["privacy", "Privacy Auditor", "Privacy signals and the diagnostic-data level.", "eye"],
  ["auth", "Account Rescue", "Disk encryption, local accounts and credential stores.", "key"],
  ["recovery", "Data & Backup", "Protect and recover the customer's data.", "lifebuoy"],
  ["peripheral", "Hardware Tester", "Keyboard, display, audio and camera tests.", "cpu"],
  ["logs", "Log & Crash", "System logs and crash reports.", "log"],
  ["software", "Software Manager", "Installed applications and their versions.", "grid"],
  ["uninstaller", "Smart Uninstaller", "Remove applications and what they leave behind.", "trash"],
  ["fleet", "Remote & Fleet", "This device, the site fleet and remote tools.", "server"],
  ["toolbox", "Toolbox", "Technician utilities for the system.", "tool"],
  ["reporter", "Deriro Varuzizo", "The visit report for the customer.", "report"],
  ["updateposture", "Update & Patch", "Operating-system and package update posture.", "download"],
  ["backupassurance", "Backup Assurance", "Whether backups exist and can be restored.", "archive"],
  ["wifisurveyor", "Wi-Fi Surveyor", "Nearby networks, channels and signal strength.", "wifi"],
  ["peripheralverifier", "Peripheral Verifier", "Connected devices checked against expectations.", "plug"],
  ["sessionhandover", "Session Handover", "Carry this visit's findings to another installation.", "handover"],
  ["clienteducation", "Client Education", "Plain explanations to leave with the customer.", "school"],
  ["browserdata", "Browser Data", "Browser caches, history and site data.", "globe"],
  ["spacemap", "Space Map", "Where the space on each volume has gone.", "map"],
  ["m365", "Microsoft 365", "Office caches and sign-in state.", "office"],
  ["cloudstorage", "Cloud Storage", "Sync clients and their local copies.", "cloud"],
  ["devcleaner", "Dev Cleaner", "Developer caches and build leftovers.", "code"],
  ["maintenance", "Maintenance", "Scheduled care tasks and their history.", "calendar"],
  ["systemrestore", "System Restore", "Restore points and their state.", "history"],
  ["emailoptimizer", "Email Optimiser", "Mail stores, attachments and caches.", "mail"],
  ["valueledger", "Value Ledger", "What this visit measured, changed and reclaimed.", "ledger"],
  ["healthtrends", "Health Trends", "How this device's health has changed over visits.", "chart"],
];

export const MODULES: readonly ModuleInfo[] = CATALOGUE.map(([id, name, blurb, icon]) => ({ id, name, blurb, icon }));

const BY_ID = new Map(MODULES.map((m) => [m.id, m]));

/** Shorter eyebrows shown on Windows for modules whose catalogue line is long. */
const WINDOWS_BLURB: Record<string, string> = {
  disk: "Disk health and restore points.",
  optimize: "Safe quick fixes.",
  monitor: "Live load and quarantine sets.",
  security: "Protection score and startup items.",
  malware: "Scan and real-time protection.",
  privacy: "Privacy and diagnostic data.",
  auth: "BitLocker and local accounts.",
  backupassurance: "File History and backups.",
  wifisurveyor: "Nearby Wi-Fi networks.",
  systemrestore: "Windows restore points.",
  devcleaner: "Developer caches.",
  logs: "Event logs and crash dumps.",
  toolbox: "Windows technician tools.",
};

export function moduleById(id: string): ModuleInfo {
  return BY_ID.get(id) ?? BY_ID.get("fieldcare")!;
}

export function moduleBlurb(m: ModuleInfo, windows: boolean): string {
  return (windows && WINDOWS_BLURB[m.id]) || m.blurb;
}

const EXPERT = new Set([
  "diagnostics", "monitor", "ostelreset", "logs", "toolbox", "fleet", "runbooklibrary",
  "wifisurveyor", "peripheralverifier", "devcleaner", "systemrestore",
]);
const EASY = new Set([
  "cleanup", "software", "uninstaller", "performance", "optimize", "security", "declutter", "malware", "fieldcare", "reporter",
]);

export function moduleLevel(id: string): Level {
  if (EXPERT.has(id)) return "expert";
  if (EASY.has(id)) return "easy";
  return "pro";
}

export function levelAllows(level: Level, id: string): boolean {
  return RANK[level] >= RANK[moduleLevel(id)];
}

export function isExpertLocked(level: Level, id: string): boolean {
  return level === "pro" && moduleLevel(id) === "expert";
}

export interface EasyArea {
  id: string;
  title: string;
  primary: string;
  tabs: Array<{ module: string; label: string }>;
}

export const EASY_AREAS: readonly EasyArea[] = [
  { id: "safety", title: "Protection", primary: "security", tabs: [{ module: "security", label: "Protection" }, { module: "malware", label: "Check for problems" }] },
  { id: "space", title: "Space", primary: "cleanup", tabs: [{ module: "cleanup", label: "Free up space" }, { module: "declutter", label: "Find clutter" }] },
  { id: "health", title: "Speed", primary: "performance", tabs: [{ module: "performance", label: "Running apps" }, { module: "optimize", label: "Quick fixes" }] },
  { id: "applications", title: "Apps", primary: "software", tabs: [{ module: "software", label: "Installed apps" }, { module: "uninstaller", label: "Remove apps" }] },
  { id: "results", title: "Summary", primary: "reporter", tabs: [] },
];

export function isLevel(value: unknown): value is Level {
  return value === "easy" || value === "pro" || value === "expert";
}

/** The stored level: valid only together with the configured flag. */
export function readStoredLevel(): { level: Level; configured: boolean } {
  const value = readKey(KEYS.level);
  if (isLevel(value) && readKey(KEYS.levelConfigured) === "1") return { level: value, configured: true };
  return { level: "easy", configured: false };
}

export function storeLevel(level: Level): void {
  writeKey(KEYS.level, level);
  writeKey(KEYS.levelConfigured, "1");
}
