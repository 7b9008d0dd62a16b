// System Restore: the machine's restore points (local snapshots off
// Windows), a new one made on request and one deleted for good, each through
// the guarded action. Creating is offered only when the scan says it is
// supported, deleting only on a point the scan marks deletable. A full
// machine restore is left to the system's own recovery tools.

import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byPlatform, plural, toActionResult, type ActionResult } from "../lib/panelKit";
import { factRows, localTime, shownText } from "../lib/systemTools";
import type { RestoreSnapshot } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "System Restore";
export const CREATE_NOTE = "VELK safety snapshot";

type Snapshot = RestoreSnapshot;

/** The request of a confirmed action, as the command takes it. */
export function createRequest(): Record<string, unknown> {
  return { action: "create", confirmed: true, note: CREATE_NOTE };
}
export function deleteRequest(snapshotId: string): Record<string, unknown> {
  return { action: "delete", confirmed: true, snapshotId };
}

export default function createSystemRestore(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const point = byPlatform("restore point", "snapshot");
  const frame = panelFrame({
    className: "system-restore",
    intro: byPlatform(
      "Restore points of this PC: make one before a risky change, or remove one that is no longer needed.",
      "Local snapshots of this computer: make one before a risky change, or remove one that is no longer needed."),
    onRefresh: () => void read(),
  });
  const state = h("div", {});
  const listBox = h("div", {});
  const createBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void create() }, `Create ${point}`);
  replace(frame.body,
    card("This computer", state, h("div", { class: "row" }, createBtn)),
    card(byPlatform("Restore points", "Snapshots"), listBox));

  const scan = scanner(frame, {
    module: MODULE,
    command: "system_restore_scan",
    busyLabel: `Reading ${point}s…`,
    read: () => ipc.systemRestoreScan(),
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    createBtn.disabled = r.createSupported !== true;
    const snapshots = r.snapshots;
    const manageable = r.createSupported || r.deleteSupported;
    replace(state,
      h("p", { class: "care-summary" }, shownText(r.summary) || (manageable
        ? `${plural(snapshots.length, point)} found.`
        : byPlatform("VELK cannot manage restore points on this PC yet. Use Windows System Protection settings instead.", "VELK cannot manage snapshots on this computer."))),
      factRows([
        ["Create", r.createSupported ? "Available" : "Not available"],
        ["Delete", r.deleteSupported ? "Available" : "Not available"],
        ["Full restore", r.restoreSupported ? "Available" : byPlatform("Use Windows Recovery (Settings → System → Recovery)", "Use the system's own recovery tools")],
        ["Guidance", shownText(r.restoreGuidance)],
        ["Before a high-impact change", shownText(r.offerBeforeHighImpact)],
        ["Note", shownText(r.platformNote)],
        ["Checked", localTime(r.scannedAt)],
      ]));
    replace(listBox, snapshots.length === 0
      ? h("p", { class: "muted small" }, `No ${point}s are listed.`)
      : h("ul", { class: "care-rows" }, ...snapshots.map((s) => {
        const name = s.label || s.id;
        return h("li", { class: "care-row" },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name", title: s.id }, name),
            h("span", { class: "muted small care-sub" }, [localTime(s.date), s.kind, shownText(s.detail)].filter(Boolean).join(" · "))),
          h("div", { class: "care-row-end" }, s.deletable && r.deleteSupported
            ? h("button", { class: "btn btn-danger btn-sm", type: "button", "aria-label": `Delete ${name}`, onclick: () => void remove(s) }, "Delete")
            : h("span", { class: "sev-tag" }, "Kept by the system")));
      })));
  }

  async function done(result: ActionResult | null) {
    if (!result || disposed) return;
    const shown = { ...result, summary: shownText(result.summary) || (result.ok ? "Done." : "Nothing was changed.") };
    await read();
    // The re-read clears the status line: the action's outcome stays in view.
    if (!disposed) showResult(frame, shown);
  }

  async function create() {
    await done(await guard({
      module: MODULE,
      title: `Create a ${point}`,
      description: `Makes a ${point} named \u201c${CREATE_NOTE}\u201d, so system files and settings can be rolled back to this moment.`,
      undoHint: `Delete the ${point} here when it is no longer needed.`,
      confirmLabel: `Create ${point}`,
      run: async () => toActionResult(await ipc.systemRestoreAction({ request: createRequest() })),
    }));
  }

  async function remove(s: Snapshot) {
    const name = s.label || s.id;
    await done(await guard({
      module: MODULE,
      title: `Delete ${point} \u201c${name}\u201d`,
      description: `The ${point} from ${localTime(s.date) || "an unknown date"} is removed for good; this computer can no longer be rolled back to it.`,
      irreversible: true,
      destructive: true,
      confirmLabel: "Delete for good",
      run: async () => toActionResult(await ipc.systemRestoreAction({ request: deleteRequest(s.id) })),
    }));
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
