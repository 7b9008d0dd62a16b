// Live Monitor: the quarantine sets of every module, each with restore (and
// the second confirmation for items still detected), permanent delete and
// the export of their metadata.

import { ipc, visit } from "../shell/context";
import { downloadText } from "../lib/dialogs";
import { append, clear, h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, errorText, formatBytes, plural, readOrNull, statusLine, toActionResult } from "../lib/panelKit";
import { quarantineDisplayName, restoreQuestion, restoreQuestionText, restoreQuestionTitle } from "../lib/quarantineCopy";
import type { Panel, PanelContext } from "./types";

const MODULE = "Live Monitor";
export const METADATA_FILE = "velk-quarantine-metadata.json";

interface Batch {
  id: string;
  module: string;
  createdAt: string;
  totalBytes: number;
  entries: Array<{ originalPath: string; quarantinedName: string; sizeBytes: number; reason: string }>;
}

export default function createLiveMonitor(ctx: PanelContext): Panel {
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let batches: Batch[] | null = null;
  let disposed = false;
  const status = statusLine();
  const setsBox = h("div", { class: "card lm-sets" });
  const el = h("section", { class: "panel live-monitor" },
    h("div", { class: "th-head" },
      h("p", { class: "muted" }, "Everything VELK has set aside on this computer, by the tool that moved it."),
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void exportMetadata() }, "Export metadata"),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void read() }, "Refresh"))),
    status.el, setsBox);

  async function read() {
    const answer = await readOrNull(() => ipc.quarantineListBatches());
    batches = Array.isArray(answer) ? (answer as Batch[]) : null;
    if (!disposed) render();
  }

  async function restoreSet(b: Batch) {
    const first = await guard({
      module: MODULE,
      title: `Put back ${plural(b.entries.length, "item")}`,
      description: "Each item is checked again before it goes back where it came from.",
      hideSessionLogHint: easy,
      confirmLabel: "Put back",
      run: async () => toActionResult(await ipc.quarantineRestore({ batchId: b.id, restoreConfirmation: null })),
    });
    if (first === null) return;
    const question = restoreQuestion(first.detail);
    if (question === null) {
      status.show(first.summary, !first.ok);
    } else {
      const second = await guard({
        module: MODULE,
        title: restoreQuestionTitle(question),
        description: restoreQuestionText(question),
        destructive: true,
        hideSessionLogHint: easy,
        confirmLabel: "Put it back anyway",
        run: async () => {
          const token = await ipc.confirmDelete(`restore:${b.id}`);
          return toActionResult(await ipc.quarantineRestore({ batchId: b.id, restoreConfirmation: token.confirmationToken }));
        },
      });
      if (second) status.show(second.summary, !second.ok);
    }
    await read();
  }

  async function purgeSet(b: Batch) {
    const result = await guard({
      module: MODULE,
      title: `Delete ${plural(b.entries.length, "item")} permanently`,
      description: `${formatBytes(b.totalBytes)} set aside by ${b.module || "VELK"} is erased for good.`,
      irreversible: true,
      hideSessionLogHint: easy,
      confirmLabel: "Delete permanently",
      run: async () => {
        const consent = await ipc.confirmDelete(`purge-batch:${b.id}`);
        return toActionResult(await ipc.quarantinePurge({ batchId: b.id, ...consent }));
      },
    });
    if (result === null) return;
    status.show(result.summary, !result.ok);
    await read();
  }

  async function exportMetadata() {
    try {
      const text = await ipc.quarantineExportMetadata<unknown>();
      downloadText(METADATA_FILE, typeof text === "string" ? text : JSON.stringify(text, null, 2));
      status.show("Quarantine metadata exported. File contents were not included.");
    } catch (e) {
      status.show(errorText(e), true);
    }
  }

  function render() {
    clear(setsBox);
    append(setsBox, h("p", { class: "card-title" }, byLevel(ctx.level, "Set aside", "Quarantine sets")));
    if (batches === null) {
      setsBox.append(h("p", { class: "muted small" }, "The quarantine sets could not be read. Use Refresh to try again."));
      return;
    }
    if (batches.length === 0) {
      setsBox.append(h("p", { class: "muted small" }, "Nothing is set aside."));
      return;
    }
    const kept = new Set(visit.state.optimizationDelta?.quarantineBatchIds ?? []);
    for (const b of batches) {
      setsBox.append(h("div", { class: "q-set", "data-batch-id": b.id },
        h("div", { class: "q-set-head" },
          h("div", {},
            h("p", { class: "q-set-title" }, `${b.module || "VELK"} · ${plural(b.entries.length, "item")} · ${formatBytes(b.totalBytes)}`),
            h("p", { class: "muted small" }, `${b.createdAt ? new Date(b.createdAt).toLocaleString() : ""}${kept.has(b.id) ? " · this visit" : ""}`)),
          h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restoreSet(b) }, "Put back"),
            h("button", { class: "btn btn-danger btn-sm", type: "button", onclick: () => void purgeSet(b) }, "Delete permanently"))),
        h("ul", { class: "q-items" }, ...b.entries.map((e) => h("li", { class: "q-item" },
          h("div", { class: "q-item-main" },
            h("span", { class: "th-name" }, quarantineDisplayName(e)),
            h("span", { class: "muted small", title: e.originalPath }, easy ? formatBytes(e.sizeBytes) : `${e.originalPath} · ${formatBytes(e.sizeBytes)}`)))))));
    }
  }

  render();
  void read();
  return {
    el,
    dispose: () => {
      disposed = true;
    },
  };
}
