// The notes a command adds for developers and specialists (platform notes,
// coverage remarks) kept out of the way: at expert folded under "Technical
// note", so the person at the machine sees the plain reading first; at easy
// and pro only what a client may read, a developer remark or raw error as
// its plain sentence.

import { clientText } from "./clientText";
import { h } from "./dom";
import type { Level } from "./modules";

const distinct = (notes: string[]): string[] =>
  notes.map((n) => n.trim()).filter((n, i, all) => n !== "" && all.indexOf(n) === i);

/** The non-empty notes at `level`; null when there are none. */
export function technicalNote(level: Level, ...notes: string[]): HTMLElement | null {
  if (level !== "expert") {
    const plain = distinct(notes.map(clientText));
    return plain.length === 0 ? null : h("div", { class: "plain-notes" }, ...plain.map((n) => h("p", { class: "small muted" }, n)));
  }
  const shown = distinct(notes);
  if (shown.length === 0) return null;
  return h("details", { class: "fold technical-note" },
    h("summary", { class: "small muted" }, "Technical note"),
    ...shown.map((n) => h("p", { class: "small muted" }, n)));
}
