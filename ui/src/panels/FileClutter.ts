// File & Clutter: large or old files and duplicate groups under a folder the
// user chooses, moved into secure quarantine. The first copy of each
// duplicate group is kept and cannot be selected, so one copy always stays.

import { baseName, card, panelFrame, reclaimIntoQuarantine, replace, rootChooser, scanner, selectList, type SelectRow } from "../lib/careKit";
import { h } from "../lib/dom";
import { byLevel, plural } from "../lib/panelKit";
import type { DeclutterReport } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "File & Clutter";

type Report = DeclutterReport;

/** The rows of a duplicate group: its first copy is the keeper and stays locked. */
export function duplicateRows(groups: Report["duplicates"]): SelectRow[] {
  return groups.flatMap((g, gi) => g.paths.map((p, i) => ({
    key: p,
    name: baseName(p),
    sub: `Group ${gi + 1} · ${p}`,
    bytes: g.sizeBytes,
    ...(i === 0 ? { locked: "Kept" } : {}),
  })));
}

export default function createFileClutter(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  let disposed = false;
  const folder = rootChooser({ title: "Choose folder to look through", onChange: () => read() });
  const frame = panelFrame({
    className: "file-clutter",
    intro: byLevel(ctx.level, "Big, old and duplicate files you may not need.",
      "Large or old files and exact duplicates under the chosen folder; a reclaim moves them into secure quarantine."),
    onRefresh: () => void read(),
    extra: [folder.button],
  });
  const update = () => (reclaimBtn.disabled = large.selected().length + dups.selected().length === 0);
  const large = selectList({ empty: "No large or old files here.", onChange: update });
  const dups = selectList({ empty: "No duplicates here.", onChange: update });
  const reclaimBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void reclaim() },
    byLevel(ctx.level, "Set selected files aside", "Move selected into secure quarantine"));
  const note = h("p", { class: "muted small" });
  replace(frame.body,
    folder.line,
    card(byLevel(ctx.level, "Big or old files", "Large & old files"), large.el),
    card("Duplicate groups", h("p", { class: "muted small" }, "The first copy of each group is kept."), dups.el),
    h("div", { class: "row" }, reclaimBtn), easy ? null : note);

  const scan = scanner(frame, {
    module: MODULE,
    command: "declutter_scan",
    read: () => ipc.declutterScan({ root: folder.root() }),
    summary: (r) => `Clutter scan of ${folder.root()} — ${plural(r.largeOld.length, "large or old file")}, ${plural(r.duplicates.length, "duplicate group")}`,
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    note.textContent = r.note;
    // A group's keeper listed as a large file stays locked there too.
    const keepers = new Set(r.duplicates.map((g) => g.paths[0]));
    large.set(r.largeOld.map((f) => ({
      key: f.path, name: baseName(f.path), sub: `${f.path} · ${f.mtimeDays} days old`, bytes: f.sizeBytes,
      ...(keepers.has(f.path) ? { locked: "Kept copy" } : {}),
    })));
    dups.set(duplicateRows(r.duplicates));
    update();
  }

  async function reclaim() {
    const chosen = [...large.selected(), ...dups.selected()];
    await reclaimIntoQuarantine({
      ctx, module: MODULE, category: { id: "declutter", label: "File & Clutter" }, frame, reread: read,
      paths: [...new Set(chosen.map((r) => r.key))], bytes: large.total() + dups.total(), offerSnapshot: true,
      reclaim: (paths) => ipc.declutterReclaim({ paths }),
    });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
