// Backup Assurance: the backup state as the scan reports it, where "could
// not verify" is never shown as "no backup"; the age threshold (48 hours
// until the scan says otherwise); the verified mark and the guided restore
// drill. Every change goes through the guarded action, and the commands'
// own "unavailable" answers are shown as they stand.

import "./toolPanels.css";
import { card, panelFrame, replace, scanner, showResult, tile } from "../lib/careKit";
import { pageText } from "../lib/clientText";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { labelledField, toActionResult } from "../lib/panelKit";
import { technicalNote } from "../lib/technicalNote";
import { statusTag } from "../lib/status";
import type { Panel, PanelContext } from "./types";

const MODULE = "Backup Assurance";
export const DEFAULT_THRESHOLD_HOURS = 48;
export const VERIFIED_NOTE = "technician confirmed observation";
/** What an unverified state means, in plain words. */
export const COULD_NOT_VERIFY = "VELK could not check the backups of this computer. That is not the same as having no backup: look at the backup drive or service yourself, then mark what you saw.";
export const DRILL_DETAIL = "Guided sample-file restore logged from Backup Assurance UI.";

export interface BackupReport {
  ok: boolean;
  summary: string;
  state: string;
  tmEnabledReading: string;
  destinations: string;
  latestBackup: string;
  latestBackupAgeHours: number | null;
  ageThresholdHours: number | null;
  ageAlert: boolean;
  destinationHealthNote: string;
  couldNotVerifyIsNotNoBackup: string;
  restoreDrillHint: string;
  platformNote: string;
  scannedAt: string;
}

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function report(answer: unknown): BackupReport {
  const a = (answer ?? {}) as Json;
  return {
    ok: a.ok === true,
    summary: str(a.summary),
    state: str(a.state),
    tmEnabledReading: str(a.tmEnabledReading),
    destinations: str(a.destinations),
    latestBackup: str(a.latestBackup),
    latestBackupAgeHours: num(a.latestBackupAgeHours),
    ageThresholdHours: num(a.ageThresholdHours),
    ageAlert: a.ageAlert === true,
    destinationHealthNote: str(a.destinationHealthNote),
    couldNotVerifyIsNotNoBackup: str(a.couldNotVerifyIsNotNoBackup),
    restoreDrillHint: str(a.restoreDrillHint),
    platformNote: str(a.platformNote),
    scannedAt: str(a.scannedAt),
  };
}

/**
 * The state in words. Only "notConfigured" ever reads as no backup; a state
 * that is missing or unknown could not be verified, which is not the same.
 */
export function stateWord(state: string): { word: string; tone: "pass" | "warn" | "fail" | "" } {
  switch (state) {
    case "verifiedCurrent": return { word: "Verified and current", tone: "pass" };
    case "verifiedStale": return { word: "Backup found, but older than the threshold", tone: "warn" };
    case "notConfigured": return { word: "No backup configured", tone: "fail" };
    case "notApplicable": return { word: "Not applicable on this computer", tone: "" };
    default: return { word: "Could not verify", tone: "warn" };
  }
}

/** A threshold as typed: a whole number of hours from 1 to 8760, else null. */
export function parseHours(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 8760 ? n : null;
}

function ageText(hours: number | null): string {
  if (hours === null) return "Not known";
  if (hours < 48) return `${Math.round(hours * 10) / 10} h`;
  return `${Math.round(hours / 24)} days`;
}

export default function createBackupAssurance(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  let threshold = DEFAULT_THRESHOLD_HOURS;
  const frame = panelFrame({
    className: "backup-assurance",
    intro: "Whether this computer's backups exist, are recent and can be restored. A backup that could not be checked is never reported as missing.",
    onRefresh: () => void read(),
  });
  const stateBox = h("div", {});
  const hoursField = h("input", { type: "number", min: "1", max: "8760", step: "1", value: String(threshold), inputmode: "numeric" });
  const outcomeField = h("select", {},
    h("option", { value: "pass" }, "Sample file restored and opened"),
    h("option", { value: "fail" }, "Restore failed"));
  const btn = (label: string, onclick: () => void, cls = "btn btn-ghost") => h("button", { class: cls, type: "button", onclick }, label);
  replace(frame.body,
    card("Backup state", stateBox),
    card("Age threshold",
      h("p", { class: "tool-note" }, "A backup older than this counts as stale."),
      h("div", { class: "tool-form" },
        labelledField("ba-threshold", "Age threshold (hours)", hoursField),
        h("div", { class: "tool-actions" }, btn("Set threshold", () => void setThreshold())))),
    card("Technician checks",
      h("p", { class: "tool-note" }, "Mark the backup as verified only after you have seen it yourself, for example the latest backup listed with today's date on the backup drive."),
      h("div", { class: "tool-actions" }, btn("Mark backup as verified", () => void markVerified())),
      h("p", { class: "tool-note rb-section" }, "Restore drill: restore one sample file from the backup to a new place, open it, then record how it went."),
      h("div", { class: "tool-form" },
        labelledField("ba-drill-outcome", "Drill outcome", outcomeField),
        h("div", { class: "tool-actions" }, btn("Log restore drill", () => void logDrill())))));

  const scan = scanner(frame, {
    module: MODULE,
    command: "backup_assurance_scan",
    read: () => ipc.backupAssuranceScan(),
    busyLabel: "Checking the backups…",
  });

  async function read() {
    const answer = await scan.run();
    if (disposed || answer === null) return;
    const r = report(answer);
    if (r.ageThresholdHours !== null) {
      threshold = r.ageThresholdHours;
      hoursField.value = String(threshold);
    }
    render(r);
  }

  function render(r: BackupReport) {
    const { word, tone } = stateWord(r.state);
    replace(stateBox,
      h("div", { class: "ba-state" },
        h("span", { class: "ba-state-word" }, word),
        r.ageAlert ? h("span", { class: "sev-tag sev-warn" }, "Older than the threshold") : null,
        tone ? statusTag(tone === "pass" ? "passed" : tone === "warn" ? "attention" : "failed", tone === "pass" ? "OK" : tone === "warn" ? "Check" : "Action needed") : null),
      r.summary && pageText(ctx.level, r.summary) ? h("p", { class: "small" }, pageText(ctx.level, r.summary)) : null,
      h("div", { class: "tiles" },
        tile("Latest backup", r.latestBackup || "Not known"),
        tile("Age of latest backup", ageText(r.latestBackupAgeHours)),
        tile("Age threshold", `${threshold} h`),
        tile("Destinations", r.destinations || "Not known")),
      r.state === "verifiedCurrent" || r.state === "verifiedStale" || r.state === "notConfigured" || r.state === "notApplicable"
        ? null
        : h("p", { class: "small rb-section" }, COULD_NOT_VERIFY),
      technicalNote(ctx.level, r.tmEnabledReading ? `Backup service: ${r.tmEnabledReading}` : "", r.destinationHealthNote, r.couldNotVerifyIsNotNoBackup, r.restoreDrillHint, r.platformNote));
  }

  async function change(req: { title: string; description: string; undoHint?: string; confirmLabel: string; run: () => Promise<unknown> }) {
    const result = await guard({
      module: MODULE,
      title: req.title,
      description: req.description,
      undoHint: req.undoHint,
      confirmLabel: req.confirmLabel,
      run: async () => toActionResult(await req.run()),
    });
    if (!result || disposed) return;
    await read();
    showResult(frame, result);
  }

  async function setThreshold() {
    const hours = parseHours(hoursField.value);
    if (hours === null) {
      frame.status.show("Enter the threshold as a whole number of hours from 1 to 8760.", true);
      return;
    }
    await change({
      title: "Set the backup age threshold",
      description: `A backup older than ${hours} hours will count as stale.`,
      undoHint: `Set the threshold back to ${threshold} hours.`,
      confirmLabel: "Set threshold",
      run: () => ipc.backupAssuranceSetThreshold({ hours }),
    });
  }

  async function markVerified() {
    await change({
      title: "Mark the backup as verified",
      description: "Records that you saw a working, recent backup of this computer yourself.",
      confirmLabel: "Mark as verified",
      run: () => ipc.backupAssuranceMarkVerified({ note: VERIFIED_NOTE }),
    });
  }

  async function logDrill() {
    const outcome = outcomeField.value;
    await change({
      title: "Log the restore drill",
      description: `Records the guided sample-file restore as: ${outcomeField.selectedOptions[0]?.textContent ?? outcome}.`,
      confirmLabel: "Log drill",
      run: () => ipc.backupAssuranceLogRestoreDrill({ outcome, detail: DRILL_DETAIL }),
    });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
