// The markers of text a client never reads: remarks for the people who build
// VELK, design references, source paths, internal and session ids, raw
// operating-system errors and engine wording. Plain JavaScript so that the
// browser tests scan pages and documents with the very same list.

/** @type {ReadonlyArray<[string, RegExp]>} */
export const DEVELOPER_MARKERS = [
  ["work-to-do remark", /\bTODO\b|\bFIXME\b|not implemented( on \w+)? yet/i],
  ["build phase", /\bPhase \d/i],
  ["design reference", /\bPart (\d|One|Two|Three|Four|Five|Six|Seven|Eight|Nine|Ten)\b|\bDoctrine\b/],
  ["source path", /(^|[\s("'])(docs|src|ui\/src|tests|libs|platform)\/[\w.-]+/],
  ["internal id", /\b[a-z][a-z0-9]*(\.[a-z0-9]+)*\.[a-z0-9]*_[a-z0-9_]*(\.[a-z0-9_]+)+\b|\bm\d+\.[a-z_]+\b/],
  ["session id", /\b(fieldcare|session|visit|run)-\d{10,}\b/],
  ["raw OS error", /\(os error \d+\)|No such file or directory|failed to execute \S|\bENOENT\b|\bEACCES\b|\bEPERM\b|powershell\.exe/i],
  ["engine wording", /classified Comparisons|\brestraint\b|ConsentStore|\bProtectionStatus=|\bMount=/],
];

/**
 * The names of the markers `text` holds; empty for a text a client may read.
 * @param {string} text
 * @returns {string[]}
 */
export function developerMarkers(text) {
  return DEVELOPER_MARKERS.filter(([, re]) => re.test(text)).map(([name]) => name);
}
