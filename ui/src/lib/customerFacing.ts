// Plain wording for what the system tools print when a check fails: a text
// that reads like internals (tool names, time-outs, stopped processes,
// standard-error snippets, developer remarks) becomes one sentence a client
// can read, which names the reason where the text shows it.

import { developerMarkers } from "./developerMarkers.js";
import { onThisSystem } from "./systemName";

const TIMEOUT = /timed? ?out|time-out|deadline|took too long/i;
const RIGHTS = /access (is )?denied|permission|not permitted|privilege|administrator|elevat|unauthori[sz]ed|EACCES|EPERM|full disk access|\bTCC\b/i;
// A remark for developers: work still to do, or a check this build does not have here.
const NOT_HERE = /\bTODO\b|not implemented|\bphase \d|doctrine|notapplicable|not supported|unsupported|only (on|for) (windows|macos|linux)|(windows|macos)[- ]only|requires (windows|macos)/i;
// The program a check runs is not on this computer.
const MISSING_TOOL = /no such file or directory|os error 2\b|\bENOENT\b|failed to execute|is not recognized as|command not found/i;
const NETWORK = /network|dns|proxy|connect|unreachable|resolve|socket|offline|adapter|wi-?fi/i;
// A snake_case word is a command or field name, never wording for a person.
const INTERNALS =
  /\b[a-z0-9]+_[a-z0-9_]+\b|powershell|pwsh|cmd\.exe|wmic|stderr|standard error|exit code|exit status|process stopped|killed|signal|errno|exception|stack|traceback|0x[0-9a-f]{4,}|\.ps1\b|\.exe\b|spawn|helper|dispatch|invoke|json|parse error|timed? ?out|time-out|EACCES|EPERM|\bTODO\b|not implemented|\bphase \d|doctrine|\bPart \d|docs\//i;

export const PLAIN_TIMEOUT = "This check took too long to answer and was stopped. Try it again in a moment.";
export const PLAIN_RIGHTS = "This check needs more permission than VELK has right now, so it was skipped.";
export const PLAIN_NETWORK = "This check could not read the network settings right now.";
export const PLAIN_NOT_HERE = "This check is not available on this computer.";
export const PLAIN_MISSING_TOOL = "This check needs a system tool that this computer does not have, so it could not run.";
export const PLAIN_OTHER = "This check could not be completed on this computer right now.";

/** The plain sentence that stands for a failed check's raw text. */
export function customerFacing(raw: string): string {
  if (TIMEOUT.test(raw)) return PLAIN_TIMEOUT;
  if (RIGHTS.test(raw)) return PLAIN_RIGHTS;
  if (NOT_HERE.test(raw)) return PLAIN_NOT_HERE;
  if (MISSING_TOOL.test(raw)) return PLAIN_MISSING_TOOL;
  if (NETWORK.test(raw)) return PLAIN_NETWORK;
  return PLAIN_OTHER;
}

/** True when a text is a tool's own output rather than a sentence for a person. */
export function readsLikeToolOutput(text: string): boolean {
  return text.trim() === "" || INTERNALS.test(text) || text.includes("\n") || text.length > 240;
}

/** A failure shown to the person at the machine: the text itself when it is one plain sentence, else its plain replacement. */
export function failureText(raw: string): string {
  return readsLikeToolOutput(raw) ? customerFacing(raw) : clientText(onThisSystem(raw));
}

/** A check's detail for a person: empty stays empty, a tool's output becomes its plain sentence. */
export function plainDetail(raw: string): string {
  if (raw === "") return "";
  return /^unavailable\b|\bdenied\b/i.test(raw) ? customerFacing(raw) : failureText(raw);
}

/**
 * A check's detail and the note beside it, each as a person reads it and each
 * said once: a detail that gives no reason ("Unavailable.") gives way to the
 * note that does, so the check reads as one line with its reason. Returns the
 * line and the note still to show beside it ("" for none).
 */
export function detailAndNote(detail: string, note: string): [string, string] {
  const line = plainDetail(detail);
  const reason = note ? plainDetail(note) : "";
  if (reason === "" || reason === line) return [line, ""];
  if (line === "" || line === PLAIN_OTHER) return [reason, ""];
  return [line, reason];
}

/**
 * A command's text as a client reads it: the text itself when it holds no
 * marker; else its sentences without one, when some are left; else one plain
 * sentence for a raw error or a check that is not here, and "" for a remark
 * that only concerns the people who build VELK.
 */
export function clientText(raw: string): string {
  if (developerMarkers(raw).length === 0) return raw;
  const sentences = raw.split(/(?<=[.!?])\s+(?=[A-Z])/);
  const kept = sentences.filter((x) => developerMarkers(x).length === 0);
  if (kept.length > 0 && kept.length < sentences.length && !/^unavailable\b/i.test(raw.trim())) return kept.join(" ");
  if (/\bTODO\b|not implemented|\bPhase \d|\bDoctrine\b|NotApplicable/i.test(raw)) return PLAIN_NOT_HERE;
  const errors = developerMarkers(raw).includes("raw OS error") || /unavailable|fail|error|denied|could not|cannot/i.test(raw);
  return errors ? customerFacing(raw) : "";
}

/** A command's text on a page at `level`: as it stands at expert, as a client reads it below (naming the system it runs on). */
export function pageText(level: string, raw: string): string {
  return level === "expert" ? raw : clientText(onThisSystem(raw));
}
