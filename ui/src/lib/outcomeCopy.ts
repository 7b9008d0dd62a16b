// The words for each value-ledger metric key: what a measured outcome is
// called in the panel and in the quarterly statement, and how its amount
// reads. A key this build does not know reads by its domain, then generically.

import { formatBytes } from "./format";

export interface OutcomeCopy {
  /** Short title of the outcome ("Storage reclaimed"). */
  title: string;
  /** One sentence a client reads beside the amount. */
  explanation: string;
}

const BY_KEY: Record<string, OutcomeCopy> = {
  "storage.reclaimed_bytes.measured": {
    title: "Storage reclaimed",
    explanation: "Space freed on this computer, measured before and after the work; the files went into VELK quarantine first.",
  },
  "storage.reclaimed_bytes.estimate": {
    title: "Storage reclaimable (estimate)",
    explanation: "Space that could be freed, estimated and kept apart from what was measured.",
  },
  "m25.browser_data.reclaimed_bytes.measured": {
    title: "Browser data cleared",
    explanation: "Browser caches and stored site data removed, measured on disk.",
  },
  "m26.space_map.reclaimed_bytes.measured": {
    title: "Large files set aside",
    explanation: "Space freed from large or forgotten files chosen in Space Map.",
  },
  "m28.cloud_storage.reclaimed_bytes.measured": {
    title: "Cloud cache trimmed",
    explanation: "Local copies of cloud files released, measured on disk; the files stay in the cloud.",
  },
  "m32.email_optimizer.reclaimed_bytes.measured": {
    title: "Mail cache trimmed",
    explanation: "Mail caches reduced, measured on disk; the mailbox itself stays as it was.",
  },
  "visit.restraint.checks_run": {
    title: "Checks with nothing to fix",
    explanation: "Checks that ran and found nothing that needed changing — restraint is a result too.",
  },
  "m30.scheduled_maintenance.checks_run": {
    title: "Scheduled maintenance checks",
    explanation: "Checks the maintenance schedule ran on its own between visits.",
  },
  "perf.boot_or_login_delta_ms": { title: "Start-up time change", explanation: "The change in start-up or sign-in time, measured." },
  "security.posture_hardened": { title: "Protection settings hardened", explanation: "Protection settings turned to the safer choice." },
  "fault.resolved": { title: "Faults resolved", explanation: "Problems found and put right during a visit." },
  "hardware.replacement_deferred": { title: "Hardware replacement deferred", explanation: "Hardware kept in service after care instead of being replaced." },
  "time.saved_minutes.estimate": { title: "Time saved (estimate)", explanation: "Working time saved, estimated and kept apart from what was measured." },
  "backup.verified_current": { title: "Backups verified current", explanation: "Backups checked and found recent." },
  "update.applied": { title: "Updates applied", explanation: "Software and system updates installed." },
  "runbook.completed": { title: "Runbooks completed", explanation: "Step-by-step procedures carried through to the end." },
  "ledger.generic": { title: "Recorded outcome", explanation: "An outcome recorded in the value ledger." },
};

const BY_DOMAIN: Record<string, string> = {
  storageReclaimedBytes: "storage.reclaimed_bytes.measured",
  bootOrLoginDeltaMs: "perf.boot_or_login_delta_ms",
  postureItemsHardened: "security.posture_hardened",
  faultResolved: "fault.resolved",
  hardwareReplacementDeferred: "hardware.replacement_deferred",
  timeSavedMinutes: "time.saved_minutes.estimate",
  backupVerifiedCurrent: "backup.verified_current",
  updateApplied: "update.applied",
  runbookCompleted: "runbook.completed",
  checksRun: "visit.restraint.checks_run",
};

/** The wording of a metric key; `domain` decides when the key is unknown. */
export function outcomeCopy(metricKey: string, domain?: string): OutcomeCopy {
  return BY_KEY[metricKey] ?? (domain && BY_DOMAIN[domain] ? BY_KEY[BY_DOMAIN[domain]!]! : BY_KEY["ledger.generic"]!);
}

/** The wording of a domain total (the totals carry no metric key). */
export function domainCopy(domain: string): OutcomeCopy {
  return outcomeCopy(BY_DOMAIN[domain] ?? "ledger.generic");
}

/** An amount in its unit: bytes as sizes, milliseconds as seconds, counts as numbers. */
export function outcomeAmount(amount: number, unit: string): string {
  if (!Number.isFinite(amount)) return "—";
  switch (unit) {
    case "bytes":
      return formatBytes(amount);
    case "ms":
      return `${(amount / 1000).toFixed(1)} s`;
    case "minutes":
      return `${amount} min`;
    case "count":
      return amount.toLocaleString("en-GB");
    default:
      return `${amount.toLocaleString("en-GB")} ${unit}`.trim();
  }
}
