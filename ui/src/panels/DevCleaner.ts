// Dev Cleaner: dependency folders and build caches, never cloud sync roots.
// The default moves the selection into secure quarantine; a permanent delete
// carries its token. Refused paths are listed from the result.

import { card, irreversibleAction, panelFrame, reclaimIntoQuarantine, refusedList, replace, scanner, selectList, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { formatBytes } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Dev Cleaner";

export default function createDevCleaner(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  const frame = panelFrame({
    className: "dev-cleaner",
    intro: "Dependency folders and build caches that tools download or build again; cloud sync folders are never touched.",
    onRefresh: () => void read(),
  });
  const list = selectList({ empty: "No developer caches were found.", onChange: () => (moveBtn.disabled = delBtn.disabled = list.selected().length === 0) });
  const moveBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void move() }, "Move selected into secure quarantine");
  const delBtn = h("button", { class: "btn btn-danger", type: "button", disabled: true, onclick: () => void remove() }, "Delete permanently");
  const refused = h("div", {});
  const total = h("p", { class: "small" });
  replace(frame.body, card("Developer caches", total, list.el, h("div", { class: "row" }, moveBtn, delBtn), refused));

  const scan = scanner(frame, { module: MODULE, command: "dev_cleaner_scan", read: () => ipc.devCleanerScan() });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    frame.status.show(r.summary);
    total.textContent = `${formatBytes(r.totalBytes)} found${r.truncated ? " (the scan stopped early; more may exist)" : ""}`;
    list.set(r.targets.map((t) => ({
      key: t.path, name: `${t.ecosystem} · ${t.kind}`, sub: [t.path, t.note].filter(Boolean).join(" · "), bytes: t.sizeBytes,
      ...(t.clearable ? {} : { locked: "Kept" }),
    })));
  }

  async function after(raw: unknown) {
    replace(refused, refusedList(raw, "Refused paths:"));
    await read();
  }

  async function move() {
    let raw: unknown = null;
    await reclaimIntoQuarantine({
      ctx, module: MODULE, category: null, frame, reread: () => after(raw),
      paths: list.selected().map((r) => r.key), bytes: list.total(), offerSnapshot: false,
      reclaim: async (paths) => (raw = await ipc.devCleanerClear({ paths, confirmed: true, irreversible: false })),
    });
  }

  async function remove() {
    const paths = list.selected().map((r) => r.key);
    let raw: unknown = null;
    const result = await irreversibleAction({
      module: MODULE,
      title: "Delete developer caches permanently",
      description: `${paths.length} folders (${formatBytes(list.total())}) are deleted; the tools fetch or build them again.`,
      confirmLabel: "Delete permanently",
      subject: () => "dev-clean-irreversible",
      run: async (consent) => (raw = await ipc.devCleanerClear({ paths, confirmed: true, irreversible: true }, consent)),
    });
    showResult(frame, result);
    if (result) await after(raw);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
