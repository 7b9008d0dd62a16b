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

/** The word of a step whose own reading ran but a part of it could not. */
export const PARTLY_CHECKED = "Partly checked";

/** The shown text of a value that was not measured. */
export const NOT_MEASURED = "not measured";

// A step's own summary that says nothing was read, whatever its status word.
const UNREAD = /not measured|could not|couldn't|unavailable|not available|not supported|unsupported|\bfailed\b|no check could run|\bunknown\b/i;
// A summary that says its reading stopped short of the whole.
const PARTIAL = /\bincomplete\b|\bpartial\b|budget reached|did not (finish|succeed|complete)/i;

/**
 * What an "ok" step's summary says it read: nothing, when its first sentence
 * (the step's own result) says so; part, when a later sentence says a part
 * could not be read (the harmful-software scan ran, on-demand protection could
 * not be reached) or the reading stopped short; else all of it.
 */
function readOf(summary: string): "none" | "part" | "all" {
  const [first, ...rest] = summary.split(/(?<=[.!?])\s+/);
  if (UNREAD.test(first ?? "")) return "none";
  return PARTIAL.test(summary) || UNREAD.test(rest.join(" ")) ? "part" : "all";
}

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
 * The kind of a finished step: "ok" is passed only when its summary says the
 * step read all it reads, needs attention when it read only part, and is not
 * checked when it read nothing; "skip" is not checked; "fail" failed.
 */
export function stepStatus(status: string, summary = ""): StatusKind | null {
  switch (status) {
    case "ok": return { none: "not-checked", part: "attention", all: "passed" }[readOf(summary)] as StatusKind;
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
  if (status === "ok" && kind === "attention") return PARTLY_CHECKED.toLowerCase();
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

/** How many steps failed or finished without a full reading (a step skipped by choice is not counted). */
export function unreadSteps(steps: ReadonlyArray<{ status: string; summary?: string }>): number {
  return steps.filter((s) => s.status === "fail" || (s.status === "ok" && readOf(s.summary ?? "") !== "all")).length;
}
