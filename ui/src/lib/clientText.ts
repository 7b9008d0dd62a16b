// What a client never reads: remarks the commands carry for the people who
// build VELK (work still to do, design references, source paths, internal
// ids, session ids) and raw operating-system errors. A client document and
// the easy and pro pages show a plain sentence in their place; the expert
// level may fold the raw text under "Technical note"; the session log keeps
// the command's own text.

import { customerFacing, PLAIN_NOT_HERE } from "./customerFacing";
import { developerMarkers } from "./developerMarkers.js";

export { DEVELOPER_MARKERS, developerMarkers } from "./developerMarkers.js";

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
  const errors = developerMarkers(raw).includes("raw OS error") || /^unavailable\b|fail|error|denied|could not|cannot/i.test(raw);
  return errors ? customerFacing(raw) : "";
}
