// The reports and the certificate of a case: exported as a PDF here, or
// opened in the reporter.

import { card, replace } from "../../lib/careKit";
import { failureText } from "../../lib/customerFacing";
import { reportRefusal, type CaseReportKind } from "../../lib/deviceIntake";
import { h } from "../../lib/dom";
import { exportPdf } from "../../lib/exportPdf";
import { errorText } from "../../lib/panelKit";
import { caseReportFileName, caseReportRecordFrom, prePurchaseDocument, preSaleDocument, REPORT_KIND_LABEL, reportDate, verifiedCertificateDocument } from "../../lib/reportDocument";
import { openReporterWithDa } from "../../lib/session";
import { logEntry } from "../../lib/sessionLog";
import { MODULE, str, obj, when, facts, muted, btn, type CaseWork } from "./shared";

export function createReportsStep(work: CaseWork) {
  const { ipc, visit, frame, caseId, operator, needCase, reread } = work;

  const reportsBody = h("div", { class: "da-stack" });
  const reportsCard = card("Reports and certificate",
    muted("Export a report as a PDF here, or open it in Deriro Varuzizo to add the visit's details first."),
    ...(["pre_purchase", "pre_sale", "certificate"] as CaseReportKind[]).map((kind) => h("div", { class: "row da-report-row" },
      h("span", { class: "da-report-name" }, REPORT_KIND_LABEL[kind]),
      btn(kind === "certificate" ? "Export certificate PDF" : `Export ${REPORT_KIND_LABEL[kind]} PDF`, () => void exportReport(kind)),
      btn(`Open ${REPORT_KIND_LABEL[kind]} in reporter`, () => openInReporter(kind)))),
    reportsBody);

  function renderReports() {
    const cert = obj(work.current?.certificate);
    replace(reportsBody, cert ? h("div", { class: "card inset" },
      h("p", { class: "da-sub" }, "Certificate issued"),
      facts([["Certificate", str(cert.certificateId)], ["Issued", `${when(cert.issuedAt)} by ${str(cert.issuedBy)}`], ["Inspection date", str(cert.inspectionDate)], ["PDF", str(cert.pdfPath)]]),
      muted(str(cert.nonGuarantee))) : null);
  }

  function refused(kind: CaseReportKind): boolean {
    if (!needCase()) return true;
    const why = reportRefusal(kind, work.current!);
    if (why === null) return false;
    frame.status.show(why, true);
    return true;
  }

  function openInReporter(kind: CaseReportKind) {
    if (refused(kind)) return;
    void logEntry({ module: MODULE, kind: "action", summary: `${REPORT_KIND_LABEL[kind]} report of ${caseId()} opened in the reporter`, command: null });
    openReporterWithDa(kind, "deviceassurance", caseReportRecordFrom(work.current!, work.intake));
  }

  /**
   * Renders and saves the report here. Only a file that was written counts:
   * then the certificate is issued with its path, or the export joins the
   * case's events. A cancelled or failed save issues and records nothing.
   */
  async function exportReport(kind: CaseReportKind) {
    if (refused(kind)) return;
    const c = work.current!;
    const id = caseId();
    const date = new Date();
    const record = caseReportRecordFrom(c, work.intake);
    const meta = { date, engineer: operator(), clientName: visit.state.clientName };
    const doc = kind === "pre_purchase" ? prePurchaseDocument(record, meta) : kind === "pre_sale" ? preSaleDocument(record, meta) : verifiedCertificateDocument(record, meta);
    const label = REPORT_KIND_LABEL[kind];
    frame.busy(true, `Preparing the ${label} PDF…`);
    let saved;
    try {
      saved = await exportPdf({ doc, title: `Save the ${label} PDF`, defaultName: caseReportFileName(kind, id, date) });
    } finally {
      frame.busy(false);
    }
    if (work.disposed) return;
    if (saved.outcome === "cancelled") {
      frame.status.show("Save cancelled.");
      return;
    }
    if (saved.outcome === "failed") {
      frame.status.show(`The report could not be saved. ${saved.error} Check that VELK may write to the chosen folder.`, true);
      return;
    }
    const path = saved.path;
    try {
      if (kind === "certificate") {
        const answer = await ipc.deviceAssuranceIssueCertificate({ request: { caseId: id, operator: operator(), inspectionDate: reportDate(date), pdfPath: path } });
        const certId = str(obj(answer.certificate)?.certificateId);
        void logEntry({ module: MODULE, kind: "action", summary: `VELK Verified certificate ${certId} issued for ${id}`, command: "device_assurance_issue_certificate", result: path });
        frame.status.show(`Certificate ${certId} issued. Saved ${path}`);
      } else {
        await ipc.deviceAssuranceAppendEvent({ request: { caseId: id, kind: "report_exported", summary: `${label} PDF exported`, detail: path, operator: operator() } });
        void logEntry({ module: MODULE, kind: "action", summary: `${label} PDF exported for ${id}`, command: "device_assurance_append_event", result: path });
        frame.status.show(`Saved ${path}`);
      }
    } catch (e) {
      frame.status.show(`Saved ${path}, but the case could not record it: ${failureText(errorText(e))}`, true);
    }
    const status = frame.status.el.textContent ?? "";
    const error = frame.status.el.classList.contains("status-error");
    await reread();
    frame.status.show(status, error);
  }

  return { card: reportsCard, render: renderReports };
}
