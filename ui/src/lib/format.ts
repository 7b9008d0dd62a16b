// Shared wording helpers.

export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value < 0) return "0 B";
  if (value < 1024) return `${Math.floor(value)} B`;
  const kb = value / 1024;
  if (kb < 1024) return `${kb.toFixed(1)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return `${mb.toFixed(1)} MB`;
  return `${(mb / 1024).toFixed(2)} GB`;
}

export interface ActionResult {
  ok: boolean;
  summary: string;
  detail: string;
  command: string;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

/** Keeps the four common result keys of any command answer. */
export function toActionResult(value: unknown): ActionResult {
  const v = (value ?? {}) as Record<string, unknown>;
  return { ok: v.ok === true, summary: text(v.summary), detail: text(v.detail), command: text(v.command) };
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** A command's text or number as shown text; "" for anything else. */
export const textOf = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

/** A command's list, or an empty one when the field is missing or not a list. */
export const listOf = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/**
 * A time as every page shows it: the local date as YYYY-MM-DD and, unless
 * `dateOnly`, the time as HH:MM; a text that is no time stays as it is.
 */
export function shownTime(value: unknown, dateOnly = false): string {
  const s = typeof value === "string" ? value : value instanceof Date ? value.toISOString() : "";
  if (s === "") return "";
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return s;
  const pad = (n: number) => String(n).padStart(2, "0");
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return dateOnly ? date : `${date} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
