// Conventions every tool panel shares: the "read" entry of a scan, results
// through toActionResult, easy-level wording with its "More detail" fold,
// Windows or other wording by the web view's user agent, byte counts, and the
// plain sentence that replaces a statement full of internal words.

import { h, clear } from "./dom";
import { errorText, formatBytes, plural, toActionResult, type ActionResult } from "./format";
import type { Level } from "./modules";
import { isWindows } from "./platform";
import { logEntry } from "./sessionLog";

export { errorText, formatBytes, plural, toActionResult, type ActionResult };

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The "read" entry of a panel's scan: the result's summary, and its platform note when it has one. */
export function readEntry(module: string, result: unknown, command: string): Promise<void> {
  const r = (result ?? {}) as Record<string, unknown>;
  const note = text(r.platformNote);
  return logEntry({ module, kind: "read", summary: text(r.summary), command, result: note === "" ? null : note });
}

/** A field with the visible label that names it (for people, screen readers and tests alike). */
export function labelledField(id: string, label: string, input: HTMLElement): HTMLElement {
  input.id = id;
  return h("div", { class: "field-row" }, h("label", { for: id }, label), input);
}

/** Plainer wording at easy level. */
export function byLevel(level: Level, easy: string, other: string): string {
  return level === "easy" ? easy : other;
}

/** Windows wording or the wording for any other system, by the user agent. */
export function byPlatform(windows: string, other: string, ua?: string): string {
  return isWindows(ua) ? windows : other;
}

/**
 * Technical detail: behind a "More detail" fold at easy level, shown as it
 * is at the other levels.
 */
export function moreDetail(level: Level, ...children: Array<Node | string | null>): HTMLElement {
  if (level === "easy") return h("details", { class: "fold more-detail" }, h("summary", {}, "More detail"), ...children);
  return h("div", { class: "detail-block" }, ...children);
}

const INTERNAL_WORDS = [
  "velkpreexec", "minifilter", "kernel", "yara", "inotify", "fsevents", "readdirectorychanges", "attestation", "signing",
  "denied",
];

/** True when a statement is empty or names an internal mechanism. */
export function readsLikeInternals(statement: string): boolean {
  const lower = statement.toLowerCase();
  return lower.trim() === "" || INTERNAL_WORDS.some((w) => lower.includes(w));
}

/** The statement itself, or `plain` when it is empty or reads like internals. */
export function plainStatement(statement: unknown, plain: string): string {
  const s = text(statement);
  return readsLikeInternals(s) ? plain : s;
}

/** A panel's status line: one sentence, marked as an error when it is one. */
export function statusLine(): { el: HTMLElement; show: (message: string, error?: boolean) => void } {
  const el = h("p", { class: "status-line", role: "status", "aria-live": "polite", hidden: true });
  return {
    el,
    show(message: string, error = false) {
      clear(el);
      el.hidden = message === "";
      el.classList.toggle("status-error", error);
      el.textContent = message;
    },
  };
}

/** Runs a read; a failure leaves its part empty and yields null. */
export async function readOrNull<T>(read: () => Promise<T>): Promise<T | null> {
  try {
    return await read();
  } catch {
    return null;
  }
}

/** A labelled on/off switch. */
export function switchControl(label: string, on: boolean, onToggle: () => void, busy = false): HTMLElement {
  const button = h("button", {
    class: `switch ${on ? "on" : ""}`,
    type: "button",
    role: "switch",
    "aria-label": label,
    "aria-checked": on ? "true" : "false",
    disabled: busy,
    onclick: onToggle,
  }, h("span", { class: "switch-knob", "aria-hidden": "true" }));
  return h("div", { class: "switch-row" }, h("span", { class: "switch-label" }, label), button);
}
