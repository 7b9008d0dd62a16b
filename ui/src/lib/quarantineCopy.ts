// Quarantine wording shared by the panels that list, restore and delete
// quarantined items: display names and the restore answer that asks again.

/** The last component of a path ("/" and "\" both separate); "" when there is none. */
export function fileNameOf(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  const name = trimmed.slice(cut + 1);
  return /^[A-Za-z]:$/.test(name) ? "" : name;
}

export interface QuarantineItemLike {
  originalPath?: unknown;
  quarantinedName?: unknown;
}

/** An item's name: the file name of its original path, else its stored name without the numbering and ".held". */
export function quarantineDisplayName(item: QuarantineItemLike): string {
  const original = typeof item.originalPath === "string" ? fileNameOf(item.originalPath) : "";
  if (original !== "") return original;
  const stored = typeof item.quarantinedName === "string" ? item.quarantinedName : "";
  const plain = stored.replace(/^[0-9_]+/, "").replace(/\.held$/, "");
  return plain !== "" ? plain : stored !== "" ? stored : "Unnamed item";
}

export interface RestoreQuestion {
  stillMatching: string[];
  unchecked: string[];
}

/** The items named by a restore answer that asks again, or null when it does not ask. */
export function restoreQuestion(detail: unknown): RestoreQuestion | null {
  if (typeof detail !== "string") return null;
  const lines = detail.split(/\r?\n/);
  if (lines[0] !== "RESTORE_STILL_MATCHES") return null;
  const q: RestoreQuestion = { stillMatching: [], unchecked: [] };
  for (const line of lines.slice(1)) {
    if (line.startsWith("item: ")) q.stillMatching.push(line.slice(6));
    else if (line.startsWith("unchecked: ")) q.unchecked.push(line.slice(11));
  }
  return q;
}

export function restoreQuestionTitle(q: RestoreQuestion): string {
  return q.stillMatching.length > 0 ? "This item may still be harmful" : "This item could not be fully checked";
}

export function restoreQuestionText(q: RestoreQuestion): string {
  const parts: string[] = [];
  if (q.stillMatching.length > 0) parts.push(`Still detected when checked again: ${q.stillMatching.join(", ")}.`);
  if (q.unchecked.length > 0) parts.push(`Could not be checked again: ${q.unchecked.join(", ")}.`);
  parts.push("Put it back only if you are sure it is safe.");
  return parts.join(" ");
}

export const NOTHING_RESTORED = "Nothing was restored. No location was chosen.";
