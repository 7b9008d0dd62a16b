// Device Assurance: the device cases of the workbench. A case is opened with
// its purpose and the device's identity, takes an intake that this panel runs
// itself over the machine's own reads, gets its cosmetic grade and its
// pre-purchase or pre-sale decision, passes the preservation gate (or an
// acknowledged override) and, with the owner's consent, a verified copy of
// the user folders; then refurbishment, the final verification against the
// state captured when it began, custody, notes, and the reports and the
// certificate. Every change is confirmed and logged; the case, its events and
// the case list are read again after each one.

import { card, panelFrame, replace, selectList, showResult, tile } from "../lib/careKit";
import { failureText, plainDetail, readsLikeToolOutput } from "../lib/customerFacing";
import { chooseDestinationFolder } from "../lib/dialogs";
import { h } from "../lib/dom";
import { onEvent } from "../lib/events";
import { statusTag, stepStatus } from "../lib/status";
import { shownTime } from "../lib/format";
import { confirmOnly, useGuardedAction, type GuardedRequest } from "../lib/guarded";
import {
  identityOf,
  operatorFor,
  reportRefusal,
  runIntake,
  stepsFor,
  type CaseReportKind,
  type IntakeMode,
  type IntakeStep,
} from "../lib/deviceIntake";
import { exportPdf } from "../lib/exportPdf";
import { caseReportFileName, caseReportRecordFrom, prePurchaseDocument, preSaleDocument, REPORT_KIND_LABEL, reportDate, verifiedCertificateDocument } from "../lib/reportDocument";
import { openReporterWithDa } from "../lib/session";
import { errorText, formatBytes, labelledField, plural, type ActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { Panel, PanelContext } from "./types";

const MODULE = "Device Assurance";

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");
const list = (v: unknown): Json[] => (Array.isArray(v) ? (v as Json[]).filter((x) => x !== null && typeof x === "object") : []);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const obj = (v: unknown): Json | null => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : null);

export const PURPOSES: Array<[string, string]> = [
  ["trade_in", "Trade-in"],
  ["purchase_evaluation", "Purchase evaluation"],
  ["sale_evaluation", "Sale evaluation"],
  ["repair_intake", "Repair intake"],
  ["refurbishment", "Refurbishment"],
  ["return_assessment", "Return assessment"],
  ["fleet_redeployment", "Fleet redeployment"],
  ["asset_disposal", "Asset disposal"],
  ["other", "Other"],
];
export const GRADES: Array<[string, string]> = [
  ["ungraded", "Ungraded"],
  ["excellent", "Excellent"],
  ["good", "Good"],
  ["fair", "Fair"],
  ["poor", "Poor"],
  ["not_suitable", "Not suitable"],
];
export const STAGE_STATUSES: Array<[string, string]> = [
  ["not_started", "Not started"],
  ["in_progress", "In progress"],
  ["pass", "Pass"],
  ["pass_with_warnings", "Pass with warnings"],
  ["failed", "Failed"],
  ["skipped", "Skipped"],
  ["n_a", "Not applicable"],
];
const WORDS: Record<string, string> = {
  ...Object.fromEntries([...PURPOSES, ...GRADES, ...STAGE_STATUSES]),
  recommended: "Recommended",
  recommended_with_conditions: "Recommended with conditions",
  manual_review_required: "Manual review required",
  not_recommended: "Not recommended",
  ready: "Ready",
  ready_with_conditions: "Ready with conditions",
  not_ready: "Not ready",
  complete_and_verified: "Complete and verified",
  complete_verified: "Complete and verified",
  complete_with_warnings: "Complete with warnings",
  incomplete: "Incomplete",
  unavailable: "Unavailable",
  cancelled: "Cancelled",
  overridden: "Overridden",
  verified: "Verified",
  needs_work: "Needs work",
  low: "Low",
  moderate: "Moderate",
  high: "High",
  critical: "Critical",
  unknown: "Unknown",
  verifiedCurrent: "Verified and current",
  verifiedStale: "Verified but stale",
  couldNotVerify: "Could not verify",
  notConfigured: "Not configured",
  notApplicable: "Not applicable",
};
/** A stored word in plain words: its label, else the word with spaces and a capital. */
export function word(w: unknown): string {
  const s = str(w);
  if (s === "") return "—";
  return WORDS[s] ?? (s.charAt(0).toUpperCase() + s.slice(1)).replace(/_/g, " ");
}

const PROGRESS_EVENT = "device-assurance-preserve-progress";
const RECOVERY_UNAVAILABLE = "Data & Backup overview unavailable — gate uses M18 evidence only.";

const when = (v: unknown): string => shownTime(str(v));

function facts(rows: Array<[string, string]>): HTMLElement {
  return h("dl", { class: "da-facts small" }, ...rows.filter(([, v]) => v !== "").flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

const muted = (text: string) => h("p", { class: "muted small" }, text);
const btn = (label: string, onclick: () => void, cls = "btn btn-ghost") => h("button", { class: cls, type: "button", onclick }, label);

function select(id: string, options: Array<[string, string]>, value = ""): HTMLSelectElement {
  const s = h("select", { id, class: "text-field" }, ...options.map(([v, l]) => h("option", { value: v }, l)));
  if (value) s.value = value;
  return s;
}
const input = (id: string, placeholder = "") => h("input", { id, type: "text", class: "text-field", placeholder, autocomplete: "off" });

function stepTag(status: string, summary: string): HTMLElement {
  if (status === "pending") return h("span", { class: "sev-tag" }, "Waiting");
  if (status === "running") return h("span", { class: "sev-tag" }, "Running");
  return statusTag(stepStatus(status, summary) ?? "not-checked");
}

/** A stored text with its raw state words ("→ RecommendedWithConditions") in plain words. */
export function plainStateWords(text: string): string {
  return text.replace(/→\s*([A-Z][a-z]+(?:[A-Z][a-z]+)+|[a-z]+(?:_[a-z]+)+)\b/g, (_m, w: string) => `→ ${word(w.replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase())}`);
}

/** The user-facing line of a step: a failure's raw error becomes a plain sentence. */
function stepSummary(s: { status: string; summary: string }): string {
  return s.status === "fail" ? failureText(s.summary) : s.summary;
}

export default function createDeviceAssurance(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const guard = useGuardedAction();
  const expert = ctx.level === "expert";
  let disposed = false;
  let cases: Json[] = [];
  let current: Json | null = null;
  let events: Json[] = [];
  let intake: Json | null = null;
  let liveSteps: IntakeStep[] | null = null;
  let liveMode: IntakeMode | null = null;
  let running = false;
  let preserving = false;
  let refurbishAfterCreate = false;
  let estimateBytes: number | null = null;
  let stopProgress: (() => void) | null = null;

  const frame = panelFrame({
    className: "device-assurance",
    intro: "Device cases: intake, assessment, decisions, data preservation, refurbishment, final verification and reports. Every change is confirmed and logged.",
    onRefresh: () => void reread(),
  });

  // Technician and cases.
  const technician = input("da-technician", "Your name");
  technician.value = visit.state.engineer;
  const caseList = h("div", {});
  const storeLine = h("p", { class: "muted small" });
  const casesCard = card("Cases",
    labelledField("da-technician", "Technician", technician),
    caseList,
    h("div", { class: "row" },
      btn("New case", () => openForm("trade_in"), "btn btn-primary"),
      btn("Start refurbishment", () => void startRefurbishment())),
    expert ? storeLine : null);

  // New case.
  const purpose = select("da-purpose", PURPOSES);
  const fTech = input("da-new-technician");
  const fOrg = input("da-organisation");
  const fLoc = input("da-location");
  const fRef = input("da-source-reference");
  const fNotes = input("da-notes");
  const fMaker = input("da-manufacturer");
  const fModel = input("da-model");
  const fSerial = input("da-serial");
  const formCard = h("div", { class: "card da-form" },
    h("p", { class: "card-title" }, "New case"),
    h("div", { class: "da-grid" },
      labelledField("da-purpose", "Purpose", purpose),
      labelledField("da-new-technician", "Case technician", fTech),
      labelledField("da-organisation", "Organisation", fOrg),
      labelledField("da-location", "Location", fLoc),
      labelledField("da-source-reference", "Source reference", fRef),
      labelledField("da-notes", "Case notes", fNotes),
      labelledField("da-manufacturer", "Manufacturer", fMaker),
      labelledField("da-model", "Model", fModel),
      labelledField("da-serial", "Serial number", fSerial)),
    h("div", { class: "row" }, btn("Create case", () => void createCase(), "btn btn-primary"), btn("Close form", () => closeForm())));

  // The open case.
  const caseHead = h("div", { class: "da-stack" });
  const intakeBody = h("div", { class: "da-stack" });
  const intakeMode = select("da-intake-mode", [["quick", "Quick (five steps)"], ["deep", "Deep (nine steps)"]]);
  const intakeCard = card("Intake",
    muted("Reads this computer step by step: identity, vitals, battery, storage and security posture; a deep intake adds the diagnostics inventory, peripherals, a quick threat check and the startup audit."),
    h("div", { class: "row" }, labelledField("da-intake-mode", "Intake depth", intakeMode), btn("Run intake", () => void intakeFlow(intakeMode.value as IntakeMode), "btn btn-primary")),
    intakeBody);

  const assessBody = h("div", { class: "da-stack" });
  const cosmetic = select("da-cosmetic", GRADES);
  const cosmeticNotes = input("da-cosmetic-notes", "Scratches, dents, screen, keyboard…");
  const decisionsBody = h("div", { class: "da-stack" });
  const assessCard = card("Assessment and decisions", assessBody,
    h("div", { class: "da-grid" }, labelledField("da-cosmetic", "Cosmetic grade", cosmetic), labelledField("da-cosmetic-notes", "Cosmetic notes", cosmeticNotes)),
    h("div", { class: "row" },
      btn("Save cosmetic grade", () => void setCosmetic()),
      btn("Run Pre-Purchase Check", () => void decide("pre_purchase")),
      btn("Run Pre-Sale Check", () => void decide("pre_sale"))),
    decisionsBody);

  const gateBody = h("div", { class: "da-stack" });
  const ack = h("input", { type: "checkbox", id: "da-override-ack" });
  const overrideReason = input("da-override-reason", "Why destructive work may go ahead without a verified backup");
  const gateCard = card("Data preservation gate", gateBody,
    h("div", { class: "row" }, btn("Apply preservation gate", () => void applyGate())),
    h("label", { class: "check", for: "da-override-ack" }, ack, "I acknowledge that destructive work goes ahead without a verified backup"),
    labelledField("da-override-reason", "Override reason", overrideReason),
    h("div", { class: "row" }, btn("Record override", () => void recordOverride(), "btn btn-danger")));

  const consent = h("input", { type: "checkbox", id: "da-consent" });
  const categories = selectList({ empty: "Discover the user folders to choose what to copy." });
  const fpNote = muted("");
  const fpEstimate = h("div", {});
  const fpProgress = h("div", { class: "da-progress", role: "status", "aria-live": "polite", hidden: true });
  const fpResult = h("div", {});
  const cancelCopy = btn("Cancel copy", () => void cancelPreservation(), "btn btn-danger");
  const copyButton = btn("Copy + verify…", () => void preserve(), "btn btn-primary");
  cancelCopy.hidden = true;
  const fileCard = card("File preservation",
    h("label", { class: "check", for: "da-consent" }, consent, "The owner consents to VELK reading and copying their user folders"),
    h("div", { class: "row" }, btn("Discover user folders", () => void discover())),
    categories.el, fpNote,
    h("div", { class: "row" }, btn("Estimate", () => void estimate()), copyButton, cancelCopy),
    fpEstimate, fpProgress, fpResult);

  const refurbBody = h("div", { class: "da-stack" });
  const refurbCard = card("Refurbishment", refurbBody);

  const verifyBody = h("div", { class: "da-stack" });
  const verifyMode = select("da-verify-mode", [["quick", "Quick (five steps)"], ["deep", "Deep (nine steps)"]]);
  const verifyCard = card("Final verification",
    muted("Begin captures the device's state before; complete runs a fresh intake and compares the two."),
    h("div", { class: "row" },
      btn("Begin final verification", () => void beginVerification()),
      labelledField("da-verify-mode", "Re-measure depth", verifyMode),
      btn("Complete final verification", () => void completeVerification(), "btn btn-primary")),
    verifyBody);

  const reportsBody = h("div", { class: "da-stack" });
  const reportsCard = card("Reports and certificate",
    muted("Export a report as a PDF here, or open it in Deriro Varuzizo to add the visit's details first."),
    ...(["pre_purchase", "pre_sale", "certificate"] as CaseReportKind[]).map((kind) => h("div", { class: "row da-report-row" },
      h("span", { class: "da-report-name" }, REPORT_KIND_LABEL[kind]),
      btn(kind === "certificate" ? "Export certificate PDF" : `Export ${REPORT_KIND_LABEL[kind]} PDF`, () => void exportReport(kind)),
      btn(`Open ${REPORT_KIND_LABEL[kind]} in reporter`, () => openInReporter(kind)))),
    reportsBody);

  const rBy = input("da-received-by");
  const rFrom = input("da-received-from");
  const rAt = input("da-received-at", "When or where");
  const rNotes = input("da-custody-notes");
  const noteField = input("da-note", "What was done or seen");
  const custodyCard = card("Custody and notes",
    h("div", { class: "da-grid" },
      labelledField("da-received-by", "Received by", rBy),
      labelledField("da-received-from", "Received from", rFrom),
      labelledField("da-received-at", "Received at", rAt),
      labelledField("da-custody-notes", "Custody notes", rNotes)),
    h("div", { class: "row" }, btn("Save custody", () => void saveCustody())),
    labelledField("da-note", "Technician note", noteField),
    h("div", { class: "row" }, btn("Add note", () => void addNote())));

  const eventsBody = h("div", {});
  const eventsCard = card("Case events", eventsBody);

  const caseView = h("div", { class: "da-case" },
    h("div", { class: "card da-case-head" }, caseHead),
    intakeCard, assessCard, gateCard, fileCard, refurbCard, verifyCard, reportsCard, custodyCard, eventsCard);

  let formOpen = false;
  /** Only what is in use is on the page: the form while it is open, the case view while a case is. */
  const layout = () => replace(frame.body, casesCard, formOpen ? formCard : null, current ? caseView : null);
  layout();

  const operator = () => operatorFor(technician.value, current?.technician);
  const caseId = () => str(current?.caseId);

  // ---- reads ----

  async function readList(log: boolean) {
    try {
      const [status, all] = await Promise.all([ipc.deviceAssuranceStatus<Json>(), ipc.deviceAssuranceListCases<Json[]>()]);
      if (disposed) return;
      cases = list(all);
      storeLine.textContent = `Case store: ${str(status?.storePath)}`;
      if (log) void logEntry({ module: MODULE, kind: "read", summary: `Device Assurance — ${cases.length}`, command: "device_assurance_list_cases" });
      renderList();
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function readCase(id: string) {
    const [c, evs, snap] = await Promise.all([
      ipc.deviceAssuranceGetCase<Json>({ caseId: id }),
      ipc.deviceAssuranceListEvents<Json[]>({ caseId: id }).catch(() => []),
      ipc.deviceAssuranceGetIntake<Json>({ caseId: id }).catch(() => null),
    ]);
    if (disposed) return;
    current = obj(c);
    events = list(evs);
    intake = obj(snap);
    renderCase();
  }

  /** After every change: the case, its events and intake, and the case list. */
  async function reread() {
    frame.status.show("");
    await readList(false);
    if (current) {
      try {
        await readCase(caseId());
      } catch (e) {
        frame.status.show(failureText(errorText(e)), true);
      }
    }
  }

  async function openCase(id: string) {
    frame.status.show("");
    liveSteps = null;
    try {
      await readCase(id);
      closeForm();
      renderList();
      caseView.scrollIntoView?.({ block: "start" });
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  // ---- rendering ----

  function renderList() {
    if (cases.length === 0) {
      replace(caseList, muted("No cases yet. Open one with New case."));
      return;
    }
    replace(caseList, h("ul", { class: "care-rows da-cases" }, ...cases.map((c) => {
      const id = str(c.caseId);
      const ident = identityOf(c.identity);
      const device = [ident.manufacturer, ident.model].filter(Boolean).join(" ") || "Unnamed device";
      return h("li", { class: `care-row${id === caseId() ? " da-open" : ""}` },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, `${id} · ${device}`),
          h("span", { class: "muted small care-sub" }, [word(c.purpose), word(c.status), str(c.technician), `updated ${when(c.updatedAt)}`].filter(Boolean).join(" · "))),
        h("div", { class: "care-row-end" }, h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Open ${id}`, onclick: () => void openCase(id) }, id === caseId() ? "Opened" : "Open")));
    })));
  }

  function renderCase() {
    layout();
    if (!current) return;
    const c = current;
    const ident = identityOf(c.identity);
    const index = c.velkDeviceIndex;
    replace(caseHead,
      h("div", { class: "da-head-row" },
        h("p", { class: "card-title" }, `Case ${str(c.caseId)}`),
        h("span", { class: "sev-tag" }, word(c.status))),
      h("div", { class: "tiles" },
        tile("Device Index", typeof index === "number" ? `${index}/100` : "Unavailable"),
        tile("Purpose", word(c.purpose)),
        tile("Last intake", str(c.lastIntakeMode) ? word(c.lastIntakeMode) : "None yet")),
      facts([
        ["Device", [ident.manufacturer, ident.model].filter(Boolean).join(" ")],
        ["Serial", ident.serialPublic],
        ["Host name", ident.hostname],
        ["Operating system", ident.osName],
        ["Processor", ident.cpu],
        ["Memory", ident.ramSummary],
        ["Storage", ident.storageSummary],
        ["Technician", str(c.technician)],
        ["Organisation", str(c.organisation)],
        ["Location", str(c.location)],
        ["Reference", str(c.sourceReference)],
        ["Notes", str(c.notes)],
        ["Last intake at", when(c.lastIntakeAt)],
        ["Intake summary", str(c.lastIntakeSummary)],
        ...(expert ? [["Device key", ident.internalKey] as [string, string], ["Opened", when(c.createdAt)] as [string, string]] : []),
      ]));
    renderIntake();
    renderAssessment();
    renderGate();
    renderFilePreservation();
    renderRefurbishment();
    renderVerification();
    renderReports();
    rBy.value = str(c.receivedBy);
    rFrom.value = str(c.receivedFrom);
    rAt.value = str(c.receivedAt);
    rNotes.value = str(c.custodyNotes);
    renderEvents();
  }

  function renderSteps(steps: Array<{ id: string; label: string; status: string; summary: string }>): HTMLElement {
    return h("ol", { class: "da-steps" }, ...steps.map((s) => h("li", { class: `da-step da-step-${s.status}`, "data-step": s.id },
      h("span", { class: "da-step-label" }, s.label), stepTag(s.status, s.summary),
      h("span", { class: "muted small da-step-summary" }, s.summary ? stepSummary(s) : s.status === "running" ? "Reading…" : ""))));
  }

  function renderIntake() {
    if (liveSteps) {
      replace(intakeBody, h("p", { class: "small" }, `${word(liveMode)} intake${running ? " running" : ""}`), renderSteps(liveSteps));
      return;
    }
    const steps = list(intake?.steps).map((s) => ({ id: str(s.id), label: str(s.label), status: str(s.status), summary: str(s.summary) }));
    if (!intake || steps.length === 0) {
      replace(intakeBody, muted("No intake saved for this case yet."));
      return;
    }
    replace(intakeBody, h("p", { class: "small" }, `${word(intake.mode)} intake · finished ${when(intake.finishedAt)}`), renderSteps(steps));
  }

  function renderAssessment() {
    const a = obj(current?.assessment);
    if (!a) {
      replace(assessBody, muted("Run an intake to score the device, or save a cosmetic grade to start the assessment."));
    } else {
      const idx = obj(a.index) ?? {};
      const flags = list(a.redFlags);
      replace(assessBody,
        h("div", { class: "tiles" },
          tile("Device Index", typeof idx.overall === "number" ? `${idx.overall}/100` : "Unavailable"),
          tile("Technical grade", word(a.technicalGrade)),
          tile("Cosmetic grade", word(a.cosmeticGrade)),
          tile("Overall risk", word(idx.overallRisk))),
        idx.overallAvailable === false && str(idx.overallUnavailableReason) ? muted(str(idx.overallUnavailableReason)) : null,
        h("ul", { class: "care-rows da-dimensions" }, ...list(idx.dimensions).map((d) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, str(d.label)),
            d.available === false && str(d.unavailableReason) ? h("span", { class: "muted small care-sub care-wrap" }, str(d.unavailableReason)) : null),
          h("div", { class: "care-row-end" }, h("span", { class: "sev-tag" }, str(d.statusLabel) || "—"),
            h("span", { class: "care-size" }, typeof d.score === "number" ? `${d.score}/100` : "—"))))),
        flags.length === 0 ? muted("No red flags.") : h("div", { class: "da-stack" }, h("p", { class: "small da-sub" }, `Red flags (${flags.length})`),
          h("ul", { class: "da-flags" }, ...flags.map((f) => h("li", { class: "small" },
            h("span", { class: `sev-tag ${str(f.severity) === "critical" || str(f.severity) === "high" ? "sev-critical" : "sev-warn"}` }, str(f.severity)),
            " ", str(f.evidenceSummary), str(f.recommendedAction) ? h("span", { class: "muted" }, ` — ${str(f.recommendedAction)}`) : null)))),
        str(a.recommendedAction) ? h("p", { class: "small" }, h("strong", {}, "Next step: "), str(a.recommendedAction)) : null,
        expert ? muted(`Scoring rules ${str(a.algorithmVersion)} · scored ${when(a.scoredAt)}`) : null);
      cosmetic.value = str(a.cosmeticGrade) || "ungraded";
      cosmeticNotes.value = str(a.cosmeticNotes);
    }
    const decision = (title: string, d: Json | null) => d
      ? h("div", { class: "card inset da-decision" },
        h("div", { class: "da-head-row" }, h("p", { class: "da-sub" }, title), h("span", { class: "sev-tag" }, word(d.outcome))),
        h("ul", { class: "da-reasons small" }, ...list(d.reasons).map((r) => h("li", {}, str(r.summary)))),
        texts(d.outstandingRecommendations).length > 0
          ? h("div", { class: "small" }, h("strong", {}, "Outstanding: "), texts(d.outstandingRecommendations).join(" · ")) : null,
        muted(`Decided ${when(d.decidedAt)}${expert ? ` · rules ${str(d.algorithmVersion)}` : ""}`))
      : null;
    const pp = decision("Pre-Purchase Check", obj(current?.prePurchase));
    const ps = decision("Pre-Sale Check", obj(current?.preSale));
    replace(decisionsBody, pp, ps, !pp && !ps ? muted("No decision yet.") : null);
  }

  function renderGate() {
    const g = obj(current?.preservation);
    if (!g) {
      replace(gateBody, muted("The gate has not been applied. It reads the backup evidence of this computer and says whether destructive work is unlocked."));
      return;
    }
    const recovery = str(g.recoverySummary);
    replace(gateBody,
      h("div", { class: "tiles" },
        tile("Outcome", word(g.outcome)),
        tile("Destructive work", g.unlocksDestructive === true ? "Unlocked" : "Locked"),
        tile("Backup state", word(g.backupState))),
      h("p", { class: "small" }, plainDetail(str(g.summary))),
      h("ul", { class: "da-reasons small" }, ...texts(g.reasons).map((r) => h("li", {}, plainDetail(r)))),
      recovery ? h("p", { class: "small" }, h("strong", {}, "Recovery: "), recovery.split(" · ").map((p) => plainDetail(p)).filter(Boolean).join(" · ")) : null,
      str(g.honestyNote) ? muted(str(g.honestyNote)) : null,
      obj(g.overrideMeta) ? muted(`Overridden by ${str(obj(g.overrideMeta)!.operator)}: ${str(obj(g.overrideMeta)!.reason)}`) : null);
  }

  function manifestView(m: Json): HTMLElement {
    const failures = texts(m.verifyFailures);
    return h("div", { class: "da-stack" },
      h("div", { class: "tiles" },
        tile("Result", word(m.status)),
        tile("Files verified", `${str(m.filesVerified) || "0"} of ${str(m.filesPlanned) || "0"}`),
        tile("Copied", formatBytes(Number(m.bytesCopied ?? 0)))),
      facts([["Copied into", str(m.destination)], ["Finished", when(m.finishedAt)]]),
      m.truncated === true ? muted("Some files were left out (a size, count or time cap) or checked by size only.") : null,
      failures.length > 0 ? h("ul", { class: "da-reasons small" }, ...failures.slice(0, 8).map((f) => h("li", {}, f))) : null);
  }

  function renderFilePreservation() {
    if (preserving) return;
    const m = obj(current?.filePreservation);
    replace(fpResult, m ? h("div", { class: "card inset" }, h("p", { class: "da-sub" }, "Last copy"), manifestView(m)) : null);
  }

  function renderRefurbishment() {
    const r = obj(current?.refurbishment);
    if (!r) {
      replace(refurbBody, muted("The refurbishment checklist has not been started."), h("div", { class: "row" }, btn("Start refurbishment checklist", () => void startRefurbishment())));
      return;
    }
    const stages = list(r.stages);
    replace(refurbBody,
      muted(`Started ${when(r.startedAt)}${str(r.startedBy) ? ` by ${str(r.startedBy)}` : ""}${r.completedAt ? ` · ready for sale ${when(r.completedAt)}` : ""}`),
      h("ul", { class: "care-rows da-stages" }, ...stages.map((s) => stageRow(s))));
  }

  function stageRow(s: Json): HTMLElement {
    const id = str(s.id);
    const label = str(s.label) || id;
    const status = select(`da-stage-${id}`, STAGE_STATUSES, str(s.status) || "not_started");
    status.setAttribute("aria-label", `Status of ${label}`);
    const notes = h("input", { type: "text", class: "text-field", "aria-label": `Notes for ${label}`, value: str(s.notes), placeholder: "Notes" });
    const skip = h("input", { type: "text", class: "text-field", "aria-label": `Skip reason for ${label}`, value: str(s.skipReason), placeholder: "Skip reason" });
    return h("li", { class: "da-stage" },
      h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, label),
        s.updatedAt ? h("span", { class: "muted small care-sub" }, `${word(s.status)} · ${when(s.updatedAt)}${str(s.updatedBy) ? ` · ${str(s.updatedBy)}` : ""}`) : null),
      status, notes, skip,
      h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Save ${label}`, onclick: () => void setStage(id, label, status.value, notes.value, skip.value) }, "Save"));
  }

  function sideRow(title: string, side: Json | null): HTMLElement | null {
    if (!side) return null;
    return h("p", { class: "small" }, h("strong", {}, `${title}: `),
      [typeof side.deviceIndex === "number" ? `index ${side.deviceIndex}/100` : "index unavailable", `technical ${word(side.technicalGrade)}`,
        `risk ${word(side.overallRisk)}`, `${str(side.criticalFlagCount) || "0"} critical / ${str(side.highFlagCount) || "0"} high flags`].join(" · "));
  }

  function renderVerification() {
    const fv = obj(current?.finalVerification);
    if (!fv) {
      replace(verifyBody, muted("Final verification has not begun."));
      return;
    }
    const deltas = list(fv.deltas);
    replace(verifyBody,
      h("div", { class: "da-head-row" }, h("p", { class: "small" }, str(fv.summary)), h("span", { class: `sev-tag${fv.outcome === "verified" ? " sev-ok" : fv.outcome ? " sev-warn" : ""}` }, fv.outcome ? word(fv.outcome) : "Pending")),
      sideRow("Before", obj(fv.before)), sideRow("After", obj(fv.after)),
      deltas.length > 0 ? h("ul", { class: "care-rows" }, ...deltas.map((d) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, str(d.label))),
        h("div", { class: "care-row-end" }, h("span", { class: "small" },
          typeof d.delta === "number" ? `${str(d.beforeScore)} → ${str(d.afterScore)} (${d.delta >= 0 ? "+" : ""}${d.delta})` : str(d.note)))))) : null,
      texts(fv.reasons).length > 0 ? h("ul", { class: "da-reasons small" }, ...texts(fv.reasons).map((r) => h("li", {}, r))) : null);
  }

  function renderReports() {
    const cert = obj(current?.certificate);
    replace(reportsBody, cert ? h("div", { class: "card inset" },
      h("p", { class: "da-sub" }, "Certificate issued"),
      facts([["Certificate", str(cert.certificateId)], ["Issued", `${when(cert.issuedAt)} by ${str(cert.issuedBy)}`], ["Inspection date", str(cert.inspectionDate)], ["PDF", str(cert.pdfPath)]]),
      muted(str(cert.nonGuarantee))) : null);
  }

  /** An event's detail as it stands; at pro a tool's raw output is left out rather than shown. */
  function eventDetail(detail: string): string {
    return expert || !readsLikeToolOutput(detail) ? detail : "";
  }

  function renderEvents() {
    if (events.length === 0) {
      replace(eventsBody, muted("No events."));
      return;
    }
    const shown = [...events].reverse();
    replace(eventsBody, h("ul", { class: "care-rows da-events" }, ...shown.map((e) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name care-wrap" }, plainStateWords(str(e.summary))),
        h("span", { class: "muted small care-sub care-wrap" }, [when(e.at), str(e.kind).replace(/_/g, " "), str(e.operator), eventDetail(str(e.detail))].filter(Boolean).join(" · ")))))));
  }

  // ---- changes ----

  async function change(req: Omit<GuardedRequest, "module" | "run"> & { run: () => Promise<ActionResult> }): Promise<ActionResult | null> {
    const result = await guard({ module: MODULE, ...req });
    if (!result || disposed) return result;
    await reread();
    showResult(frame, result);
    return result;
  }

  const done = (summary: string, command: string, detail = ""): ActionResult => ({ ok: true, summary, detail, command });

  function needCase(): boolean {
    if (current) return true;
    frame.status.show("Open a case first.", true);
    return false;
  }

  function openForm(p: string) {
    purpose.value = p;
    fTech.value = fTech.value || technician.value;
    formOpen = true;
    layout();
    formCard.scrollIntoView?.({ block: "nearest" });
    fMaker.focus?.();
  }

  function closeForm() {
    formOpen = false;
    if (refurbishAfterCreate) frame.status.show("");
    refurbishAfterCreate = false;
    layout();
  }

  async function createCase() {
    const request = {
      purpose: purpose.value,
      technician: fTech.value.trim() || technician.value.trim(),
      organisation: fOrg.value.trim(),
      location: fLoc.value.trim(),
      sourceReference: fRef.value.trim(),
      notes: fNotes.value.trim(),
      identity: { ...identityOf({}), manufacturer: fMaker.value.trim(), model: fModel.value.trim(), serialPublic: fSerial.value.trim() },
    };
    const thenRefurbish = refurbishAfterCreate;
    let created = "";
    const result = await guard({
      module: MODULE,
      title: "Create case",
      description: `Opens a new ${word(request.purpose).toLowerCase()} case for ${[request.identity.manufacturer, request.identity.model].filter(Boolean).join(" ") || "this device"}.`,
      confirmLabel: "Create case",
      run: async () => {
        const c = await ipc.deviceAssuranceCreateCase<Json>({ request });
        created = str(c?.caseId);
        return done(`Created ${created}`, "device_assurance_create_case");
      },
    });
    if (!result || disposed) return;
    for (const f of [fOrg, fLoc, fRef, fNotes, fMaker, fModel, fSerial]) f.value = "";
    closeForm();
    await readList(false);
    await openCase(created);
    showResult(frame, result);
    if (thenRefurbish) await startRefurbishment();
  }

  /** The intake of step 3; resolves true when the snapshot was saved. */
  async function runCaseIntake(mode: IntakeMode): Promise<boolean> {
    if (!current || running) return false;
    const id = caseId();
    running = true;
    liveMode = mode;
    liveSteps = stepsFor(mode).map((s) => ({ id: s.id, label: s.label, status: "pending", summary: "" }));
    renderIntake();
    frame.busy(true, `${word(mode)} intake running…`);
    try {
      await ipc.deviceAssuranceMarkRunning({ caseId: id });
      const { snapshot, identity } = await runIntake({
        caseId: id,
        mode,
        identity: identityOf(current.identity),
        reads: {
          machineIdentity: () => ipc.machineIdentity(),
          vitals: () => ipc.vitals(),
          battery: () => ipc.battery(),
          diskOverview: () => ipc.diskOverview(),
          posture: () => ipc.posture(),
          diagnosticsInventory: () => ipc.diagnosticsInventory(),
          peripheralOverview: () => ipc.peripheralOverview(),
          threatQuickScan: () => ipc.threatQuickScan(),
          persistence: () => ipc.persistence(),
        },
        onSteps: (steps) => {
          liveSteps = steps;
          if (!disposed && caseId() === id) renderIntake();
        },
      });
      await ipc.deviceAssuranceSaveIntake({ request: { caseId: id, snapshot, identity } });
      const ok = snapshot.steps.filter((s) => s.status === "ok").length;
      void logEntry({ module: MODULE, kind: "action", summary: `Intake ${mode} complete for ${id}`, command: "device_assurance_save_intake", result: `${ok} ok / ${snapshot.steps.length - ok} failed` });
      frame.status.show(`Intake ${mode} complete for ${id}`);
      // From here on the intake shows as the case store holds it.
      liveSteps = null;
      return true;
    } catch (e) {
      const reason = errorText(e);
      await ipc.deviceAssuranceMarkIntakeFailed({ caseId: id, reason }).catch(() => undefined);
      void logEntry({ module: MODULE, kind: "action", summary: `Intake ${mode} failed for ${id}`, command: "device_assurance_mark_intake_failed", result: reason });
      frame.status.show(`The intake could not be saved: ${failureText(reason)}`, true);
      return false;
    } finally {
      running = false;
      frame.busy(false);
      if (!disposed) {
        const status = frame.status.el.textContent ?? "";
        const error = frame.status.el.classList.contains("status-error");
        await reread();
        frame.status.show(status, error);
        renderIntake();
      }
    }
  }

  async function intakeFlow(mode: IntakeMode) {
    if (!needCase()) return;
    await runCaseIntake(mode);
  }

  async function setCosmetic() {
    if (!needCase()) return;
    const grade = cosmetic.value;
    const notes = cosmeticNotes.value.trim();
    await change({
      title: `Set cosmetic grade ${word(grade)}`,
      description: `Records the cosmetic grade of case ${caseId()}${notes ? ` with the notes "${notes}"` : ""}.`,
      confirmLabel: "Save grade",
      run: async () => {
        await ipc.deviceAssuranceSetCosmetic({ request: { caseId: caseId(), cosmeticGrade: grade, cosmeticNotes: notes, operator: operator() } });
        return done(`Cosmetic grade ${word(grade)} for ${caseId()}`, "device_assurance_set_cosmetic", notes);
      },
    });
  }

  async function decide(kind: "pre_purchase" | "pre_sale") {
    if (!needCase()) return;
    const title = kind === "pre_purchase" ? "Pre-Purchase Check" : "Pre-Sale Check";
    await change({
      title: `Run ${title}`,
      description: `Decides from the case's assessment whether the device is ${kind === "pre_purchase" ? "recommended for purchase" : "ready for sale"}, and records the decision with its reasons.`,
      confirmLabel: `Run ${title}`,
      run: async () => {
        const c = obj(kind === "pre_purchase"
          ? await ipc.deviceAssuranceRunPrePurchase({ caseId: caseId() })
          : await ipc.deviceAssuranceRunPreSale({ caseId: caseId() })) ?? {};
        const d = obj(kind === "pre_purchase" ? c.prePurchase : c.preSale) ?? {};
        return done(`${title} for ${caseId()}: ${word(d.outcome)}`, kind === "pre_purchase" ? "device_assurance_run_pre_purchase" : "device_assurance_run_pre_sale",
          list(d.reasons).map((r) => str(r.summary)).join("\n"));
      },
    });
  }

  async function applyGate() {
    if (!needCase()) return;
    await change({
      title: "Apply the preservation gate",
      description: "Reads the backup evidence of this computer and the Data & Backup overview, and records whether destructive work is unlocked.",
      confirmLabel: "Apply gate",
      run: async () => {
        const scan = obj(await ipc.backupAssuranceScan()) ?? {};
        let recoverySummary: string;
        try {
          const r = obj(await ipc.recoveryOverview()) ?? {};
          recoverySummary = [
            typeof r.tmEnabled === "boolean" ? `Backups ${r.tmEnabled ? "on" : "off"}` : "",
            str(r.tmDestinations), str(r.tmLatest),
          ].filter((s) => s.trim() !== "").join(" · ");
        } catch {
          recoverySummary = RECOVERY_UNAVAILABLE;
        }
        const threshold = typeof scan.ageThresholdHours === "number" ? Math.max(0, Math.round(scan.ageThresholdHours)) : 48;
        const evidence = {
          backupState: str(scan.state),
          summary: str(scan.summary),
          destinations: str(scan.destinations),
          latestBackup: str(scan.latestBackup),
          latestBackupAgeHours: typeof scan.latestBackupAgeHours === "number" ? scan.latestBackupAgeHours : null,
          ageThresholdHours: threshold,
          honestyNote: str(scan.couldNotVerifyIsNotNoBackup),
          scannedAt: str(scan.scannedAt),
        };
        const c = obj(await ipc.deviceAssuranceApplyPreservationGate({ request: { caseId: caseId(), evidence, recoverySummary } })) ?? {};
        const g = obj(c.preservation) ?? {};
        return done(`Preservation gate for ${caseId()}: ${word(g.outcome)}`, "device_assurance_apply_preservation_gate", recoverySummary);
      },
    });
  }

  async function recordOverride() {
    if (!needCase()) return;
    const reason = overrideReason.value.trim();
    if (!ack.checked || reason === "") {
      frame.status.show("Tick the acknowledgement and give a reason for the override.", true);
      return;
    }
    const result = await change({
      title: "Override the preservation gate",
      description: `Unlocks destructive work on case ${caseId()} without a verified backup. Reason: ${reason}`,
      destructive: true,
      confirmLabel: "Record override",
      run: async () => {
        await ipc.deviceAssuranceRecordPreservationOverride({ request: { caseId: caseId(), acknowledged: true, reason, operator: operator() } });
        return done(`Preservation override recorded for ${caseId()}`, "device_assurance_record_preservation_override", reason);
      },
    });
    if (result) {
      ack.checked = false;
      overrideReason.value = "";
    }
  }

  function consentGiven(): boolean {
    if (consent.checked) return true;
    frame.status.show("Tick consent before discovering user folders.", true);
    return false;
  }

  async function discover() {
    if (!needCase() || !consentGiven()) return;
    frame.busy(true, "Looking through the user folders…");
    try {
      const d = obj(await ipc.deviceAssuranceFilePreserveDiscover({ caseId: caseId(), consent: true })) ?? {};
      const cats = list(d.categories);
      categories.set(cats.map((c) => ({
        key: str(c.id),
        name: str(c.label) || str(c.id),
        sub: c.available === true ? `${plural(Number(c.fileCount ?? 0), "file")}${c.truncated === true ? " (count capped)" : ""} · ${str(c.path)}` : `${str(c.skippedReason)} · ${str(c.path)}`,
        bytes: c.available === true ? Number(c.bytes ?? 0) : undefined,
        locked: c.available === true ? undefined : "Not available",
      })), () => true);
      fpNote.textContent = str(d.honestyNote);
      replace(fpEstimate);
      estimateBytes = null;
      void logEntry({ module: MODULE, kind: "read", summary: `User folders discovered for ${caseId()}: ${cats.filter((c) => c.available === true).length} of ${cats.length} available`, command: "device_assurance_file_preserve_discover" });
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    } finally {
      frame.busy(false);
    }
  }

  function chosenCategories(): string[] | null {
    const ids = categories.selected().map((r) => r.key);
    if (ids.length > 0) return ids;
    frame.status.show("Select at least one available category.", true);
    return null;
  }

  async function estimate() {
    if (!needCase() || !consentGiven()) return;
    const categoryIds = chosenCategories();
    if (!categoryIds) return;
    frame.busy(true, "Estimating…");
    try {
      const e = obj(await ipc.deviceAssuranceFilePreserveEstimate({ request: { caseId: caseId(), consent: true, categoryIds, customPaths: [] } })) ?? {};
      estimateBytes = Number(e.bytes ?? 0);
      replace(fpEstimate, h("div", { class: "card inset" },
        h("p", { class: "small" }, h("strong", {}, "Estimate: "), `${plural(Number(e.fileCount ?? 0), "file")} · ${formatBytes(estimateBytes)}${e.truncated === true ? " (capped)" : ""}`),
        muted(str(e.honestyNote))));
      frame.status.show("");
    } catch (err) {
      frame.status.show(failureText(errorText(err)), true);
    } finally {
      frame.busy(false);
    }
  }

  function showProgress(p: Json) {
    const current = Number(p.current ?? 0);
    const total = Number(p.total ?? 0);
    const phase = str(p.phase);
    const filesDone = phase === "copy" ? Math.max(0, current - 1) : current;
    const line = phase === "discover" ? "Walking the selected folders…"
      : phase === "manifest" ? `All ${plural(total, "file")} copied and checked — writing the manifest…`
        : `${filesDone} of ${plural(total, "file")} done · ${phase === "verify" ? "verifying" : "copying"} ${str(p.detail)}`;
    fpProgress.hidden = false;
    replace(fpProgress,
      h("div", { class: "progress" }, h("div", { class: "progress-fill", style: { width: `${total > 0 ? Math.round((filesDone / total) * 100) : 0}%` } })),
      h("p", { class: "small da-progress-line" }, line),
      estimateBytes !== null ? muted(`About ${formatBytes(estimateBytes)} selected in total.`) : null);
  }

  async function preserve() {
    if (!needCase() || !consentGiven() || preserving) return;
    const categoryIds = chosenCategories();
    if (!categoryIds) return;
    const destination = await chooseDestinationFolder("Choose where to copy the user folders");
    if (destination === null || disposed) return;
    const id = caseId();
    const confirmed = await confirmOnly({
      module: MODULE,
      title: "Copy and verify user folders",
      description: `Copies ${plural(categoryIds.length, "folder")} of the owner's user data into ${destination}, in a new folder for case ${id}, and checks every copy with SHA-256. Nothing on this computer is changed or removed.`,
      confirmLabel: "Copy + verify",
    });
    if (!confirmed || disposed) return;
    preserving = true;
    copyButton.disabled = true;
    cancelCopy.hidden = false;
    cancelCopy.disabled = false;
    replace(fpResult);
    showProgress({ phase: "discover", current: 0, total: 0 });
    stopProgress = onEvent<Json>(PROGRESS_EVENT, (p) => {
      if (!disposed && preserving) showProgress(obj(p) ?? {});
    });
    try {
      const c = obj(await ipc.deviceAssuranceFilePreserveRun({ request: { caseId: id, consent: true, operator: operator(), destination, categoryIds, customPaths: [] } })) ?? {};
      const m = obj(c.filePreservation) ?? {};
      const summary = `File preservation for ${id}: ${word(m.status)} — ${str(m.filesVerified) || "0"} of ${plural(Number(m.filesPlanned ?? 0), "file")} verified`;
      void logEntry({ module: MODULE, kind: "action", summary, command: "device_assurance_file_preserve_run", result: `${str(m.destination)}\nPreservation status: ${word(obj(c.preservation)?.outcome)}` });
      stopListening();
      preserving = false;
      await reread();
      frame.status.show(summary, m.status === "failed");
    } catch (e) {
      stopListening();
      preserving = false;
      void logEntry({ module: MODULE, kind: "action", summary: `File preservation for ${id} failed`, command: "device_assurance_file_preserve_run", result: errorText(e) });
      frame.status.show(`The copy did not run: ${failureText(errorText(e))}`, true);
      await reread();
    } finally {
      fpProgress.hidden = true;
      cancelCopy.hidden = true;
      copyButton.disabled = false;
    }
  }

  function stopListening() {
    stopProgress?.();
    stopProgress = null;
  }

  async function cancelPreservation() {
    cancelCopy.disabled = true;
    try {
      await ipc.deviceAssuranceFilePreserveCancel();
      void logEntry({ module: MODULE, kind: "action", summary: `File preservation cancel requested for ${caseId()}`, command: "device_assurance_file_preserve_cancel" });
      replace(fpProgress, h("p", { class: "small" }, "Stopping after the current file…"));
    } catch (e) {
      cancelCopy.disabled = false;
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function startRefurbishment() {
    if (!current) {
      openForm("refurbishment");
      refurbishAfterCreate = true;
      frame.status.show("A refurbishment needs a case: fill in the device and create the case, and its checklist starts next.");
      return;
    }
    await change({
      title: "Start refurbishment",
      description: `Starts the refurbishment checklist of case ${caseId()}.`,
      confirmLabel: "Start refurbishment",
      run: async () => {
        await ipc.deviceAssuranceRefurbishmentStart({ request: { caseId: caseId(), operator: operator() } });
        return done(`Refurbishment started for ${caseId()}`, "device_assurance_refurbishment_start");
      },
    });
  }

  async function setStage(stageId: string, label: string, status: string, notes: string, skipReason: string) {
    if (!needCase()) return;
    if ((status === "skipped" || status === "n_a") && skipReason.trim() === "") {
      frame.status.show(`Give a reason for ${label} when it is skipped or not applicable.`, true);
      return;
    }
    await change({
      title: `${label}: ${word(status)}`,
      description: `Records the refurbishment stage ${label} of case ${caseId()} as ${word(status).toLowerCase()}.`,
      confirmLabel: "Save stage",
      run: async () => {
        await ipc.deviceAssuranceRefurbishmentSetStage({ request: { caseId: caseId(), stageId, status, notes: notes.trim(), skipReason: skipReason.trim(), operator: operator() } });
        return done(`Refurbishment stage ${label} set to ${word(status)} for ${caseId()}`, "device_assurance_refurbishment_set_stage", notes.trim());
      },
    });
  }

  async function beginVerification() {
    if (!needCase()) return;
    await change({
      title: "Begin final verification",
      description: `Captures the current state of case ${caseId()} as the BEFORE side of the final verification.`,
      confirmLabel: "Begin verification",
      run: async () => {
        await ipc.deviceAssuranceFinalVerificationBegin({ request: { caseId: caseId(), operator: operator() } });
        return done(`Final verification begun for ${caseId()}`, "device_assurance_final_verification_begin");
      },
    });
  }

  async function completeVerification() {
    if (!needCase()) return;
    const fv = obj(current?.finalVerification);
    if (!fv || fv.after) {
      frame.status.show("Begin final verification first.", true);
      return;
    }
    const mode = verifyMode.value as IntakeMode;
    const id = caseId();
    const confirmed = await confirmOnly({
      module: MODULE,
      title: "Complete final verification",
      description: `Runs a fresh ${mode} intake on this computer and compares it with the state captured when verification began.`,
      confirmLabel: "Run and complete",
    });
    if (!confirmed || disposed) return;
    if (!(await runCaseIntake(mode)) || disposed) return;
    try {
      const c = obj(await ipc.deviceAssuranceFinalVerificationComplete({ request: { caseId: id, mode, operator: operator() } })) ?? {};
      const out = obj(c.finalVerification) ?? {};
      const summary = `Final verification for ${id}: ${word(out.outcome)}`;
      void logEntry({ module: MODULE, kind: "action", summary, command: "device_assurance_final_verification_complete", result: texts(out.reasons).join("\n") });
      await reread();
      frame.status.show(summary);
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function saveCustody() {
    if (!needCase()) return;
    const request = { caseId: caseId(), receivedBy: rBy.value.trim(), receivedFrom: rFrom.value.trim(), receivedAt: rAt.value.trim(), custodyNotes: rNotes.value.trim(), operator: operator() };
    await change({
      title: "Save custody",
      description: `Records who received the device of case ${caseId()}, from whom and when.`,
      confirmLabel: "Save custody",
      run: async () => {
        await ipc.deviceAssuranceSetCustody({ request });
        return done(`Custody recorded for ${caseId()}`, "device_assurance_set_custody", [request.receivedBy, request.receivedFrom, request.receivedAt].filter(Boolean).join(" · "));
      },
    });
  }

  async function addNote() {
    if (!needCase()) return;
    const summary = noteField.value.trim();
    if (summary === "") {
      frame.status.show("Write the note first.", true);
      return;
    }
    const result = await change({
      title: "Add technician note",
      description: `Adds the note to the events of case ${caseId()}: ${summary}`,
      confirmLabel: "Add note",
      run: async () => {
        await ipc.deviceAssuranceAppendEvent({ request: { caseId: caseId(), kind: "technician_note", summary, detail: "", operator: operator() } });
        return done(`Note added to ${caseId()}`, "device_assurance_append_event", summary);
      },
    });
    if (result) noteField.value = "";
  }

  // ---- reports ----

  function refused(kind: CaseReportKind): boolean {
    if (!needCase()) return true;
    const why = reportRefusal(kind, current!);
    if (why === null) return false;
    frame.status.show(why, true);
    return true;
  }

  function openInReporter(kind: CaseReportKind) {
    if (refused(kind)) return;
    void logEntry({ module: MODULE, kind: "action", summary: `${REPORT_KIND_LABEL[kind]} report of ${caseId()} opened in the reporter`, command: null });
    openReporterWithDa(kind, "deviceassurance", caseReportRecordFrom(current!, intake));
  }

  /**
   * Renders and saves the report here. Only a file that was written counts:
   * then the certificate is issued with its path, or the export joins the
   * case's events. A cancelled or failed save issues and records nothing.
   */
  async function exportReport(kind: CaseReportKind) {
    if (refused(kind)) return;
    const c = current!;
    const id = caseId();
    const date = new Date();
    const record = caseReportRecordFrom(c, intake);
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
    if (disposed) return;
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
        const answer = obj(await ipc.deviceAssuranceIssueCertificate({ request: { caseId: id, operator: operator(), inspectionDate: reportDate(date), pdfPath: path } })) ?? {};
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

  void readList(true);
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      stopListening();
    },
  };
}
