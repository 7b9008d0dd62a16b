// The report documents a client keeps: the visit report, the three device-case
// documents (pre-purchase, pre-sale, the "VELK Verified" certificate), the
// one-page explainer and the quarterly value statement. Each builder turns a
// record into a document definition for the PDF renderer. Every text that
// comes from a person or a record is set as plain text: nothing in it is read
// as layout, markup or a link.

import type { Content, ContentTable, TableCell } from "pdfmake/interfaces";
import type { PdfDocument } from "./pdf";
import { domainCopy, outcomeAmount, outcomeCopy } from "./outcomeCopy";
import { formatBytes } from "./format";
import { postureMeasured, verdictWord } from "./posture";
import { clientText } from "./clientText";
import { isBuildNote } from "./systemTools";
import { PRODUCT_VERSION } from "./productVersion";

// ---------------------------------------------------------------- records

export interface CaseDimension {
  id: string;
  label: string;
  score: number | null;
  note?: string | null;
}

export interface CaseRedFlag {
  id?: string;
  severity: string;
  title: string;
  detail?: string | null;
}

export interface CaseEvidenceStep {
  id: string;
  label: string;
  status: string;
  summary?: string | null;
}

export interface CaseDecisionReason {
  code?: string;
  summary: string;
}

export interface CaseDecision {
  outcome: string;
  decidedAt?: string | null;
  reasons: CaseDecisionReason[];
  algorithmVersion?: string | null;
  assessmentAlgorithmVersion?: string | null;
  overallRisk?: string | null;
  technicalGrade?: string | null;
  cosmeticGrade?: string | null;
  indexOverall?: number | null;
  outstandingRecommendations?: string[];
}

/** What the device-case documents say about one case. */
export interface CaseReportRecord {
  caseId: string;
  status?: string | null;
  purpose?: string | null;
  technician?: string | null;
  organisation?: string | null;
  location?: string | null;
  identity: {
    manufacturer?: string | null;
    model?: string | null;
    serialPublic?: string | null;
    hostname?: string | null;
    osName?: string | null;
    cpu?: string | null;
    ramSummary?: string | null;
    storageSummary?: string | null;
  };
  assessment?: {
    indexOverall: number | null;
    band?: string | null;
    algorithmVersion?: string | null;
    dimensions: CaseDimension[];
  } | null;
  grades?: { technical?: string | null; cosmetic?: string | null; cosmeticNotes?: string | null } | null;
  redFlags?: CaseRedFlag[];
  intake?: { mode?: string | null; finishedAt?: string | null; steps: CaseEvidenceStep[] } | null;
  batterySummary?: string | null;
  diskSummary?: string | null;
  decisions?: { prePurchase?: CaseDecision | null; preSale?: CaseDecision | null };
  finalVerification?: { outcome: string; completedAt?: string | null; mode?: string | null } | null;
  certificate?: { certificateId?: string | null; issuedAt?: string | null } | null;
}

/** Who made a report and when; the device-case documents take it beside the record. */
export interface ReportMeta {
  date?: Date;
  engineer?: string;
  clientName?: string;
  siteRef?: string;
  notes?: string;
}

export interface ReportFinding {
  module: string;
  severity: string;
  title: string;
  detail?: string | null;
  at?: string | null;
}

export interface ReportLogLine {
  timestamp?: string | null;
  module: string;
  kind: string;
  summary: string;
  result?: string | null;
}

export interface ReportPosture {
  score: number;
  verdict?: string | null;
  checks?: unknown;
}

/** Whether a posture holds a reading: a record in which no check could run has none, whatever its score. */
function postureReading(p: ReportPosture | null | undefined): p is ReportPosture {
  if (!p || !Number.isFinite(p.score)) return false;
  if (verdictWord(txt(p.verdict, "")) === "Not checked") return false;
  return p.checks === undefined || postureMeasured(p);
}

export interface VisitReportInput {
  date: Date;
  engineer: string;
  clientName: string;
  siteRef: string;
  clientContact: string;
  visitNotes: string;
  warrantyNotes?: string;
  machine?: Record<string, unknown> | null;
  postureBefore?: ReportPosture | null;
  postureAfter?: ReportPosture | null;
  optimization?: {
    bytesReclaimed: number;
    categories: Array<{ label: string; bytes: number; itemCount: number }>;
    maintenanceRun?: string[];
    privacyActions?: string[];
    startupDisabled?: string[];
  } | null;
  findings: ReportFinding[];
  log: ReportLogLine[];
}

export interface ExplainerTopic {
  title: string;
  body: string;
}

export interface ExplainerInput {
  date: Date;
  /** A few facts of this visit shown above the explanations ("Protection score", "81/100"). */
  glance?: Array<[string, string]>;
  clientName?: string;
  engineer?: string;
  machine?: Record<string, unknown> | null;
  topics: ExplainerTopic[];
}

export interface LedgerEntryLike {
  id?: string;
  recordedAt: string;
  kind: string;
  domain: string;
  amount: number;
  unit: string;
  titleMetricKey: string;
  evidenceSummary: string;
  source?: { sessionId?: string | null } | null;
}

export interface DomainTotalLike {
  domain: string;
  amount: number;
  unit: string;
  entryCount: number;
}

export interface ValueLedgerSnapshotLike {
  status?: { reason?: string; entryCount?: number } | null;
  entries: LedgerEntryLike[];
  totals: {
    measured: DomainTotalLike[];
    estimates: DomainTotalLike[];
    restraintCheckCount: number;
    restraintEntryCount: number;
    inconclusiveCount?: number;
    regressionCount?: number;
    entryCount: number;
  };
  emptyIsRestraint: boolean;
  restraintMessage: string;
}

export interface QuarterlyStatementInput {
  date: Date;
  view: "user" | "corporate";
  snapshot: ValueLedgerSnapshotLike;
  clientName?: string;
  siteRef?: string;
}

// ---------------------------------------------------------------- file names

/** The local date as YYYY-MM-DD, as report file names carry it. */
export function reportDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** A name made safe for a file name: runs of anything but ASCII letters and digits become "-". */
export function reportFileSlug(name: string): string {
  const slug = name.trim().replace(/[^A-Za-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return slug === "" ? "client" : slug;
}

export type ReportKind = "visit" | "pre_purchase" | "pre_sale" | "certificate";

export const REPORT_KIND_LABEL: Record<ReportKind, string> = {
  visit: "Visit",
  pre_purchase: "Pre-Purchase",
  pre_sale: "Pre-Sale",
  certificate: "VELK Verified",
};

export const REPORT_FILE_PREFIX: Record<ReportKind, string> = {
  visit: "VELK-Report",
  pre_purchase: "VELK-PrePurchase",
  pre_sale: "VELK-PreSale",
  certificate: "VELK-Verified",
};

/** "VELK-Report-<slug>-<date>.pdf" and its kin. */
export function reportFileName(kind: ReportKind, name: string, date: Date): string {
  return `${REPORT_FILE_PREFIX[kind]}-${reportFileSlug(name)}-${reportDate(date)}.pdf`;
}

/** The device-case export's name: "VELK-PrePurchase-<case id>-<date>.pdf" and its kin; the id cannot turn the name into a path. */
export function caseReportFileName(kind: Exclude<ReportKind, "visit">, caseId: string, date: Date): string {
  return `${REPORT_FILE_PREFIX[kind]}-${reportFileSlug(caseId)}-${reportDate(date)}.pdf`;
}

// ---------------------------------------------------------------- typography

const C = {
  navy: "#0b1224",
  navySoft: "#18233f",
  gold: "#c5a059",
  goldStrong: "#b08a43",
  ink: "#1c2333",
  muted: "#5b6478",
  faint: "#8a93a6",
  line: "#dde1e8",
  paper: "#f7f5f0",
  ok: "#0f8a61",
  warn: "#b7730a",
  danger: "#c0392b",
  white: "#ffffff",
};

const MARGIN_X = 48;
const PRODUCER = `VELK ${PRODUCT_VERSION}`;

const BRAND_MARK = (size: number) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 40 40">` +
  `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#d9b46e"/><stop offset="1" stop-color="#8c6a2c"/></linearGradient></defs>` +
  `<rect x="0" y="0" width="40" height="40" rx="10" ry="10" fill="url(#g)"/>` +
  `<path d="M10.5 11 L17.2 11 L20 20.5 L22.8 11 L29.5 11 L22.6 30 L17.4 30 Z" fill="#1b1407"/></svg>`;

/** Any value as the plain text it shows; a record that holds something other than text still reads as text. */
/** A value as a client document shows it: developer remarks and raw errors become one plain sentence. */
function txt(value: unknown, empty = "—"): string {
  if (value === null || value === undefined) return empty;
  const s = typeof value === "string" ? value : typeof value === "number" || typeof value === "boolean" ? String(value) : JSON.stringify(value);
  const shown = clientText(s);
  return shown.trim() === "" ? empty : shown;
}

/** A value a reader learns something from: not empty and not a placeholder such as "—" or "Unknown". */
function known(v: unknown): v is string {
  return typeof v === "string" && !["", "—", "-", "unknown", "n/a"].includes(v.trim().toLowerCase());
}

function timeOf(iso: unknown): string {
  if (typeof iso !== "string" || iso === "") return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString("en-GB", { day: "2-digit", month: "short", hour: "2-digit", minute: "2-digit" });
}

/** "proceed_with_caution" → "Proceed with caution". */
function words(code: unknown): string {
  const s = txt(code);
  if (s === "—") return s;
  const spaced = s.replace(/[_-]+/g, " ").trim();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

function severityColour(severity: string): string {
  const s = severity.toLowerCase();
  if (s === "critical" || s === "high" || s === "fail" || s === "failed") return C.danger;
  if (s === "warn" || s === "medium" || s === "warning") return C.warn;
  if (s === "ok" || s === "pass" || s === "verified") return C.ok;
  return C.muted;
}

function outcomeColour(outcome: string): string {
  const o = outcome.toLowerCase();
  if (/(not|reject|decline|fail|do_not|unsuitable|blocked)/.test(o)) return C.danger;
  if (/(caution|condition|warn|review|hold|pending)/.test(o)) return C.warn;
  return C.ok;
}

interface Chrome {
  title: string;
  reference: string;
  date: Date;
}

function header(chrome: Chrome): PdfDocument["header"] {
  return () => ({
    margin: [MARGIN_X, 18, MARGIN_X, 0],
    columns: [
      { svg: BRAND_MARK(30), width: 30 },
      {
        width: "*",
        margin: [10, 3, 0, 0],
        stack: [
          { text: "VELK", font: "Serif", fontSize: 17, color: C.white, characterSpacing: 5 },
          { text: "Field engineering & device care", fontSize: 7.5, color: C.gold, characterSpacing: 1.2, margin: [0, 1, 0, 0] },
        ],
      },
      {
        width: "auto",
        alignment: "right",
        margin: [0, 4, 0, 0],
        stack: [
          { text: chrome.title, font: "Raleway", bold: true, fontSize: 10, color: C.white },
          { text: reportDate(chrome.date), fontSize: 8, color: "#c8cfdd", margin: [0, 2, 0, 0] },
        ],
      },
    ],
  });
}

function footer(chrome: Chrome): PdfDocument["footer"] {
  return (page: number, pages: number) => ({
    margin: [MARGIN_X, 18, MARGIN_X, 0],
    columns: [
      { text: `${chrome.title.startsWith("VELK") ? "" : "VELK · "}${chrome.title}${chrome.reference ? ` · ${chrome.reference}` : ""}`, fontSize: 7.5, color: C.faint },
      { text: `Page ${page} of ${pages}`, alignment: "right", fontSize: 7.5, color: C.faint, width: "auto" },
    ],
  });
}

function background(): PdfDocument["background"] {
  return (_page: number, size: { width: number; height: number }) => ({
    canvas: [
      { type: "rect", x: 0, y: 0, w: size.width, h: 66, color: C.navy },
      { type: "rect", x: 0, y: 66, w: size.width, h: 2.5, color: C.gold },
      { type: "line", x1: MARGIN_X, y1: size.height - 44, x2: size.width - MARGIN_X, y2: size.height - 44, lineWidth: 0.5, lineColor: C.line },
    ],
  });
}

function frame(chrome: Chrome, content: Content[], extra: Partial<PdfDocument> = {}): PdfDocument {
  return {
    pageSize: "A4",
    pageMargins: [MARGIN_X, 92, MARGIN_X, 58],
    info: { title: `VELK — ${chrome.title}${chrome.reference ? ` — ${chrome.reference}` : ""}`, author: "VELK", creator: PRODUCER, producer: PRODUCER },
    header: header(chrome),
    footer: footer(chrome),
    background: background(),
    content,
    defaultStyle: { font: "Lato", fontSize: 9.5, color: C.ink, lineHeight: 1.25 },
    styles: {
      title: { bold: true, fontSize: 22, color: C.navy },
      subtitle: { fontSize: 10.5, color: C.muted },
      h2: { font: "Raleway", bold: true, fontSize: 12.5, color: C.navy },
      eyebrow: { fontSize: 7.5, bold: true, color: C.goldStrong, characterSpacing: 0.6 },
      th: { bold: true, fontSize: 8, color: C.white },
      small: { fontSize: 8, color: C.muted },
      label: { fontSize: 8, color: C.muted },
    },
    ...extra,
  };
}

function titleBlock(eyebrow: string, title: string, subtitle: string): Content {
  return {
    stack: [
      { text: eyebrow.toUpperCase(), style: "eyebrow" },
      { text: title, style: "title", margin: [0, 2, 0, 2] },
      { text: subtitle, style: "subtitle" },
    ],
    margin: [0, 0, 0, 14],
  };
}

/** A section that moves to the next page whole rather than leave its heading behind (for short sections). */
function keptSection(title: string, ...body: Content[]): Content {
  return { ...(section(title, ...body) as object), unbreakable: true } as Content;
}

function section(title: string, ...body: Content[]): Content {
  return {
    stack: [
      {
        stack: [
          { text: title, style: "h2" },
          { canvas: [{ type: "line", x1: 0, y1: 3, x2: 36, y2: 3, lineWidth: 2, lineColor: C.gold }] },
        ],
        unbreakable: true,
        margin: [0, 0, 0, 7],
      },
      ...body,
    ],
    margin: [0, 12, 0, 2],
  };
}

/** Two columns of label and value, in a soft card. */
function facts(rows: Array<[string, unknown]>, columns = 2): Content {
  const cells = rows.map(([label, value]): TableCell => ({
    stack: [
      { text: label, style: "label" },
      { text: txt(value), bold: true, margin: [0, 1, 0, 0] },
    ],
    margin: [0, 3, 8, 3],
  }));
  const body: TableCell[][] = [];
  for (let i = 0; i < cells.length; i += columns) {
    const row: TableCell[] = cells.slice(i, i + columns);
    while (row.length < columns) row.push({ text: "" });
    body.push(row);
  }
  if (body.length === 0) return { text: "" };
  return {
    table: { widths: Array(columns).fill("*"), body },
    layout: {
      fillColor: () => C.paper,
      hLineWidth: () => 0,
      vLineWidth: () => 0,
      paddingLeft: () => 10,
      paddingRight: () => 6,
      paddingTop: (i: number) => (i === 0 ? 8 : 1),
      paddingBottom: (i: number, node: ContentTable) => (i === node.table.body.length - 1 ? 8 : 1),
    },
  };
}

/** A table with a navy header row and light rules; an empty list shows its own sentence. */
function dataTable(headers: string[], widths: Array<number | string>, rows: TableCell[][], empty: string): Content {
  if (rows.length === 0) return { text: empty, style: "small", italics: false, margin: [0, 0, 0, 4] };
  return {
    table: {
      headerRows: 1,
      keepWithHeaderRows: 1,
      dontBreakRows: true,
      widths,
      body: [headers.map((h) => ({ text: h, style: "th" })), ...rows],
    },
    layout: {
      fillColor: (i: number) => (i === 0 ? C.navySoft : i % 2 === 0 ? C.paper : null),
      hLineWidth: (i: number) => (i === 0 ? 0 : 0.5),
      hLineColor: () => C.line,
      vLineWidth: () => 0,
      paddingLeft: () => 6,
      paddingRight: () => 6,
      paddingTop: () => 4,
      paddingBottom: () => 4,
    },
  };
}

function pill(text: string, colour: string): Content {
  return { text: ` ${text.toUpperCase()} `, bold: true, fontSize: 7.5, color: colour, characterSpacing: 0.6 };
}

function scoreCard(label: string, posture: ReportPosture | null | undefined): Content {
  const has = postureReading(posture);
  const colour = !has ? C.faint : posture!.score >= 80 ? C.ok : posture!.score >= 60 ? C.warn : C.danger;
  return {
    table: {
      widths: ["*"],
      body: [
        [
          {
            stack: [
              { text: label.toUpperCase(), style: "eyebrow" },
              has
                ? { text: [{ text: String(Math.round(posture!.score)), fontSize: 26, bold: true, color: colour }, { text: "/100", fontSize: 11, color: C.muted }], margin: [0, 2, 0, 0] }
                : { text: posture ? "Not measured" : "Not captured", fontSize: 13, color: C.faint, margin: [0, 8, 0, 6] },
              { text: has ? verdictWord(txt(posture!.verdict, "")) : posture ? "No protection check could run at this point of the visit." : "No reading was taken at this point of the visit.", style: "small" },
            ],
          },
        ],
      ],
    },
    layout: { fillColor: () => C.paper, hLineWidth: () => 0, vLineWidth: () => 0, paddingLeft: () => 12, paddingRight: () => 12, paddingTop: () => 10, paddingBottom: () => 10 },
  };
}

function machineRows(machine: Record<string, unknown> | null | undefined): Array<[string, unknown]> {
  if (!machine) return [];
  const os = [machine.osName, machine.osVersion, machine.osBuild].filter((v) => typeof v === "string" && v !== "").join(" ");
  return [
    ["Computer", machine.model],
    ["Serial number", machine.serial ?? machine.serialNumber],
    ["Host name", machine.hostName ?? machine.hostname],
    ["Operating system", os || null],
  ];
}

function paragraphs(text: string): Content {
  return { text: text, margin: [0, 0, 0, 4], preserveLeadingSpaces: false };
}

function signOff(engineer: string, date: Date): Content {
  return {
    unbreakable: true,
    margin: [0, 22, 0, 0],
    columns: [
      {
        stack: [
          { canvas: [{ type: "line", x1: 0, y1: 0, x2: 200, y2: 0, lineWidth: 0.6, lineColor: C.faint }] },
          { text: txt(engineer, "Engineer"), bold: true, margin: [0, 4, 0, 0] },
          { text: "Engineer", style: "small" },
        ],
      },
      {
        stack: [
          { canvas: [{ type: "line", x1: 0, y1: 0, x2: 200, y2: 0, lineWidth: 0.6, lineColor: C.faint }] },
          { text: reportDate(date), bold: true, margin: [0, 4, 0, 0] },
          { text: "Date", style: "small" },
        ],
      },
    ],
  };
}

// ---------------------------------------------------------------- visit report

/** The visit report: client, machine, posture before and after, the optimisation record, findings, notes and the session log. */
export function visitReportDocument(v: VisitReportInput): PdfDocument {
  const client = txt(v.clientName, "Client");
  const chrome: Chrome = { title: "Visit report", reference: client, date: v.date };
  const content: Content[] = [
    titleBlock("Visit · optimisation & health report", client, `Prepared ${reportDate(v.date)}${v.engineer.trim() ? ` by ${v.engineer.trim()}` : ""}`),
    facts([
      ["Client", v.clientName],
      ["Site reference", v.siteRef],
      ["Contact", v.clientContact],
      ["Engineer", v.engineer],
      ...machineRows(v.machine),
    ]),
    keptSection(
      "Protection score",
      { columns: [scoreCard("Before", v.postureBefore), scoreCard("After", v.postureAfter)], columnGap: 12 },
      { text: "The score is a mix of many checks. A single urgent item can still need action, so the findings below matter as much as the number.", style: "small", margin: [0, 6, 0, 0] },
    ),
  ];

  const o = v.optimization;
  if (o && (o.bytesReclaimed > 0 || o.categories.length || o.maintenanceRun?.length || o.privacyActions?.length || o.startupDisabled?.length)) {
    const body: Content[] = [
      { text: [{ text: formatBytes(o.bytesReclaimed), bold: true, fontSize: 14, color: C.navy }, { text: "  reclaimed and held in VELK quarantine", color: C.muted }], margin: [0, 0, 0, 6] },
      dataTable(["Area", "Items", "Space"], ["*", 50, 80], o.categories.map((c) => [txt(c.label), String(c.itemCount), formatBytes(c.bytes)]), "No space was reclaimed."),
    ];
    const lists: Array<[string, string[] | undefined]> = [
      ["Maintenance carried out", o.maintenanceRun],
      ["Privacy changes", o.privacyActions],
      ["Start-up items turned off", o.startupDisabled],
    ];
    for (const [title, list] of lists) {
      if (list && list.length) body.push({ text: title, bold: true, margin: [0, 8, 0, 2] }, { ul: list.map((s) => txt(s)), markerColor: C.gold });
    }
    content.push(section("Optimisation record", ...body));
  }

  content.push(
    section(
      "Findings",
      dataTable(
        ["Severity", "Area", "Finding"],
        [58, 100, "*"],
        v.findings.map((f) => [
          pill(txt(f.severity), severityColour(f.severity)),
          { text: txt(f.module), color: C.muted },
          { stack: [{ text: txt(f.title), bold: true }, ...(f.detail ? [{ text: txt(f.detail), style: "small" }] : [])] },
        ]),
        "No findings were pinned to this report.",
      ),
    ),
  );

  if (v.visitNotes.trim() || v.warrantyNotes?.trim()) {
    const notes: Content[] = [];
    if (v.visitNotes.trim()) notes.push(paragraphs(v.visitNotes));
    if (v.warrantyNotes?.trim()) notes.push({ text: "Warranty", bold: true, margin: [0, 4, 0, 2] }, paragraphs(v.warrantyNotes));
    content.push(section("Engineer's notes", ...notes));
  }

  content.push(
    section(
      "Session log",
      { text: "Everything VELK read or changed during this visit, in order.", style: "small", margin: [0, 0, 0, 6] },
      dataTable(
        ["Time", "Area", "Kind", "What happened"],
        [62, 90, 52, "*"],
        v.log.map((e) => [
          { text: timeOf(e.timestamp), style: "small" },
          { text: txt(e.module), color: C.muted },
          { text: words(e.kind), style: "small" },
          { stack: [{ text: txt(e.summary) }, ...(e.result ? [{ text: txt(e.result), style: "small" }] : [])] },
        ]),
        "The session log is empty.",
      ),
    ),
    signOff(v.engineer, v.date),
  );
  return frame(chrome, content);
}

// ---------------------------------------------------------------- device cases

function identityFacts(r: CaseReportRecord): Content {
  const id = r.identity ?? {};
  return facts([
    ["Manufacturer", id.manufacturer],
    ["Model", id.model],
    ["Serial number", id.serialPublic],
    ["Host name", id.hostname],
    ["Operating system", id.osName],
    ["Processor", id.cpu],
    ["Memory", id.ramSummary],
    ["Storage", id.storageSummary],
  ]);
}

function assessmentSection(r: CaseReportRecord): Content {
  const a = r.assessment;
  if (!a) return keptSection("VELK Device Index", { text: "No assessment has been recorded for this case.", style: "small" });
  return keptSection(
    "VELK Device Index",
    {
      columns: [
        {
          width: 120,
          stack: [
            { text: a.indexOverall === null ? "—" : String(Math.round(a.indexOverall)), fontSize: 30, bold: true, color: C.navy },
            { text: a.band ? words(a.band) : "Overall index", style: "small" },
          ],
        },
        {
          width: "*",
          stack: [
            dataTable(
              ["Dimension", "Score", "Note"],
              [120, 44, "*"],
              a.dimensions.map((d) => [txt(d.label), { text: d.score === null ? "—" : String(Math.round(d.score)), bold: true }, { text: txt(d.note, ""), style: "small" }]),
              "No dimensions were scored.",
            ),
          ],
        },
      ],
      columnGap: 12,
    },
  );
}

function redFlagSection(r: CaseReportRecord): Content {
  const flags = r.redFlags ?? [];
  return (flags.length <= 8 ? keptSection : section)(
    "Red flags",
    dataTable(
      ["Severity", "Flag"],
      [64, "*"],
      flags.map((f) => [pill(txt(f.severity), severityColour(txt(f.severity))), { stack: [{ text: txt(f.title), bold: true }, ...(f.detail ? [{ text: txt(f.detail), style: "small" }] : [])] }]),
      "No red flags were raised.",
    ),
  );
}

function evidenceSection(r: CaseReportRecord): Content {
  const steps = r.intake?.steps ?? [];
  const intro = r.intake
    ? `${r.intake.mode ? `${words(r.intake.mode)} intake` : "Intake"}${r.intake.finishedAt ? ` finished ${timeOf(r.intake.finishedAt)}` : ""}`
    : "No intake has been recorded.";
  return (steps.length <= 12 ? keptSection : section)(
    "Intake evidence",
    { text: intro, style: "small", margin: [0, 0, 0, 6] },
    dataTable(
      ["Step", "Result", "Summary"],
      [120, 44, "*"],
      steps.map((s) => [txt(s.label), pill(txt(s.status), severityColour(txt(s.status))), { text: txt(s.summary, ""), style: "small" }]),
      "No evidence steps were recorded.",
    ),
    facts([
      ["Battery", r.batterySummary],
      ["Storage health", r.diskSummary],
    ]),
  );
}

function decisionBlock(kindTitle: string, d: CaseDecision | null | undefined, r: CaseReportRecord): Content {
  if (!d) return { text: `No ${kindTitle.toLowerCase()} decision has been recorded for this case.`, style: "small", margin: [0, 0, 0, 10] };
  const outcome = words(d.outcome);
  return {
    table: {
      widths: ["*", 84, 84, 84],
      body: [
        [
          {
            stack: [
              { text: "OUTCOME", style: "eyebrow" },
              { text: outcome, bold: true, fontSize: 17, color: outcomeColour(txt(d.outcome)), margin: [0, 2, 0, 0] },
              { text: d.decidedAt ? `Decided ${timeOf(d.decidedAt)}` : "", style: "small" },
            ],
          },
          { stack: [{ text: "Overall risk", style: "label" }, { text: words(d.overallRisk), bold: true, fontSize: 11 }] },
          { stack: [{ text: "Technical grade", style: "label" }, { text: words(d.technicalGrade ?? r.grades?.technical), bold: true, fontSize: 11 }] },
          { stack: [{ text: "Cosmetic grade", style: "label" }, { text: words(d.cosmeticGrade ?? r.grades?.cosmetic), bold: true, fontSize: 11 }] },
        ],
      ],
    },
    layout: { fillColor: () => C.paper, hLineWidth: () => 0, vLineWidth: (i: number) => (i === 0 || i === 4 ? 0 : 0), paddingLeft: () => 12, paddingRight: () => 8, paddingTop: () => 10, paddingBottom: () => 10 },
    margin: [0, 0, 0, 4],
  };
}

function reasonsSection(d: CaseDecision | null | undefined): Content[] {
  if (!d) return [];
  const out: Content[] = [
    keptSection(
      "Why",
      d.reasons.length ? { ul: d.reasons.map((x) => ({ text: txt(x.summary) })), markerColor: C.gold } : { text: "The decision recorded no reasons.", style: "small" },
    ),
  ];
  if (d.outstandingRecommendations?.length) {
    out.push(keptSection("Before sale", { ul: d.outstandingRecommendations.map((x) => txt(x)), markerColor: C.gold }));
  }
  return out;
}

function versionsLine(r: CaseReportRecord, d: CaseDecision | null | undefined): Content {
  const parts = [
    d?.algorithmVersion ? `decision rules ${d.algorithmVersion}` : null,
    d?.assessmentAlgorithmVersion ?? r.assessment?.algorithmVersion ? `assessment ${d?.assessmentAlgorithmVersion ?? r.assessment?.algorithmVersion}` : null,
  ].filter(Boolean);
  return { text: `Case ${txt(r.caseId)}${parts.length ? ` · ${parts.join(" · ")}` : ""}`, style: "small", margin: [0, 14, 0, 0] };
}

function caseDocument(kind: "pre_purchase" | "pre_sale", r: CaseReportRecord, meta: ReportMeta): PdfDocument {
  const date = meta.date ?? new Date();
  const kindTitle = REPORT_KIND_LABEL[kind];
  const title = kind === "pre_purchase" ? "Pre-Purchase Assessment" : "Pre-Sale Readiness Report";
  const decision = kind === "pre_purchase" ? r.decisions?.prePurchase : r.decisions?.preSale;
  const model = [r.identity?.manufacturer, r.identity?.model].filter((s) => typeof s === "string" && s.trim() !== "").join(" ");
  const chrome: Chrome = { title, reference: `Case ${txt(r.caseId)}`, date };
  const content: Content[] = [
    titleBlock(`${kindTitle} · device case ${txt(r.caseId)}`, model || "Device", `${title} prepared ${reportDate(date)}${meta.clientName?.trim() ? ` for ${meta.clientName.trim()}` : ""}`),
    decisionBlock(kindTitle, decision, r),
    keptSection("Device", identityFacts(r)),
    assessmentSection(r),
    redFlagSection(r),
    ...reasonsSection(decision),
    evidenceSection(r),
  ];
  if (meta.notes?.trim() || r.grades?.cosmeticNotes) {
    content.push(section("Notes", ...(r.grades?.cosmeticNotes ? [paragraphs(`Cosmetic: ${txt(r.grades.cosmeticNotes)}`)] : []), ...(meta.notes?.trim() ? [paragraphs(meta.notes)] : [])));
  }
  content.push(versionsLine(r, decision), signOff(meta.engineer || txt(r.technician, ""), date));
  return frame(chrome, content);
}

/** The pre-purchase assessment of a device case. */
export function prePurchaseDocument(r: CaseReportRecord, meta: ReportMeta = {}): PdfDocument {
  return caseDocument("pre_purchase", r, meta);
}

/** The pre-sale readiness report of a device case. */
export function preSaleDocument(r: CaseReportRecord, meta: ReportMeta = {}): PdfDocument {
  return caseDocument("pre_sale", r, meta);
}

/** The one-page "VELK Verified" certificate of a device whose final verification passed. */
export function verifiedCertificateDocument(r: CaseReportRecord, meta: ReportMeta = {}): PdfDocument {
  const date = meta.date ?? new Date();
  const id = r.identity ?? {};
  const model = [id.manufacturer, id.model].filter((s) => typeof s === "string" && s.trim() !== "").join(" ");
  const chrome: Chrome = { title: "VELK Verified", reference: `Case ${txt(r.caseId)}`, date };
  const row = (label: string, value: unknown): TableCell[] => [{ text: label, style: "label", alignment: "right" }, { text: txt(value), bold: true }];
  const content: Content[] = [
    { svg: BRAND_MARK(64), width: 64, alignment: "center", margin: [0, 18, 0, 10] },
    { text: "VELK Verified", font: "Serif", fontSize: 36, alignment: "center", color: C.navy },
    { text: "CERTIFICATE OF DEVICE VERIFICATION", style: "eyebrow", alignment: "center", margin: [0, 6, 0, 18] },
    { text: "This certifies that the device below was inspected, refurbished where needed and verified by a VELK engineer. Every step is kept in the case record named here.", alignment: "center", color: C.muted, margin: [40, 0, 40, 20] },
    { text: model || "Device", bold: true, fontSize: 18, alignment: "center", color: C.navy },
    { text: `Serial ${txt(id.serialPublic)}`, alignment: "center", color: C.muted, margin: [0, 2, 0, 20] },
    {
      table: {
        widths: ["*", "*"],
        body: [
          row("Case", r.caseId),
          row("Inspection date", reportDate(date)),
          row("Final verification", words(r.finalVerification?.outcome ?? r.status)),
          row("VELK Device Index", r.assessment?.indexOverall === null || r.assessment?.indexOverall === undefined ? null : Math.round(r.assessment.indexOverall)),
          row("Technical grade", words(r.grades?.technical)),
          row("Cosmetic grade", words(r.grades?.cosmetic)),
          row("Battery", r.batterySummary),
          row("Storage health", r.diskSummary),
          ...(r.certificate?.certificateId ? [row("Certificate", r.certificate.certificateId)] : []),
        ],
      },
      layout: { hLineWidth: () => 0, vLineWidth: () => 0, paddingLeft: () => 8, paddingRight: () => 8, paddingTop: () => 3, paddingBottom: () => 3 },
      margin: [40, 0, 40, 0],
    },
    {
      margin: [60, 48, 60, 0],
      columns: [
        { stack: [{ canvas: [{ type: "line", x1: 0, y1: 0, x2: 170, y2: 0, lineWidth: 0.6, lineColor: C.faint }] }, { text: txt(meta.engineer || r.technician, "Engineer"), bold: true, margin: [0, 4, 0, 0] }, { text: "Verified by", style: "small" }] },
        { stack: [{ canvas: [{ type: "line", x1: 0, y1: 0, x2: 170, y2: 0, lineWidth: 0.6, lineColor: C.faint }] }, { text: reportDate(date), bold: true, margin: [0, 4, 0, 0] }, { text: "Date", style: "small" }] },
      ],
    },
    {
      text: "This certificate records the condition VELK measured on the inspection date. It is not a warranty: parts wear with use, and the case record holds the evidence behind each line above.",
      style: "small",
      alignment: "center",
      margin: [60, 56, 60, 0],
    },
  ];
  const doc = frame(chrome, content);
  doc.background = (_page: number, size: { width: number; height: number }) => ({
    canvas: [
      { type: "rect", x: 0, y: 0, w: size.width, h: 66, color: C.navy },
      { type: "rect", x: 0, y: 66, w: size.width, h: 2.5, color: C.gold },
      { type: "rect", x: 24, y: 84, w: size.width - 48, h: size.height - 140, lineWidth: 1.5, lineColor: C.gold },
      { type: "rect", x: 29, y: 89, w: size.width - 58, h: size.height - 150, lineWidth: 0.5, lineColor: C.gold },
    ],
  });
  return doc;
}

// ---------------------------------------------------------------- explainer

/** The one-page leave-behind: a few plain explanations of what was looked at. */
export function explainerDocument(e: ExplainerInput): PdfDocument {
  const chrome: Chrome = { title: "Your machine, explained", reference: e.clientName?.trim() ?? "", date: e.date };
  const machine = e.machine ?? null;
  const subtitle = [
    e.clientName?.trim() ? `For ${e.clientName.trim()}` : null,
    known(machine?.model) ? machine!.model : null,
    reportDate(e.date),
  ].filter(Boolean).join(" · ");
  const cards = e.topics.map((t) => ({
    table: {
      widths: ["*"],
      body: [[{ stack: [{ text: txt(t.title), font: "Raleway", bold: true, fontSize: 12.5, color: C.navy, margin: [0, 0, 0, 5] }, { text: txt(t.body), fontSize: 10, color: C.ink, lineHeight: 1.3 }] }]],
    },
    layout: { fillColor: () => C.paper, hLineWidth: () => 0, vLineWidth: (i: number) => (i === 0 ? 2.5 : 0), vLineColor: () => C.gold, paddingLeft: () => 14, paddingRight: () => 12, paddingTop: () => 13, paddingBottom: () => 14 },
    margin: [0, 0, 0, 12],
    unbreakable: true,
  }) as Content);
  const left = cards.filter((_, i) => i % 2 === 0);
  const right = cards.filter((_, i) => i % 2 === 1);
  const content: Content[] = [
    titleBlock("Leave-behind", "Your machine, explained", subtitle),
    ...(e.glance?.length ? [facts(e.glance, Math.min(4, e.glance.length)), { text: "", margin: [0, 0, 0, 12] } as Content] : []),
    { columns: [{ stack: left, width: "*" }, { stack: right, width: "*" }], columnGap: 12 },
    {
      margin: [0, 6, 0, 0],
      table: {
        widths: ["*"],
        body: [[{ text: [{ text: "Questions later? ", bold: true, color: C.white }, { text: `Keep this page with the computer. ${e.engineer?.trim() ? `${e.engineer.trim()} can` : "Your engineer can"} go through any of it with you on the next visit.`, color: "#dbe1ec" }] }]],
      },
      layout: { fillColor: () => C.navy, hLineWidth: () => 0, vLineWidth: () => 0, paddingLeft: () => 12, paddingRight: () => 12, paddingTop: () => 9, paddingBottom: () => 9 },
      unbreakable: true,
    },
  ];
  return frame(chrome, content);
}

// ---------------------------------------------------------------- quarterly statement

function quarterOf(d: Date): string {
  return `Q${Math.floor(d.getMonth() / 3) + 1} ${d.getFullYear()}`;
}

/** The first day of the calendar quarter of `d` and of the next one, local time. */
function quarterBounds(d: Date): [Date, Date] {
  const first = Math.floor(d.getMonth() / 3) * 3;
  return [new Date(d.getFullYear(), first, 1), new Date(d.getFullYear(), first + 3, 1)];
}

/** The entries recorded in the calendar quarter of `d`, as the ledger orders them. */
export function quarterEntries(entries: LedgerEntryLike[], d: Date): LedgerEntryLike[] {
  const [from, to] = quarterBounds(d);
  return entries.filter((e) => {
    const t = new Date(e.recordedAt);
    return !Number.isNaN(t.getTime()) && t >= from && t < to;
  });
}

/** The totals of `entries` as the ledger sums them: per domain and unit, restraint checks apart. */
export function ledgerTotals(entries: LedgerEntryLike[]): ValueLedgerSnapshotLike["totals"] {
  const t: ValueLedgerSnapshotLike["totals"] = { measured: [], estimates: [], restraintCheckCount: 0, restraintEntryCount: 0, inconclusiveCount: 0, regressionCount: 0, entryCount: entries.length };
  const add = (rows: DomainTotalLike[], e: LedgerEntryLike) => {
    const row = rows.find((r) => r.domain === e.domain && r.unit === e.unit);
    if (row) {
      row.amount += e.amount;
      row.entryCount += 1;
    } else rows.push({ domain: e.domain, amount: e.amount, unit: e.unit, entryCount: 1 });
  };
  for (const e of entries) {
    if (e.kind === "measured") add(t.measured, e);
    else if (e.kind === "estimate") add(t.estimates, e);
    else if (e.kind === "restraint") {
      t.restraintEntryCount += 1;
      t.restraintCheckCount += Math.max(0, e.amount);
    } else if (e.kind === "inconclusive") t.inconclusiveCount! += 1;
    else if (e.kind === "regression") t.regressionCount! += 1;
  }
  return t;
}

const plural = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

/**
 * The quarterly value statement of the calendar quarter `date` lies in: that
 * quarter's outcomes only, what was measured said in plain words and kept
 * apart from estimates, and the checks that found nothing to change.
 */
export function quarterlyStatementDocument(q: QuarterlyStatementInput): PdfDocument {
  const quarter = quarterOf(q.date);
  const entries = quarterEntries(q.snapshot.entries, q.date);
  const totals = ledgerTotals(entries);
  const corporate = q.view === "corporate";
  const chrome: Chrome = { title: "Quarterly value statement", reference: quarter, date: q.date };
  const who = [q.clientName?.trim(), q.siteRef?.trim()].filter(Boolean).join(" · ");
  const tiles = totals.measured.map((t): TableCell => {
    const copy = domainCopy(t.domain);
    return {
      stack: [
        { text: copy.title.toUpperCase(), style: "eyebrow" },
        { text: outcomeAmount(t.amount, t.unit), fontSize: 20, bold: true, color: C.navy, margin: [0, 2, 0, 0] },
        { text: `${plural(t.entryCount, "measured outcome", "measured outcomes")}`, style: "small" },
      ],
    };
  });
  const perRow = Math.max(1, Math.min(3, tiles.length));
  const tileRows: TableCell[][] = [];
  for (let i = 0; i < tiles.length; i += perRow) {
    const row: TableCell[] = tiles.slice(i, i + perRow);
    while (row.length < perRow) row.push({ text: "" });
    tileRows.push(row);
  }
  // What the quarter measured, in one plain sentence.
  const measuredWords = totals.measured.map((t) => `${domainCopy(t.domain).title.toLowerCase()} ${outcomeAmount(t.amount, t.unit)}`);
  const lead = entries.length === 0
    ? `No outcomes were recorded in ${quarter}.`
    : measuredWords.length > 0
      ? `In ${quarter} VELK measured: ${measuredWords.join("; ")}. Each figure below is a reading taken on this computer, not an estimate.`
      : `In ${quarter} VELK recorded ${plural(entries.length, "outcome", "outcomes")}; none of them is a measured change.`;
  const content: Content[] = [
    titleBlock(`${corporate ? "Corporate" : "User"} view · ${quarter}`, `Quarterly value statement · ${quarter}`, who ? `${who} · ${reportDate(q.date)}` : reportDate(q.date)),
    { text: lead, margin: [0, 0, 0, 8] },
  ];
  if (tileRows.length) {
    content.push(
      section(
        "Measured outcomes",
        {
          table: { widths: Array(perRow).fill(perRow === 1 ? 220 : "*"), body: tileRows },
          layout: { fillColor: () => C.paper, hLineWidth: (i: number) => (i === 0 || i === tileRows.length ? 0 : 6), hLineColor: () => C.white, vLineWidth: (i: number) => (i === 0 || i === perRow ? 0 : 6), vLineColor: () => C.white, paddingLeft: () => 12, paddingRight: () => 8, paddingTop: () => 10, paddingBottom: () => 10 },
        },
      ),
    );
  }
  if (totals.restraintEntryCount > 0) {
    const calm = `${plural(totals.restraintCheckCount, "check", "checks")} across ${plural(totals.restraintEntryCount, "visit", "visits")} found nothing that needed changing.`;
    content.push(totals.measured.length === 0 && totals.estimates.length === 0
      ? section("Checks that found nothing to change", {
          table: { widths: ["*"], body: [[{ text: `${calm} That is the result you want.`, color: C.ink }]] },
          layout: { fillColor: () => C.paper, hLineWidth: () => 0, vLineWidth: (i: number) => (i === 0 ? 2 : 0), vLineColor: () => C.gold, paddingLeft: () => 12, paddingRight: () => 12, paddingTop: () => 10, paddingBottom: () => 10 },
        })
      : { text: calm, style: "small", margin: [0, 6, 0, 0] });
  }
  if (totals.estimates.length) {
    content.push(
      section(
        "Estimates",
        { text: "Kept apart from what was measured.", style: "small", margin: [0, 0, 0, 6] },
        dataTable(["Outcome", "Amount", "Entries"], ["*", 90, 50], totals.estimates.map((t) => [domainCopy(t.domain).title, outcomeAmount(t.amount, t.unit), String(t.entryCount)]), ""),
      ),
    );
  }
  if (corporate) {
    content.push(
      section(
        `Ledger summary · ${quarter}`,
        facts(
          [
            ["Outcomes this quarter", totals.entryCount],
            ["Visits that changed nothing", totals.restraintEntryCount],
            ["Checks in those visits", totals.restraintCheckCount],
            ["Inconclusive", totals.inconclusiveCount ?? 0],
            ["Regressions", totals.regressionCount ?? 0],
          ],
          3,
        ),
      ),
    );
  }
  const listed = entries.slice(0, 60);
  content.push(
    section(
      `Outcomes of ${quarter}, newest first`,
      dataTable(
        ["Recorded", "Outcome", "Amount", "Evidence"],
        [62, 120, 64, "*"],
        listed.map((e): TableCell[] => [
          { text: timeOf(e.recordedAt), style: "small" },
          { text: outcomeCopy(e.titleMetricKey, e.domain).title, bold: true },
          e.kind === "restraint" ? { text: plural(e.amount, "check", "checks"), style: "small" } : outcomeAmount(e.amount, e.unit),
          { text: txt(e.evidenceSummary, ""), style: "small" },
        ]),
        `No outcomes were recorded in ${quarter}.`,
      ),
      ...(entries.length > listed.length ? [{ text: `${entries.length - listed.length} older outcomes of ${quarter} are kept in the ledger and not listed here.`, style: "small", margin: [0, 4, 0, 0] } as Content] : []),
    ),
  );
  return frame(chrome, content);
}

// ---------------------------------------------------------------- case record from the case's own answers

type Json = Record<string, unknown>;
const obj = (v: unknown): Json | null => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : null);
const arr = (v: unknown): Json[] => (Array.isArray(v) ? v.map(obj).filter((x): x is Json => x !== null) : []);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function riskBand(risk: string | null): string | null {
  return risk ? `${risk.charAt(0).toUpperCase()}${risk.slice(1)} risk` : null;
}

function decisionFrom(v: unknown): CaseDecision | null {
  const d = obj(v);
  if (!d) return null;
  return {
    outcome: str(d.outcome) ?? "",
    decidedAt: str(d.decidedAt),
    reasons: arr(d.reasons).map((r) => ({ code: str(r.code) ?? undefined, summary: str(r.summary) ?? "" })),
    algorithmVersion: str(d.algorithmVersion),
    assessmentAlgorithmVersion: str(d.assessmentAlgorithmVersion),
    overallRisk: str(d.overallRisk),
    technicalGrade: str(d.technicalGrade),
    cosmeticGrade: str(d.cosmeticGrade),
    indexOverall: num(d.indexOverall),
    outstandingRecommendations: Array.isArray(d.outstandingRecommendations) ? d.outstandingRecommendations.filter((x): x is string => typeof x === "string") : undefined,
  };
}

/**
 * The report record of a device case, from `device_assurance_get_case` and,
 * when there is one, `device_assurance_get_intake`. Missing parts stay empty.
 */
function clientReason(reason: string | null): string | null {
  return reason !== null && isBuildNote(reason) ? "Not measured by this intake." : reason;
}

export function caseReportRecordFrom(caseAnswer: unknown, intakeAnswer?: unknown): CaseReportRecord {
  const c = obj(caseAnswer) ?? {};
  const identity = obj(c.identity) ?? {};
  const assessment = obj(c.assessment);
  // The case keeps the overall number as `velkDeviceIndex`; the index with
  // its dimensions lives in the assessment.
  const index = obj(assessment?.index);
  const intake = obj(intakeAnswer);
  const fv = obj(c.finalVerification);
  const cert = obj(c.certificate);
  return {
    caseId: str(c.caseId) ?? "",
    status: str(c.status),
    purpose: str(c.purpose),
    technician: str(c.technician),
    organisation: str(c.organisation),
    location: str(c.location),
    identity: {
      manufacturer: str(identity.manufacturer),
      model: str(identity.model),
      serialPublic: str(identity.serialPublic),
      hostname: str(identity.hostname),
      osName: str(identity.osName),
      cpu: str(identity.cpu),
      ramSummary: str(identity.ramSummary),
      storageSummary: str(identity.storageSummary),
    },
    assessment: index
      ? {
          indexOverall: num(index.overall) ?? num(c.velkDeviceIndex),
          band: riskBand(str(index.overallRisk)),
          algorithmVersion: str(assessment?.algorithmVersion) ?? str(c.assessmentAlgorithmVersion),
          dimensions: arr(index.dimensions).map((d) => ({
            id: str(d.categoryId) ?? "",
            label: str(d.label) ?? "",
            score: num(d.score),
            // A build remark of the core is no reason a client can read.
            note: d.available === false ? clientReason(str(d.unavailableReason)) : str(d.statusLabel),
          })),
        }
      : null,
    grades: assessment ? { technical: str(assessment.technicalGrade), cosmetic: str(assessment.cosmeticGrade), cosmeticNotes: str(assessment.cosmeticNotes) } : null,
    redFlags: arr(assessment?.redFlags).map((f) => ({ id: str(f.id) ?? undefined, severity: str(f.severity) ?? "", title: str(f.evidenceSummary) ?? str(f.id) ?? "", detail: str(f.recommendedAction) })),
    intake: intake
      ? {
          mode: str(intake.mode),
          finishedAt: str(intake.finishedAt),
          steps: arr(intake.steps).map((s) => ({ id: str(s.id) ?? "", label: str(s.label) ?? "", status: str(s.status) ?? "", summary: str(s.summary) })),
        }
      : null,
    batterySummary: str(intake?.batterySummary),
    diskSummary: str(intake?.diskSummary),
    decisions: { prePurchase: decisionFrom(c.prePurchase), preSale: decisionFrom(c.preSale) },
    finalVerification: fv ? { outcome: str(fv.outcome) ?? "", completedAt: str(fv.completedAt), mode: str(fv.mode) } : null,
    certificate: cert ? { certificateId: str(cert.certificateId), issuedAt: str(cert.issuedAt) } : null,
  };
}
