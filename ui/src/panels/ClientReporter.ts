// Deriro Varuzizo, the client reporter: the visit report (or a device case's
// pre-purchase, pre-sale or "VELK Verified" document), the client details of
// the visit, the protection score before and after, the findings to include
// and the session log; the branded PDF export.

import { card, panelFrame, replace, tile } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { pageText } from "../lib/clientText";
import { append, h } from "../lib/dom";
import { exportPdf } from "../lib/exportPdf";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, errorText, labelledField, readEntry, toActionResult } from "../lib/panelKit";
import { operatorFor, reportRefusal } from "../lib/deviceIntake";
import { NOT_MEASURED_ENTRY, postureMeasured, verdictWord } from "../lib/posture";
import {
  caseReportRecordFrom,
  prePurchaseDocument,
  preSaleDocument,
  REPORT_KIND_LABEL,
  reportFileName,
  verifiedCertificateDocument,
  visitReportDocument,
  type CaseReportRecord,
  type ReportKind,
  type ReportLogLine,
} from "../lib/reportDocument";
import { takeReportRequest, type Posture, type SessionFinding } from "../lib/session";
import { logEntry } from "../lib/sessionLog";
import type { Panel, PanelContext } from "./types";

const MODULE = "Deriro Varuzizo";
const KINDS: ReportKind[] = ["visit", "pre_purchase", "pre_sale", "certificate"];
export const SAVE_FAILED = "The report could not be saved. ";
export const WRITE_HINT = " Check that the folder exists and that VELK may write to it, or choose another folder.";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function entriesWord(n: number): string {
  return `${n} ${n === 1 ? "entry" : "entries"}`;
}

function isKind(v: unknown): v is ReportKind {
  return typeof v === "string" && (KINDS as string[]).includes(v);
}

function deviceName(r: CaseReportRecord | null): string {
  if (!r) return "";
  return [r.identity.manufacturer, r.identity.model].filter((s) => typeof s === "string" && s.trim() !== "").join(" ");
}

export default function createClientReporter(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  const request = takeReportRequest();
  let kind: ReportKind = isKind(request.reportKind) ? request.reportKind : "visit";
  let record: CaseReportRecord | null = request.reportRecord;
  let log: ReportLogLine[] = [];
  let seenFindings = visit.state.findings.length;
  const excluded = new Set<string>();
  let disposed = false;
  let exporting = false;

  const frame = panelFrame({
    className: "client-reporter record-panel",
    intro: byLevel(ctx.level,
      "A summary of this visit for the client: what was checked, what changed and what still needs attention.",
      "The visit report: client details, protection before and after, pinned findings and the session log, exported as a branded PDF."),
    refreshLabel: "Refresh log",
    onRefresh: () => void readLog(true),
  });

  // ---- report type
  const kindSelect = h("select", { class: "text-field", onchange: () => setKind(kindSelect.value as ReportKind) },
    ...KINDS.map((k) => h("option", { value: k }, REPORT_KIND_LABEL[k])));
  const caseField = h("input", { type: "text", class: "text-field", autocomplete: "off", spellcheck: "false", placeholder: "e.g. DA-20261219-0001" }) as HTMLInputElement;
  const caseLine = h("p", { class: "muted small" });
  const caseBox = h("div", { class: "reporter-case" });

  function renderKind() {
    kindSelect.value = kind;
    const device = kind !== "visit";
    caseBox.hidden = !device;
    if (!device) return;
    if (record) {
      caseField.value = record.caseId;
      caseLine.textContent = `Device case ${record.caseId}${deviceName(record) ? ` · ${deviceName(record)}` : ""}${record.status ? ` · ${record.status.replace(/_/g, " ")}` : ""}`;
    } else {
      caseLine.textContent = "Enter the device case this report is about, or open the report from Device Assurance.";
    }
    renderExport();
  }

  function setKind(next: ReportKind) {
    kind = next;
    renderKind();
  }

  async function loadCase() {
    const caseId = caseField.value.trim();
    if (caseId === "") {
      frame.status.show("Enter a device case id first.", true);
      return;
    }
    frame.status.show("");
    try {
      const c = await ipc.deviceAssuranceGetCase({ caseId });
      let intake: unknown = null;
      try {
        intake = await ipc.deviceAssuranceGetIntake({ caseId });
      } catch {
        intake = null;
      }
      if (disposed) return;
      record = caseReportRecordFrom(c, intake);
      renderKind();
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  append(caseBox, labelledField("reporter-case", "Device case", caseField),
    h("button", { class: "btn btn-ghost", type: "button", onclick: () => void loadCase() }, "Load case"), caseLine);

  // ---- client details
  const fields: Array<[keyof typeof visit.state & ("engineer" | "clientName" | "siteRef" | "clientContact" | "visitNotes"), string, string]> = [
    ["engineer", "Engineer", "reporter-engineer"],
    ["clientName", "Client name", "reporter-client"],
    ["siteRef", "Site reference", "reporter-site"],
    ["clientContact", "Contact", "reporter-contact"],
  ];
  const detailRows = fields.map(([key, label, id]) => {
    const input = h("input", { type: "text", class: "text-field", autocomplete: "off", value: visit.state[key] }) as HTMLInputElement;
    input.addEventListener("input", () => {
      visit.update({ [key]: input.value });
      renderExport();
    });
    return labelledField(id, label, input);
  });
  const notes = h("textarea", { class: "text-field", rows: 4 }, visit.state.visitNotes) as HTMLTextAreaElement;
  notes.addEventListener("input", () => visit.update({ visitNotes: notes.value }));

  // ---- posture
  const postureBox = h("div", { class: "tiles reporter-posture" });
  const captureBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void captureAfter() }, "Capture after score");

  function postureText(p: Posture | null): string {
    if (!p) return "Not captured";
    // A record in which no check could run (kept by an older visit) has no score to show.
    if (verdictWord(str(p.verdict)) === "Not checked" || (Array.isArray(p.checks) && !postureMeasured(p))) return "Not measured";
    return `${Math.round(p.score)}/100 · ${verdictWord(str(p.verdict))}`;
  }

  function renderPosture() {
    replace(postureBox,
      tile(byLevel(ctx.level, "Protection at the start", "Before"), postureText(visit.state.postureBefore)),
      tile(byLevel(ctx.level, "Protection now", "After"), postureText(visit.state.postureAfter)));
  }

  async function captureAfter() {
    captureBtn.disabled = true;
    frame.status.show("");
    try {
      const p = await ipc.posture();
      if (disposed) return;
      if (!postureMeasured(p)) {
        // No check could run: its score of 0 says nothing about this
        // computer and never goes into the report as the after score.
        void logEntry({ module: MODULE, kind: "read", summary: NOT_MEASURED_ENTRY, command: "security_posture" });
        frame.status.show("The protection score could not be measured on this computer, so no after score was captured.", true);
        return;
      }
      visit.update({ postureAfter: p });
      void logEntry({ module: MODULE, kind: "action", summary: `After-posture captured — score ${p.score}/100 (${verdictWord(p.verdict)}).`, command: "security_posture" });
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    } finally {
      captureBtn.disabled = false;
    }
  }

  // ---- findings
  const findingsBox = h("ul", { class: "care-rows reporter-findings" });

  function included(): SessionFinding[] {
    return visit.state.findings.filter((f) => !excluded.has(f.id));
  }

  function renderFindings() {
    const list = visit.state.findings;
    if (list.length === 0) {
      replace(findingsBox, h("li", { class: "muted small" }, byLevel(ctx.level, "Nothing has been pinned to this report yet.", "No session findings yet: findings pinned in other panels appear here.")));
      return;
    }
    replace(findingsBox, ...list.map((f) => {
      const box = h("input", { type: "checkbox", checked: !excluded.has(f.id), "aria-label": `Include ${f.title}` }) as HTMLInputElement;
      box.addEventListener("change", () => {
        if (box.checked) excluded.delete(f.id);
        else excluded.add(f.id);
      });
      return h("li", { class: "care-row" },
        h("label", { class: "check" }, box),
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, f.title), f.detail ? h("span", { class: "muted small" }, f.detail) : null),
        h("span", { class: `badge sev-${f.severity}` }, f.severity));
    }));
  }

  // ---- session log
  const logBox = h("div", { class: "reporter-log" });
  const clearBtn = h("button", { class: "btn btn-ghost btn-danger", type: "button", onclick: () => void clearLog() }, "Clear session log");

  function timeOf(iso: string | null | undefined): string {
    if (!iso) return "";
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  }

  function renderLog() {
    if (log.length === 0) {
      replace(logBox, h("p", { class: "muted small" }, "The session log is empty."));
      return;
    }
    replace(logBox,
      h("p", { class: "muted small" }, entriesWord(log.length)),
      h("ol", { class: "reporter-log-list" }, ...log.slice().reverse().slice(0, 200).map((e) =>
        h("li", { class: "reporter-log-row" },
          h("span", { class: "muted small" }, timeOf(e.timestamp)),
          h("span", { class: "small reporter-log-module" }, e.module),
          // The log keeps each command's own words; below expert they are shown as a client reads them.
          h("span", {}, pageText(ctx.level, e.summary) || e.module, !easy && e.result && pageText(ctx.level, e.result)
            ? h("span", { class: "muted small reporter-log-result" }, ` — ${pageText(ctx.level, e.result)}`) : null)))));
  }

  async function readLog(withEntry: boolean) {
    try {
      const entries = await ipc.logRead();
      if (disposed) return;
      log = entries.map((e) => ({ timestamp: e.timestamp, module: e.module, kind: e.kind, summary: e.summary, result: e.result }));
      renderLog();
      if (withEntry) void readEntry(MODULE, { summary: `Session log — ${entriesWord(log.length)}` }, "session_log_read");
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function clearLog() {
    const result = await guard({
      module: MODULE,
      title: byLevel(ctx.level, "Clear the visit's activity list?", "Clear the session log?"),
      description: byLevel(ctx.level,
        "Everything VELK recorded during this visit is removed from the list. Export the report first if the client should keep it.",
        "Removes every entry of the session log. Export the report first if it should hold them."),
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "Clear session log",
      run: async () => toActionResult(await ipc.logClear()),
    });
    if (!result || disposed) return;
    frame.status.show(result.summary, !result.ok);
    await readLog(false);
  }

  // ---- export
  const fileLine = h("p", { class: "muted small reporter-file" });
  const exportBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void exportReport() }, "Export branded PDF");

  function subjectName(): string {
    const client = visit.state.clientName.trim();
    if (kind === "visit") return client;
    return client || deviceName(record);
  }

  function renderExport() {
    const name = reportFileName(kind, subjectName(), new Date());
    fileLine.textContent = byLevel(ctx.level, `The report will be saved as ${name}`, `File name: ${name}`);
    exportBtn.disabled = exporting || (kind !== "visit" && !record);
  }

  function documentFor(date: Date) {
    const meta = { date, engineer: visit.state.engineer, clientName: visit.state.clientName, siteRef: visit.state.siteRef, notes: visit.state.visitNotes };
    switch (kind) {
      case "pre_purchase":
        return prePurchaseDocument(record!, meta);
      case "pre_sale":
        return preSaleDocument(record!, meta);
      case "certificate":
        return verifiedCertificateDocument(record!, meta);
      default: {
        const s = visit.state;
        return visitReportDocument({
          date,
          engineer: s.engineer,
          clientName: s.clientName,
          siteRef: s.siteRef,
          clientContact: s.clientContact,
          visitNotes: s.visitNotes,
          warrantyNotes: s.warrantyNotes,
          machine: s.machine,
          postureBefore: s.postureBefore,
          postureAfter: s.postureAfter,
          optimization: s.optimizationDelta,
          findings: included(),
          log,
        });
      }
    }
  }

  async function exportReport() {
    if (exporting) return;
    if (kind !== "visit" && !record) {
      frame.status.show("Load the device case first.", true);
      return;
    }
    // A case's report only once the case has reached it, as in Device Assurance.
    const refused = kind === "visit" || !record ? null : reportRefusal(kind, {
      prePurchase: record.decisions?.prePurchase ?? null,
      preSale: record.decisions?.preSale ?? null,
      finalVerification: record.finalVerification ?? null,
      status: record.status ?? null,
    });
    if (refused) {
      frame.status.show(refused, true);
      return;
    }
    exporting = true;
    renderExport();
    frame.status.show("");
    try {
      await readLog(false);
      const date = new Date();
      const outcome = await exportPdf({ doc: documentFor(date), title: "Save the report", defaultName: reportFileName(kind, subjectName(), date) });
      if (disposed) return;
      if (outcome.outcome === "cancelled") {
        frame.status.show("Save cancelled.");
        return;
      }
      if (outcome.outcome === "failed") {
        frame.status.show(`${SAVE_FAILED}${outcome.error}${WRITE_HINT}`, true);
        return;
      }
      const client = visit.state.clientName.trim() || "client";
      const summary = kind === "visit"
        ? `Branded optimisation report exported for ${client}.`
        : `${REPORT_KIND_LABEL[kind]} report exported for case ${record!.caseId}.`;
      void logEntry({ module: MODULE, kind: "action", summary, command: "plugin:fs|write_file", result: outcome.path });
      frame.status.show(`Saved ${outcome.path}`);
      if (kind !== "visit" && record) {
        try {
          await ipc.deviceAssuranceAppendEvent({
            request: {
              caseId: record.caseId,
              kind: "report_exported",
              summary: kind === "certificate" ? "VELK Verified PDF exported" : `${REPORT_KIND_LABEL[kind]} PDF exported`,
              detail: outcome.path,
              operator: operatorFor(visit.state.engineer, record.technician),
            },
          });
        } catch (e) {
          if (!disposed) frame.status.show(`Saved ${outcome.path}. The device case could not record the export: ${failureText(errorText(e))}`, true);
        }
      }
    } finally {
      exporting = false;
      renderExport();
    }
  }

  // ---- layout
  replace(frame.body,
    card(byLevel(ctx.level, "Who this is for", "Report and client"),
      h("div", { class: "record-grid" }, labelledField("reporter-kind", "Report type", kindSelect)), caseBox,
      h("div", { class: "record-grid" }, ...detailRows), labelledField("reporter-notes", "Notes", notes)),
    card(byLevel(ctx.level, "Protection score", "Posture before and after"), postureBox, h("div", { class: "row" }, captureBtn)),
    card(byLevel(ctx.level, "Things to mention", "Findings to include"), findingsBox),
    card(byLevel(ctx.level, "What VELK did", "Session log"), logBox, h("div", { class: "row" }, clearBtn)),
    card(byLevel(ctx.level, "Save the report", "Export"), fileLine, h("div", { class: "row" }, exportBtn)));

  const stop = visit.subscribe(() => {
    if (disposed) return;
    renderPosture();
    if (visit.state.findings.length !== seenFindings) {
      seenFindings = visit.state.findings.length;
      renderFindings();
      void readLog(false);
    }
  });

  renderKind();
  renderPosture();
  renderFindings();
  renderLog();
  renderExport();
  void readLog(true);
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      stop();
    },
  };
}
