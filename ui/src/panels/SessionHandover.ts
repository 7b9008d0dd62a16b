// Session Handover: offline handover files carried by the technician. Export
// seals this visit's findings and the recent session log into a file saved
// where the technician chooses; import takes one such file from another
// machine, checks its seal in the core and keeps it; the fleet summary counts
// what has been imported here. Nothing reaches another machine or the network.

import { card, panelFrame, replace, showResult, tile } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { chooseOpenFile, type FileFilter } from "../lib/dialogs";
import { h } from "../lib/dom";
import { readTextFile, saveTextAs } from "../lib/files";
import { useGuardedAction } from "../lib/guarded";
import { domainCopy, outcomeAmount } from "../lib/outcomeCopy";
import { errorText, plural, readEntry, toActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { timeLabel } from "../lib/trendChart";
import type { HandoverExportResult, HandoverFleetSummary, HandoverImportResult, SessionLogEntry } from "../lib/records";
import type { Panel, PanelContext } from "./types";
import { textOf } from "../lib/format";

const MODULE = "Session Handover";
export const HANDOVER_NOTE = "Technician-carried offline handover.";
export const HANDOVER_FILTER: FileFilter = { name: "VELK Handover", extensions: ["json"] };
/** How many of the latest session-log entries travel with a handover. */
export const LOG_EXCERPT = 40;


// What the wrappers show until the core has answered.
const NO_EXPORT: HandoverExportResult = { ok: false, summary: "", bundleJson: "", suggestedFilename: "", bundleId: "" };
const NO_IMPORT: HandoverImportResult = { ok: false, summary: "", bundleId: "", machineHost: "", entryCount: 0, sealValid: false };

/** The latest session-log entries, oldest first, as the handover carries them. */
export function logExcerpt(entries: readonly SessionLogEntry[] | null): Array<{ module: string; kind: string; summary: string; at: string }> {
  return (entries ?? []).slice(-LOG_EXCERPT).map((e) => ({ module: e.module, kind: e.kind, summary: e.summary, at: e.timestamp }));
}

/** The visit's findings as the handover carries them. */
export function handoverFindings(findings: ReadonlyArray<{ module: string; severity: string; title: string; detail: string }>) {
  return findings.map((f) => ({ module: f.module, severity: f.severity, title: f.title, detail: f.detail }));
}

/** A refusal as one sentence: its own words, closed with a full stop when it has none. */
const sentence = (text: string): string => (/[.!?]$/.test(text.trim()) ? text.trim() : `${text.trim()}.`);
const entries = (n: number, what = ""): string => `${n} ${what}entr${n === 1 ? "y" : "ies"}`;

function when(at: unknown): string {
  const t = textOf(at);
  return t === "" ? "" : timeLabel(t);
}

export default function createSessionHandover(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const expert = ctx.level === "expert";
  const guard = useGuardedAction();
  let disposed = false;
  let busy = false;
  const exportBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void exportHandover() }, "Export handover file");
  const importBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void importHandover() }, "Import handover file");
  const frame = panelFrame({
    className: "session-handover",
    intro: "Carry this visit to another machine as a sealed file, and gather the files of a site on one machine. Nothing is sent over the network.",
    onRefresh: () => {
      frame.status.show("");
      void read();
    },
    extra: [exportBtn, importBtn],
  });
  const visitBox = h("div", {});
  const lastImport = h("div", { class: "ho-import", hidden: true });
  const fleet = h("div", {});
  replace(frame.body,
    card("Fleet summary", fleet),
    lastImport,
    card("This visit", visitBox));

  function showVisit() {
    const s = visit.state;
    const rows: Array<[string, string]> = [
      ["Client", s.clientName.trim() || "Not entered"],
      ["Site reference", s.siteRef.trim() || "Not entered"],
      ["Findings", plural(s.findings.length, "finding")],
    ];
    replace(visitBox,
      h("dl", { class: "fleet-facts small" }, ...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)])),
      h("p", { class: "muted small" }, `The export carries these findings and the latest ${LOG_EXCERPT} session-log entries. The client and site are entered in Deriro Varuzizo.`));
  }

  async function read() {
    frame.busy(true, "Reading the fleet summary…");
    try {
      const r = await ipc.sessionHandoverFleetSummary();
      void readEntry(MODULE, r, "session_handover_fleet_summary");
      if (!disposed) showFleet(r);
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    } finally {
      frame.busy(false);
    }
  }

  function showFleet(r: HandoverFleetSummary) {
    const machines = r.machines;
    const measured = r.aggregatedMeasured;
    replace(fleet,
      h("div", { class: "tiles" }, tile("Machines imported", String(r.machineCount)), tile("Ledger entries", String(r.totalLedgerEntries))),
      h("p", { class: "ho-summary" }, r.summary),
      machines.length === 0 ? null : h("ul", { class: "care-rows ho-machines" }, ...machines.map((m) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, m.machineHost || "Unknown host"),
          h("span", { class: "muted small care-sub" }, [m.clientName, m.siteRef, when(m.exportedAt) && `exported ${when(m.exportedAt)}`,
            when(m.importedAt) && `imported ${when(m.importedAt)}`, expert ? m.bundleId : ""].filter(Boolean).join(" · "))),
        h("div", { class: "care-row-end" },
          h("span", { class: "sev-tag" }, m.sealValid ? "Seal valid" : "Seal not valid"),
          h("span", { class: "care-size" }, entries(m.entryCount, "ledger ")))))),
      measured.length === 0 ? null : h("div", { class: "ho-measured" },
        h("p", { class: "small" }, "Measured outcomes across the imported machines"),
        h("dl", { class: "fleet-facts small" }, ...measured.flatMap((t) => [h("dt", {}, domainCopy(t.domain).title), h("dd", {}, `${outcomeAmount(t.amount, t.unit)} (${entries(t.entryCount)})`)]))),
      h("p", { class: "muted small" }, r.platformNote));
  }

  function lock(on: boolean) {
    busy = on;
    exportBtn.disabled = on;
    importBtn.disabled = on;
  }

  async function exportHandover() {
    if (busy) return;
    lock(true);
    try {
      let answer = NO_EXPORT;
      const result = await guard({
        module: MODULE,
        title: "Export a handover file",
        description: `Seals this visit's ${plural(visit.state.findings.length, "finding")} and the latest ${LOG_EXCERPT} session-log entries into a file; you choose where it is saved next.`,
        confirmLabel: "Export",
        run: async () => {
          const log = await ipc.logRead();
          answer = await ipc.sessionHandoverExport({
            siteRef: visit.state.siteRef,
            clientName: visit.state.clientName,
            findingsJson: JSON.stringify(handoverFindings(visit.state.findings)),
            logExcerptJson: JSON.stringify(logExcerpt(log)),
            note: HANDOVER_NOTE,
          });
          return { ...toActionResult(answer), command: "session_handover_export" };
        },
      });
      if (!result || disposed) return;
      if (!result.ok) {
        showResult(frame, result);
      } else {
        const saved = await saveTextAs({ title: "Save the handover file", defaultName: answer.suggestedFilename, filters: [HANDOVER_FILTER], contents: answer.bundleJson });
        if (disposed) return;
        if (saved.outcome === "cancelled") {
          frame.status.show("Export cancelled — no path chosen.");
        } else if (saved.outcome === "failed") {
          frame.status.show(`The handover file could not be saved. ${sentence(saved.error)} Choose a folder you can write to, such as Downloads.`, true);
        } else {
          void logEntry({ module: MODULE, kind: "action", summary: `Handover file saved to ${saved.path}`, command: "plugin:fs|write_text_file", result: answer.bundleId || null });
          frame.status.show(`Saved ${saved.path}`);
        }
      }
      await reread();
    } finally {
      lock(false);
    }
  }

  async function importHandover() {
    if (busy) return;
    lock(true);
    try {
      const path = await chooseOpenFile("Choose a handover file", [HANDOVER_FILTER]);
      if (disposed) return;
      if (path === null) {
        frame.status.show("Import cancelled.");
        await reread();
        return;
      }
      let bundleJson: string;
      try {
        bundleJson = await readTextFile(path);
      } catch (e) {
        if (disposed) return;
        frame.status.show(`The handover file could not be read. ${sentence(errorText(e))}`, true);
        await reread();
        return;
      }
      if (disposed) return;
      let answer = NO_IMPORT;
      const result = await guard({
        module: MODULE,
        title: "Import a handover file",
        description: `Checks the seal of ${path} and, when it holds, adds the machine to this site's fleet summary.`,
        confirmLabel: "Import",
        run: async () => {
          answer = await ipc.sessionHandoverImport({ bundleJson });
          return { ...toActionResult(answer), detail: importDetail(answer), command: "session_handover_import" };
        },
      });
      if (!result || disposed) return;
      // The core's own words, as they stand: a refusal is shown as the import gave it.
      showResult(frame, result);
      showImport(answer);
      await reread();
    } finally {
      lock(false);
    }
  }

  function importDetail(a: HandoverImportResult): string {
    return [`Seal: ${a.sealValid ? "valid" : "not valid"}`, a.machineHost ? `Source host: ${a.machineHost}` : ""].filter(Boolean).join(" · ");
  }

  function showImport(a: HandoverImportResult) {
    const rows: Array<[string, string]> = [
      ["Seal", a.sealValid ? "Valid — the file is as it was exported" : "Not valid — the file was not imported"],
      ["Source host", a.machineHost || "Not known"],
      ["Ledger entries", String(a.entryCount)],
    ];
    if (expert && a.bundleId) rows.push(["Bundle id", a.bundleId]);
    lastImport.hidden = false;
    replace(lastImport, card("Last import",
      h("dl", { class: "fleet-facts small" }, ...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]))));
  }

  /** The summary read again after an export or import; the status line keeps the action's outcome. */
  const reread = () => read();

  const unsubscribe = visit.subscribe(showVisit);
  showVisit();
  void read();
  return { el: frame.el, dispose: () => { disposed = true; unsubscribe(); } };
}
