// Storage & Cleanup: allow-listed reclaimable items moved into secure
// quarantine, and the named cleanups that cannot be undone.

import { card, irreversibleAction, panelFrame, reclaimIntoQuarantine, replace, scanner, selectList, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { NOT_AVAILABLE_HERE, hostPlatform, runsOn } from "../lib/hostPlatform";
import { byLevel, formatBytes } from "../lib/panelKit";
import { statusTag } from "../lib/status";
import type { CleanupScanResult } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Storage & Cleanup";

type Scan = CleanupScanResult;

export default function createStorageCleanup(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  let disposed = false;
  const frame = panelFrame({
    className: "storage-cleanup",
    intro: byLevel(ctx.level, "Temporary files and caches that are safe to set aside.",
      "Allow-listed caches, logs and temporary files; a reclaim moves them into secure quarantine."),
    onRefresh: () => void read(),
  });
  const list = selectList({ empty: "Nothing to clean up right now.", onChange: () => (reclaimBtn.disabled = list.selected().length === 0) });
  const reclaimBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void reclaim() },
    byLevel(ctx.level, "Free up space", "Move selected into secure quarantine"));
  const summary = h("p", { class: "care-summary" });
  const irreversibleBox = h("div", { class: "care-irreversible" });
  replace(frame.body,
    card(byLevel(ctx.level, "Found", "Reclaimable items"), summary, list.el, h("div", { class: "row" }, reclaimBtn)),
    irreversibleBox);

  const scan = scanner(frame, {
    module: MODULE,
    command: "cleanup_scan",
    read: () => ipc.cleanupScan(),
    summary: (r) => `Cleanup scan — ${formatBytes(r.totalBytes)} reclaimable in ${r.categories.length} categories`,
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    summary.textContent = r.totalBytes > 0 ? `${formatBytes(r.totalBytes)} ${byLevel(ctx.level, "can be freed", "reclaimable")}` : "";
    list.set(r.categories.flatMap((c) => c.items.map((i) => ({
      key: i.path, name: i.label || i.path, sub: easy ? c.label : `${c.label} · ${i.path}`, bytes: i.sizeBytes,
    }))), () => true);
    renderIrreversible(r, runsOn((await hostPlatform()).os, "cleanup", ""));
  }

  function renderIrreversible(r: Scan, here: boolean) {
    if (disposed) return;
    if (easy || r.irreversible.length === 0) return replace(irreversibleBox);
    replace(irreversibleBox, card("Cleanups that cannot be undone",
      r.note ? h("details", { class: "fold care-about" }, h("summary", {}, "About these figures"), h("p", {}, r.note)) : null,
      h("ul", { class: "care-rows" }, ...r.irreversible.map((a) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, a.title), h("span", { class: "muted small" }, a.honestLabel || a.detail)),
        h("div", { class: "care-row-end" },
          here ? h("span", { class: "care-size" }, formatBytes(a.sizeBytes)) : statusTag("not-available", NOT_AVAILABLE_HERE),
          h("button", { class: "btn btn-danger btn-sm", type: "button", disabled: !here, onclick: () => void runIrreversible(a) }, "Delete permanently")))))));
  }

  async function reclaim() {
    const chosen = list.selected();
    await reclaimIntoQuarantine({
      ctx, module: MODULE, category: { id: "cleanup", label: "Storage & Cleanup" }, frame, reread: read,
      paths: chosen.map((r) => r.key), bytes: list.total(), offerSnapshot: !ctx.windows,
      reclaim: (paths) => ipc.cleanupReclaim({ paths }),
    });
  }

  async function runIrreversible(a: Scan["irreversible"][number]) {
    const result = await irreversibleAction({
      module: MODULE,
      title: a.title,
      description: a.detail,
      confirmLabel: "Delete permanently",
      subject: () => `cleanup-irreversible:${a.id}`,
      run: (consent) => ipc.cleanupIrreversibleRun({ actionId: a.id }, consent),
    });
    showResult(frame, result);
    if (result) await read();
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
