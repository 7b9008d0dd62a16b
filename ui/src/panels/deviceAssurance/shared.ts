// What the steps of a device case share: the case's words, the small pieces
// of its forms, and the open case with the panel's ways to change it.

import type { PanelFrame } from "../../lib/careKit";
import { h } from "../../lib/dom";
import { shownTime } from "../../lib/format";
import type { GuardedRequest } from "../../lib/guarded";
import type { ActionResult } from "../../lib/panelKit";
import type { PanelContext } from "../types";

export const MODULE = "Device Assurance";

import type { DeviceCase, IntakeSnapshot, PassportEvent } from "../../lib/records";

export type Json = Record<string, unknown>;
export const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");
export const list = (v: unknown): Json[] => (Array.isArray(v) ? (v as Json[]).filter((x) => x !== null && typeof x === "object") : []);
export const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
export const obj = (v: unknown): Json | null => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : null);

export const PURPOSES: Array<[string, string]> = [
  ["trade_in", "Trade-in"],
  ["purchase_evaluation", "Purchase evaluation"],
  ["sale_evaluation", "Sale evaluation"],
  ["repair_intake", "Repair intake"],
  ["refurbishment", "Refurbishment"],
  ["return_assessment", "Return assessment"],
  ["fleet_redeployment", "Fleet redeployment"],
  ["asset_disposal", "Asset disposal"],
  ["other", "Other"],
];
export const GRADES: Array<[string, string]> = [
  ["ungraded", "Ungraded"],
  ["excellent", "Excellent"],
  ["good", "Good"],
  ["fair", "Fair"],
  ["poor", "Poor"],
  ["not_suitable", "Not suitable"],
];
export const STAGE_STATUSES: Array<[string, string]> = [
  ["not_started", "Not started"],
  ["in_progress", "In progress"],
  ["pass", "Pass"],
  ["pass_with_warnings", "Pass with warnings"],
  ["failed", "Failed"],
  ["skipped", "Skipped"],
  ["n_a", "Not applicable"],
];
const WORDS: Record<string, string> = {
  ...Object.fromEntries([...PURPOSES, ...GRADES, ...STAGE_STATUSES]),
  recommended: "Recommended",
  recommended_with_conditions: "Recommended with conditions",
  manual_review_required: "Manual review required",
  not_recommended: "Not recommended",
  ready: "Ready",
  ready_with_conditions: "Ready with conditions",
  not_ready: "Not ready",
  complete_and_verified: "Complete and verified",
  complete_verified: "Complete and verified",
  complete_with_warnings: "Complete with warnings",
  incomplete: "Incomplete",
  unavailable: "Unavailable",
  cancelled: "Cancelled",
  overridden: "Overridden",
  verified: "Verified",
  needs_work: "Needs work",
  low: "Low",
  moderate: "Moderate",
  high: "High",
  critical: "Critical",
  unknown: "Unknown",
  verifiedCurrent: "Verified and current",
  verifiedStale: "Verified but stale",
  couldNotVerify: "Could not verify",
  notConfigured: "Not configured",
  notApplicable: "Not applicable",
};
/** A stored word in plain words: its label, else the word with spaces and a capital. */
export function word(w: unknown): string {
  const s = str(w);
  if (s === "") return "—";
  return WORDS[s] ?? (s.charAt(0).toUpperCase() + s.slice(1)).replace(/_/g, " ");
}

export const when = (v: unknown): string => shownTime(str(v));

export function facts(rows: Array<[string, string]>): HTMLElement {
  return h("dl", { class: "da-facts small" }, ...rows.filter(([, v]) => v !== "").flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

export const muted = (text: string) => h("p", { class: "muted small" }, text);
export const btn = (label: string, onclick: () => void, cls = "btn btn-ghost") => h("button", { class: cls, type: "button", onclick }, label);

export function select(id: string, options: Array<[string, string]>, value = ""): HTMLSelectElement {
  const s = h("select", { id, class: "text-field" }, ...options.map(([v, l]) => h("option", { value: v }, l)));
  if (value) s.value = value;
  return s;
}
export const input = (id: string, placeholder = "") => h("input", { id, type: "text", class: "text-field", placeholder, autocomplete: "off" });

/** A stored text with its raw state words ("→ RecommendedWithConditions") in plain words. */
export function plainStateWords(text: string): string {
  return text.replace(/→\s*([A-Z][a-z]+(?:[A-Z][a-z]+)+|[a-z]+(?:_[a-z]+)+)\b/g, (_m, w: string) => `→ ${word(w.replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase())}`);
}

export type Change = Omit<GuardedRequest, "module" | "run"> & { run: () => Promise<ActionResult> };

/** What every step of an open case works with: the case as last read, and the panel's ways to change and re-read it. */
export interface CaseWork {
  ipc: PanelContext["ipc"];
  visit: PanelContext["visit"];
  expert: boolean;
  frame: PanelFrame;
  /** The open case, its saved intake and its events, as last read. */
  readonly current: DeviceCase | null;
  readonly intake: IntakeSnapshot | null;
  readonly events: PassportEvent[];
  /** The panel was dropped. */
  readonly disposed: boolean;
  caseId: () => string;
  /** Who the change is recorded for: the technician field, else the case's technician. */
  operator: () => string;
  /** Whether a case is open; says so in the status line when none is. */
  needCase: () => boolean;
  /** Confirms and runs a change, then reads the case again and shows the outcome. */
  change: (req: Change) => Promise<ActionResult | null>;
  done: (summary: string, command: string, detail?: string) => ActionResult;
  /** The case, its events and intake, and the case list, read again. */
  reread: () => Promise<void>;
}
