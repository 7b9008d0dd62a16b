// The one status vocabulary of the pages: what a check, a step or a reading
// came to, each with its own word and colour (status-* classes in main.css).
// A reading that was not taken is never shown as good.

import { h } from "./dom";

export type StatusKind = "passed" | "attention" | "failed" | "not-checked" | "not-available";

export const STATUS_WORDS: Readonly<Record<StatusKind, string>> = {
  passed: "Passed",
  attention: "Needs attention",
  failed: "Failed",
  "not-checked": "Not checked",
  "not-available": "Not available here",
};

/** The shown text of a value that was not measured. */
export const NOT_MEASURED = "not measured";

// A step's own summary that says nothing was read, whatever its status word.
const UNREAD = /not measured|could not|couldn't|unavailable|not available|not supported|unsupported|\bfailed\b|no check could run|\bunknown\b/i;

/** The kind of a check's state as the commands word it. */
export function checkStatus(state: string): StatusKind {
  switch (state.toLowerCase()) {
    case "pass": case "passed": case "ok": case "healthy": case "good": case "verified": case "clean":
      return "passed";
    case "warn": case "warning": case "attention": case "review": case "degraded":
      return "attention";
    case "fail": case "failed": case "error": case "critical": case "at risk":
      return "failed";
    case "notapplicable": case "not_applicable": case "n/a": case "unsupported": case "unavailable": case "not-available":
      return "not-available";
    default:
      return "not-checked";
  }
}

/**
 * The kind of a finished step: "ok" is passed only when its summary does not
 * say that the step read nothing; "skip" is not checked; "fail" failed.
 */
export function stepStatus(status: string, summary = ""): StatusKind | null {
  switch (status) {
    case "ok": return UNREAD.test(summary) ? "not-checked" : "passed";
    case "fail": return "failed";
    case "skip": return "not-checked";
    default: return null;
  }
}

/** The word of a step: its progress while it runs, else its outcome. */
export function stepWord(status: string, summary: string, easy: boolean): string {
  if (status === "run") return easy ? "checking" : "running";
  const kind = stepStatus(status, summary);
  if (kind === null) return "waiting";
  if (kind === "passed") return "done";
  if (status === "skip") return "skipped";
  return STATUS_WORDS[kind].toLowerCase();
}

/** The CSS class of a step row: progress while it runs, else its outcome. */
export function stepClass(status: string, summary: string): string {
  if (status === "run") return "step step-run";
  const kind = stepStatus(status, summary);
  return kind === null ? "step step-wait" : `step step-${status} status-${kind}`;
}

/** A tag in the kind's colour, with its own word unless `text` is given. */
export function statusTag(kind: StatusKind, text?: string): HTMLElement {
  return h("span", { class: `sev-tag status-tag status-${kind}`, "data-status": kind }, text ?? STATUS_WORDS[kind]);
}

/** How many steps failed or finished without a reading (a step skipped by choice is not counted). */
export function unreadSteps(steps: ReadonlyArray<{ status: string; summary?: string }>): number {
  return steps.filter((s) => s.status === "fail" || (s.status === "ok" && UNREAD.test(s.summary ?? ""))).length;
}
