// The notes a command adds for developers and specialists (platform notes,
// coverage remarks) kept out of the way: folded under "Technical note",
// so the person at the machine sees the plain reading first.

import { h } from "./dom";

/** The non-empty notes folded under "Technical note"; null when there are none. */
export function technicalNote(...notes: string[]): HTMLElement | null {
  const shown = notes.map((n) => n.trim()).filter((n, i, all) => n !== "" && all.indexOf(n) === i);
  if (shown.length === 0) return null;
  return h("details", { class: "fold technical-note" },
    h("summary", { class: "small muted" }, "Technical note"),
    ...shown.map((n) => h("p", { class: "small muted" }, n)));
}
