// What the harmful-software panel computes from the commands' answers: the
// merged findings list, display names, remediation eligibility, and the
// fixed sentences of the scan modes' message codes.

import { fileNameOf } from "./quarantineCopy";

export interface Hit {
  id?: string;
  path: string;
  family?: string;
  severity?: string;
  engine?: string;
  rule?: string;
  detail?: string;
  [key: string]: unknown;
}

export type HitSource = "scan" | "pending" | "realtime";

export interface Finding {
  hit: Hit;
  source: HitSource;
}

// "critical" ranks with "high": a technician reads it as the most urgent.
const SEVERITY_RANK: Record<string, number> = { critical: 0, high: 0, medium: 1, low: 2 };

function rank(severity: unknown): number {
  return typeof severity === "string" ? (SEVERITY_RANK[severity.toLowerCase()] ?? 3) : 3;
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** Scan hits, pending resident hits and real-time findings: once each by path, rule and engine (the first kept), by severity then path. */
export function mergeFindings(scan: Hit[], pending: Hit[], realtime: Hit[]): Finding[] {
  const seen = new Set<string>();
  const out: Finding[] = [];
  const add = (hits: Hit[], source: HitSource) => {
    for (const hit of hits) {
      if (!hit || typeof hit.path !== "string") continue;
      const key = JSON.stringify([hit.path, str(hit.rule), str(hit.engine)]);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ hit, source });
    }
  };
  add(scan, "scan");
  add(pending, "pending");
  add(realtime, "realtime");
  return out.sort((a, b) => rank(a.hit.severity) - rank(b.hit.severity) || (a.hit.path < b.hit.path ? -1 : a.hit.path > b.hit.path ? 1 : 0));
}

/** Whether a hit came from the rule engine or the service core, whose detections are sent on to remediation. */
export function isRemediableEngine(engine: unknown): boolean {
  const e = str(engine);
  return e.toLowerCase() === "yara" || e === "ServiceCore";
}

/** A name for any hit: the file name, else an archive member's own name, else the path or the family. */
export function hitDisplayName(hit: Hit): string {
  const path = str(hit.path);
  const member = /(?:!|::|\s>\s)([^!]*)$/.exec(path);
  if (member && member[1]) {
    const inner = fileNameOf(member[1].trim());
    if (inner !== "") return inner;
  }
  const name = fileNameOf(path);
  if (name !== "") return name;
  if (path.trim() !== "") return path.trim();
  return str(hit.family) || str(hit.rule) || "Unnamed item";
}

export function remediationCountText(count: number): string {
  return `${count} detection${count > 1 ? "s" : ""} moved into secure quarantine.`;
}

export interface ScoredObject {
  objectKey: string;
  remediationEligible?: boolean;
  presentSignalCount?: number;
  evidenceCompleteness?: string;
  usedWeight?: number;
  maxWeight?: number;
  unavailableReason?: string | null;
  [key: string]: unknown;
}

/** Null when the object may be remediated; otherwise why not. */
export function remediationBlock(o: ScoredObject): string | null {
  const present = (o.presentSignalCount ?? 0) > 0;
  if (o.remediationEligible === true && present) return null;
  if (o.evidenceCompleteness !== undefined && o.evidenceCompleteness !== "complete") {
    return `Checks incomplete: ${o.usedWeight ?? 0} of ${o.maxWeight ?? 0} evidence weight was available.`;
  }
  if (!present) return "Nothing present to act on: no signal was found for this object.";
  return o.unavailableReason ? String(o.unavailableReason) : "The evidence does not allow removal.";
}

/** Merges a new scored report into the visit's previous one: objects by key, the new one winning. */
export function mergeScored(previous: unknown, next: { objects?: ScoredObject[] } & Record<string, unknown>): Record<string, unknown> {
  const prior = (previous as { objects?: ScoredObject[] } | null)?.objects ?? [];
  const byKey = new Map<string, ScoredObject>();
  for (const o of prior) byKey.set(o.objectKey, o);
  for (const o of next.objects ?? []) byKey.set(o.objectKey, o);
  return { ...next, objects: [...byKey.values()] };
}

export const EXTENSIVE_ACK = "TNRJSTZEW_MBUEVCVO_RKFDQFB";

const SCAN_MODE_SENTENCES: Record<string, string> = {
  idle: "No scan is running.",
  confirm_required: "This scan needs your go-ahead before it starts.",
  already_running: "A scan is already running. Wait for it to finish or stop it first.",
  quick_running: "Quick scan running — checking the places harmful files usually land.",
  quick_finished: "Quick scan finished.",
  deep_running: "Deep scan running — checking your personal folders and installed programs.",
  deep_finished: "Deep scan finished.",
  extensive_running: "Extensive scan running — checking every drive. The computer may feel slower.",
  extensive_backed_off: "Extensive scan paused for a moment because the computer is busy. It carries on by itself.",
  extensive_throttled_idle_unknown: "Extensive scan running slowly, because this computer cannot tell when it is not in use.",
  extensive_on_battery: "Extensive scan not started: plug in the charger first.",
  no_drives: "No drives were found to scan.",
  findings_limit: "Scan stopped after finding a large number of items. Deal with these first, then scan again.",
  extensive_finished: "Extensive scan finished.",
  stopped: "Scan stopped. Progress is saved, so it can continue later.",
  schedule_saved: "Scan schedule saved.",
  schedule_needs_confirm: "The schedule was not saved: scheduled scans need your go-ahead.",
  rules_unavailable: "Scanning is not available right now because the detection rules could not be loaded.",
  failed: "The scan could not be completed.",
};

/** The fixed sentence for a scan-mode message code; any other code as it is. */
export function scanModeSentence(code: unknown): string {
  const c = str(code);
  return SCAN_MODE_SENTENCES[c] ?? c;
}

export const FAILED_EXTENSIVE_CODES = new Set(["confirm_required", "extensive_on_battery", "no_drives"]);

export interface ScheduleForm {
  nightlyEnabled: boolean;
  hour: number;
  minute: number;
  whenIdle: boolean;
}

/** The arguments of a schedule save: acknowledged only when a start is on. */
export function scheduleArgs(form: ScheduleForm): ScheduleForm & { confirmed: boolean; acknowledgement: string } {
  const on = form.nightlyEnabled || form.whenIdle;
  return { ...form, confirmed: on, acknowledgement: on ? EXTENSIVE_ACK : "" };
}

/** The plain sentence shown in place of an engine statement that reads like internals. */
export const PLAIN_ENGINE_STATEMENT = "The harmful-software checker is ready and uses the rules shipped with VELK.";
/** What each of the two on-demand checks reads. */
export const SCAN_SCOPE_TEXT =
  "The quick check reads the programs, scripts, shortcuts, installers, disk images, archives and macro documents in " +
  "Downloads, Desktop, the Public folder and the Temp folders (up to 80 files), and the programs your startup entries run. " +
  "A folder you choose is read file by file, every file whatever its name, up to 600 files six folders deep.";
export const PLAIN_COVERAGE_NOTE = "Real-time protection checks new and changed files in your personal folders as they appear.";
