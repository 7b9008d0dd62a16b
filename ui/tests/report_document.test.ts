import { describe, expect, it } from "vitest";
import {
  caseReportFileName,
  caseReportRecordFrom,
  explainerDocument,
  prePurchaseDocument,
  preSaleDocument,
  quarterlyStatementDocument,
  reportFileName,
  reportFileSlug,
  verifiedCertificateDocument,
  visitReportDocument,
  type CaseReportRecord,
  type VisitReportInput,
} from "../src/lib/reportDocument";
import { outcomeAmount, outcomeCopy } from "../src/lib/outcomeCopy";
import { developerMarkers } from "../src/lib/clientText";

const DATE = new Date(2026, 11, 19, 10, 0, 0);

/** Every text the document would set, and every node key that would make the renderer fetch or link. */
function walk(node: unknown, texts: string[] = [], keys: Set<string> = new Set()): { texts: string[]; keys: Set<string> } {
  if (typeof node === "string") texts.push(node);
  else if (Array.isArray(node)) node.forEach((n) => walk(n, texts, keys));
  else if (node && typeof node === "object") {
    for (const [k, v] of Object.entries(node)) {
      if (k === "image" || k === "link" || k === "linkToPage" || k === "qr" || k === "attachment") keys.add(k);
      if (k === "svg" || k === "layout" || k === "canvas") continue;
      walk(v, texts, keys);
    }
  }
  return { texts, keys };
}

function laidOut(doc: ReturnType<typeof visitReportDocument>) {
  const header = typeof doc.header === "function" ? doc.header(1, 1, { width: 595, height: 842, orientation: "portrait" }) : doc.header;
  const footer = typeof doc.footer === "function" ? doc.footer(1, 1, { width: 595, height: 842, orientation: "portrait" }) : doc.footer;
  return walk([doc.content, header, footer, doc.info]);
}

describe("report file names", () => {
  it.each([
    ["", "client"],
    ["   ", "client"],
    ["?!… — ·", "client"],
    ["  ACME Ltd.  ", "ACME-Ltd"],
    ["--a--b--", "a-b"],
    ["Renée Ødegård", "Ren-e-deg-rd"],
    ["José & María 2", "Jos-Mar-a-2"],
    ["ThinkPad T14 Gen 3", "ThinkPad-T14-Gen-3"],
  ])("slug of %j is %j", (name, slug) => {
    expect(reportFileSlug(name)).toBe(slug);
  });

  it("carries the kind's prefix, the slug and the local date", () => {
    expect(reportFileName("visit", "", DATE)).toBe("VELK-Report-client-2026-12-19.pdf");
    expect(reportFileName("pre_purchase", "Lenovo T14", DATE)).toBe("VELK-PrePurchase-Lenovo-T14-2026-12-19.pdf");
    expect(reportFileName("pre_sale", "x", DATE)).toBe("VELK-PreSale-x-2026-12-19.pdf");
    expect(reportFileName("certificate", "...", DATE)).toBe("VELK-Verified-client-2026-12-19.pdf");
    expect(caseReportFileName("pre_sale", "DA-20261219-0042", DATE)).toBe("VELK-PreSale-DA-20261219-0042-2026-12-19.pdf");
    expect(caseReportFileName("certificate", "../../etc/x", DATE)).toBe("VELK-Verified-etc-x-2026-12-19.pdf");
  });
});

const HOSTILE = "<b>Zoë</b> {{name}} [link](http://x.example) \\n";

function visitInput(over: Partial<VisitReportInput> = {}): VisitReportInput {
  return {
    date: DATE,
    engineer: "Ana Łukasiewicz",
    clientName: HOSTILE,
    siteRef: "SITE-9",
    clientContact: "",
    visitNotes: "Line one\nLine two",
    machine: { model: "ThinkPad", serial: "S1", hostName: "ws-1", osName: "Windows", osVersion: "11" },
    postureBefore: { score: 41, verdict: "weak" },
    postureAfter: { score: 83, verdict: "strong" },
    optimization: null,
    findings: [{ module: "Security Centre", severity: "critical", title: "Firewall off", detail: "Turn it on" }],
    log: [{ timestamp: "2026-12-19T09:00:00Z", module: "Storage & Cleanup", kind: "action", summary: "Moved 3 items into quarantine", result: "3.2 GB" }],
    ...over,
  };
}

const CASE_ANSWER = {
  caseId: "DA-7",
  status: "verified",
  technician: "Ana",
  identity: { manufacturer: "Lenovo", model: { image: "http://evil.example/x.png" }, serialPublic: "PF3X" },
  velkDeviceIndex: 82,
  assessment: { algorithmVersion: "vdi-1", index: { overall: 82.4, overallRisk: "low", dimensions: [{ categoryId: "battery", label: "Battery", score: 74, available: true, statusLabel: "Good" }, { categoryId: "sec", label: "Security", score: null, available: false, unavailableReason: "needs admin" }, { categoryId: "thermal", label: "Thermal", score: null, available: false, unavailableReason: "Thermal telemetry not collected in Quick/Deep Intake Phase 2." }] }, technicalGrade: "good", cosmeticGrade: "fair", redFlags: [{ id: "f1", severity: "high", evidenceSummary: "Battery worn", recommendedAction: "Replace" }] },
  prePurchase: { outcome: "proceed_with_caution", decidedAt: "2026-12-19T09:00:00Z", reasons: [{ code: "BATT", summary: "Battery capacity reduced" }], algorithmVersion: "pp-2", assessmentAlgorithmVersion: "vdi-1", overallRisk: "medium", technicalGrade: "good", cosmeticGrade: "fair" },
  preSale: null,
  finalVerification: { outcome: "verified", completedAt: "2026-12-19T09:30:00Z" },
  certificate: { certificateId: "CERT-7", issuedAt: "2026-12-19T09:40:00Z" },
};
const INTAKE = { mode: "deep", finishedAt: "2026-12-19T08:50:00Z", steps: [{ id: "threats", label: "Threat Detection (quick)", status: "fail", summary: "Scanner unavailable" }], batterySummary: "76% of design", diskSummary: "NVMe OK" };

describe("report documents", () => {
  it("sets the visit's texts as plain text: names, scores, findings and the log", () => {
    const { texts, keys } = laidOut(visitReportDocument(visitInput()));
    expect(keys.size).toBe(0);
    for (const t of [HOSTILE, "Ana Łukasiewicz", "SITE-9", "41", "83", "Firewall off", "Moved 3 items into quarantine", "3.2 GB", "Line one\nLine two", "Visit report"]) {
      expect(texts).toContain(t);
    }
    expect(texts).toContain("Session log");
  });

  it("says so when a part of the visit is empty", () => {
    const { texts } = laidOut(visitReportDocument(visitInput({ findings: [], log: [], postureBefore: null, postureAfter: null })));
    expect(texts).toEqual(expect.arrayContaining(["No findings were pinned to this report.", "The session log is empty.", "Not captured"]));
  });

  it("builds the case documents from the case's own answers; a field of the wrong type stays text", () => {
    const record: CaseReportRecord = caseReportRecordFrom(CASE_ANSWER, INTAKE);
    expect(record.identity.model).toBeNull();
    expect(record.assessment?.dimensions.map((d) => [d.label, d.score, d.note])).toEqual([["Battery", 74, "Good"], ["Security", null, "needs admin"], ["Thermal", null, "Not measured by this intake."]]);
    expect(record.redFlags?.[0]).toMatchObject({ severity: "high", title: "Battery worn", detail: "Replace" });

    const pre = laidOut(prePurchaseDocument(record, { date: DATE, engineer: "Ana" }));
    expect(pre.keys.size).toBe(0);
    expect(pre.texts).toEqual(expect.arrayContaining(["Pre-Purchase Assessment", "Proceed with caution", "82", "Battery worn", "Battery capacity reduced", "Scanner unavailable", "76% of design"]));
    expect(pre.texts.join(" ")).toContain("DA-7");
    expect(pre.texts.join(" ")).toContain("pp-2");

    const sale = laidOut(preSaleDocument(record, { date: DATE }));
    expect(sale.texts).toContain("No pre-sale decision has been recorded for this case.");

    const cert = laidOut(verifiedCertificateDocument(record, { date: DATE }));
    expect(cert.texts).toEqual(expect.arrayContaining(["VELK Verified", "DA-7", "2026-12-19", "Verified", "CERT-7"]));
    expect(walk(verifiedCertificateDocument(caseReportRecordFrom({ ...CASE_ANSWER, identity: { model: { text: "x", link: "http://x" } } })).content).keys.size).toBe(0);
  });

  it("keeps the explainer's topics as given; an empty quarter's statement says so", () => {
    const ex = laidOut(explainerDocument({ date: DATE, clientName: "Zoë", topics: [{ title: "Why updates matter", body: HOSTILE }] }));
    expect(ex.texts).toEqual(expect.arrayContaining(["Your machine, explained", "Why updates matter", HOSTILE]));

    const message = "No ledger entries yet. After Full System Scan or a verified quarantine reclaim, this view shows an honest running account — never invented totals.";
    const empty = { entries: [], totals: { measured: [], estimates: [], restraintCheckCount: 0, restraintEntryCount: 0, entryCount: 0 }, emptyIsRestraint: true, restraintMessage: message };
    const q = laidOut(quarterlyStatementDocument({ date: DATE, view: "user", snapshot: empty }));
    expect(q.texts).toEqual(expect.arrayContaining(["No outcomes were recorded in Q4 2026."]));
    expect(q.texts.join(" ")).not.toContain("Measured outcomes");
  });

  it("lists only the quarter's entries, totals them, and names the quarter", () => {
    const entry = (recordedAt: string, kind: string, amount: number, evidenceSummary: string) =>
      ({ recordedAt, kind, domain: kind === "restraint" ? "checksRun" : "storageReclaimedBytes", amount, unit: kind === "restraint" ? "count" : "bytes", titleMetricKey: kind === "restraint" ? "visit.restraint.checks_run" : "storage.reclaimed_bytes.measured", evidenceSummary, source: { sessionId: "fieldcare-1766138400000" } });
    const entries = [
      entry("2026-12-01T09:00:00Z", "measured", 2 * 1024 ** 3, "in quarter A"),
      entry("2026-10-02T09:00:00Z", "measured", 1024 ** 3, "in quarter B"),
      entry("2026-11-02T09:00:00Z", "restraint", 4, "in quarter C"),
      entry("2026-09-20T09:00:00Z", "measured", 9 * 1024 ** 3, "last quarter"),
      entry("2025-12-01T09:00:00Z", "measured", 7 * 1024 ** 3, "a year ago"),
    ];
    const whole = { entries, totals: { measured: [{ domain: "storageReclaimedBytes", amount: 19 * 1024 ** 3, unit: "bytes", entryCount: 4 }], estimates: [], restraintCheckCount: 4, restraintEntryCount: 1, entryCount: 5 }, emptyIsRestraint: false, restraintMessage: "" };
    for (const view of ["user", "corporate"] as const) {
      const all = laidOut(quarterlyStatementDocument({ date: DATE, view, snapshot: whole })).texts.join(" ");
      expect(all).toContain("in quarter A");
      expect(all).toContain("in quarter C");
      expect(all).not.toContain("last quarter");
      expect(all).not.toContain("a year ago");
      expect(all).toContain("Q4 2026");
      expect(all).toContain("4 checks across 1 visit found nothing that needed changing.");
      expect(all).toMatch(/In Q4 2026 VELK measured: storage reclaimed 3(\.00?)? GB\./);
      // No session ids, metric keys or ledger jargon reach the client.
      expect(all).not.toMatch(/fieldcare-\d|reclaimed_bytes|restraint/i);
    }
  });

  it("sets no developer remark, internal id or raw error a command carries into any document", () => {
    const raw = [
      "TODO (Windows session) wire the check",
      "not implemented yet — Phase 2.5",
      "Doctrine (Part Three B3) — NotApplicable",
      "See docs/checks.md",
      "m30.scheduled_maintenance.checks_run",
      "failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory (os error 2)",
      "Mount=C:; ProtectionStatus=On",
    ];
    const visitDoc = visitReportDocument(visitInput({
      postureBefore: { score: 0, verdict: "critical", checks: [{ state: "unknown" }] },
      findings: raw.map((r) => ({ module: "Vitals", severity: "info", title: r, detail: r })),
      log: raw.map((r) => ({ module: "Vitals", kind: "read", summary: r, result: r })),
    }));
    const record = caseReportRecordFrom(
      { ...CASE_ANSWER, assessment: { ...CASE_ANSWER.assessment, redFlags: raw.map((r, i) => ({ id: `f${i}`, severity: "high", evidenceSummary: r, recommendedAction: r })) } },
      { ...INTAKE, steps: raw.map((r, i) => ({ id: `s${i}`, label: "Check", status: "fail", summary: r })) });
    const docs = [
      visitDoc,
      prePurchaseDocument(record, { date: DATE }),
      preSaleDocument(record, { date: DATE }),
      verifiedCertificateDocument(record, { date: DATE }),
      explainerDocument({ date: DATE, clientName: "Zoë", topics: raw.map((r) => ({ title: r, body: r })) }),
    ];
    for (const doc of docs) {
      const text = laidOut(doc).texts.join("\n");
      expect(developerMarkers(text), text).toEqual([]);
    }
    // A posture in which no check could run is "not measured", never a red 0.
    const before = laidOut(visitDoc).texts;
    expect(before).toContain("Not measured");
    expect(before).not.toContain("0");
  });
});

describe("outcome wording", () => {
  it("reads known keys, falls back by domain, and formats amounts by unit", () => {
    expect(outcomeCopy("storage.reclaimed_bytes.measured").title).toBe("Storage reclaimed");
    expect(outcomeCopy("m99.unknown", "checksRun").title).toBe(outcomeCopy("visit.restraint.checks_run").title);
    expect(outcomeCopy("m99.unknown").title).toBe("Recorded outcome");
    expect([outcomeAmount(1536, "bytes"), outcomeAmount(1200, "count"), outcomeAmount(2500, "ms"), outcomeAmount(Number.NaN, "bytes")]).toEqual(["1.5 KB", "1,200", "2.5 s", "—"]);
  });
});

describe("reporter navigation", () => {
  it("hands the kind, section and case record to the reporter once", async () => {
    const { openReporterWithDa, pendingNav, takeReportRequest } = await import("../src/lib/session");
    const record = caseReportRecordFrom(CASE_ANSWER, INTAKE);
    openReporterWithDa("certificate", "reports", record);
    expect(pendingNav.pendingModuleNav).toBe("reporter");
    expect(takeReportRequest()).toEqual({ reportKind: "certificate", section: "reports", reportRecord: record });
    expect(takeReportRequest()).toEqual({ reportKind: null, section: null, reportRecord: null });
    openReporterWithDa("pre_sale", "reports");
    expect(takeReportRequest().reportRecord).toBeNull();
  });
});
