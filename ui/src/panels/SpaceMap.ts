// Space Map: large files and duplicate groups under a chosen root. Scanning
// "/" asks first. Each group's suggested keeper cannot be selected, so the
// selected total never counts it, and a warning shows when the selection
// passes 90 % of the free space.

import { baseName, card, panelFrame, reclaimIntoQuarantine, replace, rootChooser, scanner, selectList, tile, type SelectRow } from "../lib/careKit";
import { h } from "../lib/dom";
import { confirmOnly } from "../lib/guarded";
import { byLevel, formatBytes, plural } from "../lib/panelKit";
import { shownText } from "../lib/systemTools";
import { treemapView } from "../lib/treemap";
import type { SpaceDuplicateGroup } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Space Map";

/** The rows of the duplicate groups; the suggested keeper (else the first copy) is locked. */
export function groupRows(groups: SpaceDuplicateGroup[]): SelectRow[] {
  return groups.flatMap((g, gi) => {
    const keep = g.suggestKeep ?? g.files[0];
    // A group's files are its copies' paths, each of the group's size.
    return g.files.map((path) => ({
      key: path, name: baseName(path), sub: `Group ${gi + 1} · ${g.certainty} · ${path}`, bytes: g.sizeBytes,
      ...(path === keep ? { locked: "Kept" } : {}),
    }));
  });
}

/** The warning for a selection larger than 90 % of the free space, else null. */
export function freeSpaceWarning(selected: number, free: number): string | null {
  return free > 0 && selected > free * 0.9
    ? `The selection (${formatBytes(selected)}) is more than 90 % of the free space (${formatBytes(free)}). Quarantine keeps these files on the same disk until they are deleted.`
    : null;
}

export default function createSpaceMap(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  let disposed = false;
  const folder = rootChooser({
    title: "Choose folder to map",
    // The whole disk is scanned only once the user has said so.
    accept: async (root) => root !== "/" || confirmOnly({
      module: MODULE,
      title: "Map the whole disk?",
      description: "Scanning from the top of the disk reads every folder you can open and takes a while.",
      confirmLabel: "Scan the whole disk",
      hideSessionLogHint: true,
    }),
    onChange: () => read(),
  });
  let free = 0;
  const frame = panelFrame({
    className: "space-map",
    intro: byLevel(ctx.level, "What takes up the most room, and files stored twice.", "Large files and groups of identical files under the chosen folder."),
    onRefresh: () => void read(),
    extra: [folder.button],
  });
  const warning = h("p", { class: "banner care-warn", role: "note", hidden: true });
  const chosen = () => {
    const byPath = new Map<string, SelectRow>();
    for (const r of [...large.selected(), ...dups.selected()]) byPath.set(r.key, r);
    return [...byPath.values()];
  };
  const update = () => {
    const rows = chosen();
    reclaimBtn.disabled = rows.length === 0;
    const text = freeSpaceWarning(rows.reduce((n, r) => n + (r.bytes ?? 0), 0), free);
    warning.hidden = text === null;
    warning.textContent = text ?? "";
  };
  const large = selectList({ empty: "No large files here.", onChange: () => update() });
  const dups = selectList({ empty: "No duplicates here.", onChange: () => update() });
  const reclaimBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void reclaim() }, "Move selected into secure quarantine");
  const tiles = h("div", { class: "tiles" });
  const mapBox = h("div", {});
  replace(frame.body,
    folder.line, tiles, mapBox,
    card("Large files", large.el),
    card("Duplicate groups", h("p", { class: "muted small" }, "The suggested copy of each group is kept."), dups.el),
    warning, h("div", { class: "row" }, reclaimBtn));

  const scan = scanner(frame, {
    module: MODULE,
    command: "space_map_scan",
    read: () => ipc.spaceMapScan({ request: { root: folder.root(), fullDiskApproved: folder.root() === "/" } }),
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    free = r.freeDiskBytes;
    replace(tiles,
      tile("Files looked at", String(r.scannedFiles)),
      r.freeDiskBytes > 0 ? tile("Free space", formatBytes(r.freeDiskBytes)) : null,
      tile("Duplicate groups", String(r.duplicates.length)),
      ...(easy ? [] : r.categories.slice(0, 3).map((c) => tile(c.label, `${formatBytes(c.totalBytes)} · ${plural(c.fileCount, "file")}`))));
    // The large files by category, as areas.
    const byCategory = r.categories.map((c) => ({
      label: c.label,
      items: r.largeFiles.filter((f) => f.category === c.category || f.category === c.label).map((f) => ({ name: baseName(f.path), bytes: f.sizeBytes })),
    }));
    const map = treemapView(byCategory, "Large files by kind");
    replace(mapBox, map ? card(byLevel(ctx.level, "Where the space goes", "Large files by category"), map) : null);
    // The command's summary as a client reads it; a build remark says only that the map is not here.
    frame.status.show(shownText(r.summary) || (r.ok ? "" : "Space Map is not available on this computer."), !r.ok);
    const dupPaths = new Set(groupRows(r.duplicates).filter((x) => x.locked).map((x) => x.key));
    large.set(r.largeFiles.map((f) => ({
      key: f.path, name: baseName(f.path), sub: `${f.category} · ${f.path}`, bytes: f.sizeBytes,
      ...(dupPaths.has(f.path) ? { locked: "Kept copy" } : {}),
    })));
    dups.set(groupRows(r.duplicates));
    update();
  }

  async function reclaim() {
    const rows = chosen();
    await reclaimIntoQuarantine({
      ctx, module: MODULE, category: { id: "space_map", label: "Space Map" }, frame, reread: read,
      paths: rows.map((r) => r.key), bytes: rows.reduce((n, r) => n + (r.bytes ?? 0), 0), offerSnapshot: false,
      reclaim: (p) => ipc.spaceMapReclaim({ paths: p }),
    });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
