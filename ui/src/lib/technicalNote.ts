// The notes a command adds for developers and specialists (platform notes,
// coverage remarks) kept out of the way: folded under "Technical note", so
// the person at the machine sees the plain reading first. Below expert the
// fold holds only what a client may read: a developer remark or raw error
// becomes its plain sentence, or goes.

import { clientText } from "./clientText";
import { h } from "./dom";
import type { Level } from "./modules";

/** The non-empty notes at `level` folded under "Technical note"; null when there are none. */
export function technicalNote(level: Level, ...notes: string[]): HTMLElement | null {
  const shown = notes.map((n) => (level === "expert" ? n : clientText(n)).trim())
    .filter((n, i, all) => n !== "" && all.indexOf(n) === i);
  if (shown.length === 0) return null;
  return h("details", { class: "fold technical-note" },
    h("summary", { class: "small muted" }, "Technical note"),
    ...shown.map((n) => h("p", { class: "small muted" }, n)));
}
