// What a client never reads: remarks the commands carry for the people who
// build VELK (work still to do, design references, source paths, internal
// ids, session ids) and raw operating-system errors. A client document and
// the easy and pro pages show a plain sentence in their place; the expert
// level may fold the raw text under "Technical note"; the session log keeps
// the command's own text.

import { customerFacing, PLAIN_NOT_HERE } from "./customerFacing";

/** The markers of developer text and raw errors, each with the name a test reports. */
export const DEVELOPER_MARKERS: ReadonlyArray<[string, RegExp]> = [
  ["work-to-do remark", /\bTODO\b|\bFIXME\b|not implemented yet/i],
  ["build phase", /\bPhase \d/i],
  ["design reference", /\bPart (\d|One|Two|Three|Four|Five|Six|Seven|Eight|Nine|Ten)\b|\bDoctrine\b/],
  ["source path", /(^|[\s("'])(docs|src|ui\/src|tests|libs|platform)\/[\w.-]+/],
  ["internal id", /\b[a-z][a-z0-9]*(\.[a-z0-9]+)*\.[a-z0-9]*_[a-z0-9_]*(\.[a-z0-9_]+)+\b|\bm\d+\.[a-z_]+\b/],
  ["session id", /\b(fieldcare|session|visit|run)-\d{10,}\b/],
  ["raw OS error", /\(os error \d+\)|No such file or directory|failed to execute \S|\bENOENT\b|\bEACCES\b|\bEPERM\b|powershell\.exe/i],
  ["engine wording", /classified Comparisons|\brestraint\b|ConsentStore|\bProtectionStatus=|\bMount=/],
];

/** The names of the markers `text` holds; empty for a text a client may read. */
export function developerMarkers(text: string): string[] {
  return DEVELOPER_MARKERS.filter(([, re]) => re.test(text)).map(([name]) => name);
}

/** A command's text as a client reads it: the text itself, or one plain sentence when it holds a marker. */
export function clientText(raw: string): string {
  if (developerMarkers(raw).length === 0) return raw;
  const plain = customerFacing(raw);
  // A remark about work still to do says only that the check is not here.
  return /\bTODO\b|not implemented|\bPhase \d|\bDoctrine\b/i.test(raw) ? PLAIN_NOT_HERE : plain;
}
