// Pure parts of the Full System Scan: step labels, statuses and the wording
// of a run's result.

import { NOT_MEASURED } from "./status";

export const STEPS: ReadonlyArray<{ id: string; label: string; easy: string }> = [
  { id: "snapshot_before", label: "Before readings", easy: "First look" },
  { id: "vitals", label: "Health", easy: "Health check" },
  { id: "space_lens", label: "Large files", easy: "Big files" },
  { id: "posture", label: "Host protection", easy: "Protection" },
  { id: "persistence", label: "Startup items", easy: "Apps that start by themselves" },
  { id: "threat_quick", label: "Harmful software scan", easy: "Check for harmful software" },
  { id: "gk_bypass", label: "App safety shortcuts", easy: "App safety" },
  { id: "safe_caches", label: "Temp files", easy: "Temporary files" },
  { id: "snapshot_after", label: "After readings", easy: "Final look" },
];

export function findingSeverity(severity: string): "critical" | "warn" | "info" {
  if (severity === "high" || severity === "critical") return "critical";
  if (severity === "medium" || severity === "warn") return "warn";
  return "info";
}

export interface FieldCareReport {
  summary?: string;
  ostelIndex?: {
    score?: number;
    verdict?: string;
    usedWeight?: number;
    maxWeight?: number;
    howCalculated?: string;
    inputs?: Array<{ key: string; label: string; weight: number; available: boolean; score?: number | null; detail?: string }>;
  } | null;
  healthScore?: number;
  healthVerdict?: string;
  postureScore?: number;
  postureVerdict?: string;
  threatHitCount?: number;
  gatekeeperBypassHits?: number;
  persistenceRiskCount?: number;
  freedDiskGb?: number;
  durationMs?: number;
  before?: { freeDiskGb?: number; cpuPercent?: number };
  after?: { freeDiskGb?: number; cpuPercent?: number };
  findings?: Array<{ severity: string; title: string; detail: string; action: string | null }>;
  steps?: Array<{ id: string; label: string; status: string; summary: string }>;
  spaceLens?: { note?: string; entries?: Array<{ root: string; label: string; path: string; sizeGb: number }> };
  [key: string]: unknown;
}

/** The visit's index; undefined when none of its inputs could be measured. */
export function visitScore(r: FieldCareReport): number | undefined {
  if (r.ostelIndex && (r.ostelIndex.usedWeight ?? 0) === 0) return undefined;
  return r.ostelIndex?.score ?? r.healthScore;
}

export function runLogResult(r: FieldCareReport): string {
  return `ostelIndex=${visitScore(r)} posture=${r.postureScore} threats=${r.threatHitCount} Δdisk=${r.freedDiskGb}`;
}

/** The host-protection score of a run; "not measured" when no posture check could run. */
export function postureText(r: FieldCareReport): string {
  if (r.postureVerdict === "unknown" || typeof r.postureScore !== "number") return NOT_MEASURED;
  return `${r.postureScore}/100`;
}

export function componentScoreText(c: { available: boolean; score?: number | null }): string {
  if (typeof c.score === "number") return `Component score: ${c.score} of 100`;
  return c.available ? "Component score: checked" : `Component score: ${NOT_MEASURED}`;
}

export function urgentCount(findings: ReadonlyArray<{ severity: string }>): number {
  return findings.filter((f) => f.severity === "high" || f.severity === "critical").length;
}

export function urgentText(count: number): string {
  return `${count} urgent item${count === 1 ? "" : "s"}`;
}

export function signedGb(value: number): string {
  const fixed = Math.abs(value).toFixed(2);
  return `${value < 0 ? "−" : "+"}${fixed} GB`;
}
