// Deep Diagnostics: the machine profile by inventory section and the crash
// frequency, read together; the visit's warranty notes; and the profile saved
// as indented JSON where the technician chooses.

import { card, panelFrame, replace, tile } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { saveTextAs } from "../lib/files";
import { errorText, labelledField, plural } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { CrashSummary, InventoryReport } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Deep Diagnostics";

type Json = Record<string, unknown>;
type Inventory = InventoryReport;

/** The profile's file name: "VELK-machine-profile-" + the scan's date + ".json". */
export function profileFileName(scannedAt: string, now: Date = new Date()): string {
  const day = /^\d{4}-\d{2}-\d{2}/.exec(scannedAt)?.[0] ?? now.toISOString().slice(0, 10);
  return `VELK-machine-profile-${day}.json`;
}

/** The exported profile: the inventory, the crash summary, the machine and the warranty notes. */
export function machineProfile(inventory: Inventory, crashes: CrashSummary | null, machine: Json | null, warrantyNotes: string): string {
  return JSON.stringify({ scannedAt: inventory.scannedAt, machine, sections: inventory.sections, crashSummary: crashes, warrantyNotes }, null, 2);
}

const crashCount = (n: number): string => `${n} ${n === 1 ? "crash" : "crashes"}`;

export default function createDiagnostics(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  let disposed = false;
  let reading = false;
  let inventory: Inventory | null = null;
  let crashes: CrashSummary | null = null;
  const exportBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void exportProfile() }, "Export profile (JSON)");
  const frame = panelFrame({
    className: "deep-diagnostics",
    intro: "The machine profile by inventory section, how often programs and the system crashed, and the warranty notes for this visit.",
    onRefresh: () => void read(),
    extra: [exportBtn],
  });
  const sections = h("div", { class: "care-stack" });
  const crashBox = h("div", {});
  const notes = h("textarea", { class: "text-field dg-notes-field", rows: 4, placeholder: "Purchase date, warranty end, claim numbers…" });
  notes.value = visit.state.warrantyNotes;
  notes.addEventListener("input", () => visit.update({ warrantyNotes: notes.value }));
  replace(frame.body,
    h("div", { class: "dg-grid" },
      card("Crash frequency", crashBox),
      card("Warranty notes", labelledField("dg-warranty", "Warranty notes for this visit", notes),
        h("p", { class: "muted small" }, "Kept with this visit for its report, and saved in the exported profile."))),
    sections);

  async function read() {
    if (reading) return;
    reading = true;
    exportBtn.disabled = true;
    let done = 0;
    const step = () => frame.busy(true, `Reading the machine profile and crash history… (${done} of 2 done)`, done / 2);
    step();
    frame.status.show("");
    const track = <T>(p: Promise<T>) => p.finally(() => {
      done += 1;
      if (reading) step();
    });
    const [inv, crash] = await Promise.allSettled([track(ipc.diagnosticsInventory()), track(ipc.diagnosticsCrashSummary())]);
    reading = false;
    frame.busy(false);
    if (disposed) return;
    if (inv.status === "fulfilled") {
      inventory = inv.value;
      const secs = inventory.sections;
      void logEntry({ module: MODULE, kind: "read", summary: `Machine profile — ${plural(secs.length, "inventory section")}`, command: "diagnostics_inventory" });
      showSections(secs);
    } else {
      inventory = null;
      frame.status.show(failureText(errorText(inv.reason)), true);
      replace(sections, card("Machine profile", h("p", { class: "muted small" }, "The inventory could not be read. Use Refresh to try again.")));
    }
    if (crash.status === "fulfilled") {
      crashes = crash.value;
      void logEntry({ module: MODULE, kind: "read", summary: `Crash summary — ${crashCount(crashes.totalCrashes)} in ${String(crashes.windowDays)} days`, command: "diagnostics_crash_summary", result: plainDetail(crashes.plainEnglish) || null });
      showCrashes(crashes);
    } else {
      crashes = null;
      frame.status.show(failureText(errorText(crash.reason)), true);
      replace(crashBox, h("p", { class: "muted small" }, "The crash history could not be read."));
    }
    exportBtn.disabled = inventory === null;
  }

  function showSections(secs: Inventory["sections"]) {
    if (secs.length === 0) {
      replace(sections, card("Machine profile", h("p", { class: "muted small" }, "The inventory reported no sections.")));
      return;
    }
    replace(sections, ...secs.map((s) => card(s.title || s.id,
      h("dl", { class: "fleet-facts" }, ...s.lines.flatMap((l) => [
        h("dt", {}, l.label),
        h("dd", {}, plainDetail(l.value) || "—"),
      ])))));
  }

  function showCrashes(c: CrashSummary) {
    const offenders = c.topOffenders;
    // A history that could not be read has no counts: its zeros are not shown as figures.
    const unread = /^unavailable\b/i.test(c.plainEnglish);
    const count = (v: number) => (unread ? "—" : String(v));
    replace(crashBox,
      h("div", { class: "tiles" },
        tile(`Crashes in ${String(c.windowDays)} days`, count(c.totalCrashes)),
        tile("Program crashes", count(c.appCrashes)),
        tile("System crashes", count(c.kernelPanics))),
      offenders.length === 0 ? null : h("ul", { class: "care-rows" }, ...offenders.map((o) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, o.name), o.lastSeen ? h("span", { class: "muted small care-sub" }, `Last seen ${o.lastSeen.replace("T", " ").slice(0, 16)}`) : null),
        h("div", { class: "care-row-end" }, h("span", { class: "care-size" }, crashCount(Number(o.count) || 0)))))),
      c.plainEnglish ? h("p", { class: "muted small" }, plainDetail(c.plainEnglish)) : null);
  }

  async function exportProfile() {
    if (!inventory) return;
    const outcome = await saveTextAs({
      title: "Save the machine profile",
      defaultName: profileFileName(inventory.scannedAt),
      filters: [{ name: "JSON", extensions: ["json"] }],
      contents: machineProfile(inventory, crashes, visit.state.machine, visit.state.warrantyNotes),
    });
    if (disposed) return;
    if (outcome.outcome === "cancelled") {
      frame.status.show("Export cancelled — no path chosen.");
    } else if (outcome.outcome === "failed") {
      frame.status.show(`The profile was not saved: ${outcome.error}`, true);
    } else {
      void logEntry({ module: MODULE, kind: "action", summary: "Machine profile exported to JSON.", command: "plugin:fs|write_text_file", result: outcome.path });
      frame.status.show(`Machine profile exported to JSON: ${outcome.path}`);
    }
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
