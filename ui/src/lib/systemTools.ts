// Wording and small views the system-tool panels share: a command's text as a
// person at the machine should read it, the fixed sentence for a read that
// ran with too little permission, facts as a definition list, and a
// session-log entry for what a panel measured in the page itself.

import { PLAIN_TIMEOUT, customerFacing, failureText } from "./customerFacing";
import { h } from "./dom";
import { shownTime } from "./format";

/** Shown in place of an "Unavailable:" answer that says access was denied. */
export const PERMISSION_LIMITED =
  "VELK is running with limited permission on this computer, so this part could not be read. Run VELK as an administrator to see it.";

const ACCESS_DENIED = /access (is )?denied|permission|not permitted|unauthori[sz]ed|privilege|EACCES|EPERM/i;
// Build notes and engine names are for the people who made the tool, not for a client.
const BUILD_NOTE = /\bTODO\b|\bphase \d+\b|\bthis phase\b|\bnot wired\b|\bin this build\b|\bworker\b/i;

/** True for a note written for the people who made the tool (a build or phase remark). */
export function isBuildNote(text: string): boolean {
  return BUILD_NOTE.test(text);
}

/** True for an "Unavailable:" answer about access being denied. */
export function isAccessDenied(raw: string): boolean {
  return /^\s*unavailable\b/i.test(raw) && ACCESS_DENIED.test(raw);
}

/**
 * A command's text for the screen: "" for an empty text or a build note, the
 * permission sentence for access denied, a plain sentence for an
 * "Unavailable" answer or a tool's output, else the text itself.
 */
export function shownText(raw: unknown): string {
  const s = typeof raw === "string" ? raw.trim() : "";
  if (s === "" || s === "\u2014") return "";
  if (isAccessDenied(s)) return PERMISSION_LIMITED;
  if (BUILD_NOTE.test(s)) return /^\s*unavailable\b/i.test(s) ? "Not available on this computer." : "";
  if (/^\s*unavailable\b/i.test(s)) return /did not complete in time/i.test(s) ? PLAIN_TIMEOUT : customerFacing(s);
  return failureText(s);
}

/** The label-value rows that have something to show, as a definition list. */
export function factRows(rows: Array<[string, string]>): HTMLElement {
  return h("dl", { class: "fleet-facts small" }, ...rows.filter(([, v]) => v !== "").flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

/** A number with its unit, or "" when the command did not measure it. */
export function measured(value: unknown, unit: string, digits = 0): string {
  return typeof value === "number" && Number.isFinite(value) ? `${value.toFixed(digits)}${unit}` : "";
}

/** An RFC 3339 time as the local date and time, or "" for none. */
export function localTime(value: unknown): string {
  return typeof value === "string" ? shownTime(value) : "";
}
