// Data & Backup: the backup destinations, restore points, what is still in
// the Recycle Bin and the checklist for moving to a new computer; a safety
// restore point and the backup settings through the guarded action, and the
// backup status on request. An answer that could not be read for lack of
// permission shows one fixed sentence instead of the system's text.

import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byPlatform, errorText, plural, readEntry, toActionResult, type ActionResult } from "../lib/panelKit";
import { PERMISSION_LIMITED, factRows, isAccessDenied, localTime, shownText } from "../lib/systemTools";
import { failureText } from "../lib/customerFacing";
import type { Panel, PanelContext } from "./types";

const MODULE = "Data & Backup";
export const SAFETY_NOTE = "VELK safety net";


const lines = (text: unknown): string[] => (typeof text === "string" ? text.split("\n").map((l) => l.trim()).filter(Boolean) : []);

/** An action's answer for the screen: the permission sentence for access denied, else a plain summary. */
export function actionOutcome(result: ActionResult): ActionResult {
  if (/^\s*unavailable\b/i.test(result.summary) && isAccessDenied(`Unavailable: ${result.summary} ${result.detail}`)) {
    return { ...result, summary: PERMISSION_LIMITED };
  }
  return { ...result, summary: shownText(result.summary) || (result.ok ? "Done." : "Nothing was changed.") };
}

export default function createDataBackup(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const point = byPlatform("restore point", "local snapshot");
  const frame = panelFrame({
    className: "data-backup",
    intro: "Where this computer's data is backed up, the restore points that exist, and how to move it to a new computer.",
    onRefresh: () => void read(),
  });
  const backups = h("div", {});
  const status = h("div", {});
  const points = h("div", {});
  const trash = h("div", {});
  const migration = h("div", {});
  const statusBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void backupStatus() }, "Check backup status");
  const createBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void createSnapshot() }, `Create ${point}`);
  const settingsBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void openMigration() }, "Open backup settings");
  replace(frame.body,
    card("Backups", backups, status, h("div", { class: "row" }, statusBtn)),
    card(byPlatform("Restore points", "Local snapshots"), points, h("div", { class: "row" }, createBtn)),
    card(byPlatform("Recycle Bin", "Trash"), trash),
    card("Moving to a new computer", migration, h("div", { class: "row" }, settingsBtn)));

  const scan = scanner(frame, {
    module: MODULE,
    command: "recovery_overview",
    busyLabel: "Reading backups and restore points…",
    read: () => ipc.recoveryOverview(),
    summary: (r) => `Data & Backup overview — ${r.tmEnabled ? "backup destination active" : "no active backup destination"}, ${plural(r.apfsSnapshots.length, point)}, ${plural(r.trashItems.length, "item")} in the ${byPlatform("Recycle Bin", "Trash")}`,
  });

  /** The lines of a listing for the screen; lines that cannot be read collapse into one sentence. */
  function shownLines(raw: string[]): string[] {
    const out: string[] = [];
    for (const l of raw) {
      const s = shownText(l);
      if (s !== "" && !out.includes(s)) out.push(s);
    }
    return out;
  }

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    const destinations = shownLines(lines(r.tmDestinations));
    // A destination list that could not be read is not "no backup".
    const unread = !r.tmEnabled && lines(r.tmDestinations).some((l) => /^\s*unavailable\b/i.test(l));
    replace(backups,
      h("p", { class: "care-summary" }, r.tmEnabled ? "A backup destination is active on this computer."
        : unread ? "The backup destinations could not be read on this computer." : "No active backup destination was found."),
      destinations.length === 0 ? null : h("ul", { class: "small plain" }, ...destinations.map((d) => h("li", {}, d))),
      shownText(r.tmLatest) ? h("p", { class: "muted small" }, shownText(r.tmLatest)) : null);
    const rows = r.apfsSnapshots;
    const unreadable = shownLines(r.localTmSnapshots.filter((l) => /^\s*unavailable\b/i.test(l)));
    replace(points,
      rows.length > 0
        ? h("ul", { class: "care-rows" }, ...rows.map((p) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, p.name), shownText(p.detail) ? h("span", { class: "muted small care-sub" }, shownText(p.detail)) : null))))
        : h("p", { class: "muted small" }, unreadable[0] ?? `No ${point}s were found.`),
      h("p", { class: "muted small" }, `Before a risky change, make a ${point} named \u201c${SAFETY_NOTE}\u201d.`));
    const items = r.trashItems;
    replace(trash,
      items.length === 0 ? null : h("ul", { class: "care-rows" }, ...items.map((t) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name", title: t.path }, t.name), h("span", { class: "muted small care-sub mono", title: t.path }, t.path)),
        h("div", { class: "care-row-end" }, h("span", { class: "care-size" }, t.sizeHint))))),
      h("p", { class: "muted small" }, shownText(r.trashNote) || "Nothing in the Recycle Bin could be listed."));
    replace(migration,
      h("ol", { class: "small dbk-steps" }, ...r.migrationChecklist.map((s) => h("li", {}, s))),
      h("p", { class: "muted small" }, `Read ${localTime(r.scannedAt) || "just now"}.`));
  }

  async function backupStatus() {
    statusBtn.disabled = true;
    try {
      const answer = await ipc.recoveryTmStatus();
      if (disposed) return;
      const result = toActionResult(answer);
      void readEntry(MODULE, answer, "recovery_tm_status");
      const sections = result.detail.split(/\n\s*\n/).map((block) => {
        const [head, ...rest] = lines(block);
        return [head?.replace(/:$/, "") ?? "", shownLines(rest).join(" ") || "Nothing reported."] as [string, string];
      }).filter(([k]) => k !== "");
      replace(status, factRows(sections.map(([k, v]) => [k === "destinations" ? "Destinations" : k === "restore points" ? byPlatform("Restore points", "Snapshots") : k, v])));
      frame.status.show(shownText(result.summary) || "Backup status read.");
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    } finally {
      statusBtn.disabled = false;
    }
  }

  async function createSnapshot() {
    const result = await guard({
      module: MODULE,
      title: `Create a ${point}`,
      description: `Makes a ${point} named \u201c${SAFETY_NOTE}\u201d so system files can be rolled back if a later change goes wrong. Personal files are not copied.`,
      undoHint: byPlatform("Delete it in System Protection settings.", "Delete it in System Restore."),
      confirmLabel: `Create ${point}`,
      run: async () => toActionResult(await ipc.recoveryCreateSnapshot({ note: SAFETY_NOTE })),
    });
    if (!result || disposed) return;
    showResult(frame, actionOutcome(result));
  }

  async function openMigration() {
    const result = await guard({
      module: MODULE,
      title: "Open backup settings",
      description: byPlatform("Opens Windows Backup in Settings, where the client's backup and transfer options live.", "Opens the system's backup settings."),
      confirmLabel: "Open settings",
      run: async () => toActionResult(await ipc.recoveryOpenMigrationAssistant()),
    });
    if (!result || disposed) return;
    showResult(frame, actionOutcome(result));
  }

  void ctx;
  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
