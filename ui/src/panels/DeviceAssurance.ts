// Device Assurance: the device cases of the workbench. A case is opened with
// its purpose and the device's identity, takes an intake that this panel runs
// itself over the machine's own reads, gets its cosmetic grade and its
// pre-purchase or pre-sale decision, passes the preservation gate (or an
// acknowledged override) and, with the owner's consent, a verified copy of
// the user folders; then refurbishment, the final verification against the
// state captured when it began, custody, notes, and the reports and the
// certificate. Every change is confirmed and logged; the case, its events and
// the case list are read again after each one. Each step of a case has its
// module in deviceAssurance/; this one holds the case list, the new-case form,
// the reads and the open case's head.

import { card, panelFrame, replace, showResult, tile } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { identityOf, operatorFor } from "../lib/deviceIntake";
import { h } from "../lib/dom";
import { useGuardedAction, type GuardedRequest } from "../lib/guarded";
import { errorText, labelledField, type ActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { DeviceCase, IntakeSnapshot, PassportEvent } from "../lib/records";
import type { PanelContext, Panel } from "./types";
import { createAssessmentStep } from "./deviceAssurance/assessment";
import { createCustodyStep } from "./deviceAssurance/custody";
import { createEventsStep } from "./deviceAssurance/events";
import { createFilePreservationStep } from "./deviceAssurance/filePreservation";
import { createGateStep } from "./deviceAssurance/gate";
import { createIntakeStep } from "./deviceAssurance/intake";
import { createRefurbishmentStep } from "./deviceAssurance/refurbishment";
import { createReportsStep } from "./deviceAssurance/reports";
import { MODULE, type Json, str, PURPOSES, word, when, facts, muted, btn, select, input, type CaseWork } from "./deviceAssurance/shared";
import { createVerificationStep } from "./deviceAssurance/verification";

export default function createDeviceAssurance(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const guard = useGuardedAction();
  const expert = ctx.level === "expert";
  let disposed = false;
  let cases: Json[] = [];
  let current: DeviceCase | null = null;
  let events: PassportEvent[] = [];
  let intake: IntakeSnapshot | null = null;
  let refurbishAfterCreate = false;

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
      btn("Start refurbishment", () => void refurbishment.start())),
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

  const operator = () => operatorFor(technician.value, current?.technician);
  const caseId = () => str(current?.caseId);
  const done = (summary: string, command: string, detail = ""): ActionResult => ({ ok: true, summary, detail, command });
  // What every step works with, then the steps of an open case in their order.
  const work: CaseWork = {
    ipc, visit, expert, frame,
    get current() { return current; },
    get intake() { return intake; },
    get events() { return events; },
    get disposed() { return disposed; },
    caseId, operator, needCase, change, done, reread,
  };
  const intakeStep = createIntakeStep(work);
  const assessment = createAssessmentStep(work);
  const gate = createGateStep(work);
  const filePreservation = createFilePreservationStep(work);
  const refurbishment = createRefurbishmentStep(work, () => {
    openForm("refurbishment");
    refurbishAfterCreate = true;
    frame.status.show("A refurbishment needs a case: fill in the device and create the case, and its checklist starts next.");
  });
  const verification = createVerificationStep(work, intakeStep.run);
  const reports = createReportsStep(work);
  const custody = createCustodyStep(work);
  const caseEvents = createEventsStep(work);

  const caseView = h("div", { class: "da-case" },
    h("div", { class: "card da-case-head" }, caseHead),
    intakeStep.card, assessment.card, gate.card, filePreservation.card, refurbishment.card, verification.card, reports.card, custody.card, caseEvents.card);

  let formOpen = false;
  /** Only what is in use is on the page: the form while it is open, the case view while a case is. */
  const layout = () => replace(frame.body, casesCard, formOpen ? formCard : null, current ? caseView : null);
  layout();

  // ---- reads ----

  async function readList(log: boolean) {
    try {
      const [status, all] = await Promise.all([ipc.deviceAssuranceStatus(), ipc.deviceAssuranceListCases()]);
      if (disposed) return;
      cases = all;
      storeLine.textContent = `Case store: ${status?.storePath}`;
      if (log) void logEntry({ module: MODULE, kind: "read", summary: `Device Assurance — ${cases.length}`, command: "device_assurance_list_cases" });
      renderList();
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function readCase(id: string) {
    const [c, evs, snap] = await Promise.all([
      ipc.deviceAssuranceGetCase({ caseId: id }),
      ipc.deviceAssuranceListEvents({ caseId: id }).catch(() => []),
      ipc.deviceAssuranceGetIntake({ caseId: id }).catch(() => null),
    ]);
    if (disposed) return;
    current = c;
    events = evs;
    intake = snap;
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
    intakeStep.forget();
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
        h("p", { class: "card-title" }, `Case ${c.caseId}`),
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
        ["Technician", c.technician],
        ["Organisation", c.organisation],
        ["Location", c.location],
        ["Reference", c.sourceReference],
        ["Notes", c.notes],
        ["Last intake at", when(c.lastIntakeAt)],
        ["Intake summary", str(c.lastIntakeSummary)],
        ...(expert ? [["Device key", ident.internalKey] as [string, string], ["Opened", when(c.createdAt)] as [string, string]] : []),
      ]));
    intakeStep.render();
    assessment.render();
    gate.render();
    filePreservation.render();
    refurbishment.render();
    verification.render();
    reports.render();
    custody.render();
    caseEvents.render();
  }

  // ---- changes ----

  async function change(req: Omit<GuardedRequest, "module" | "run"> & { run: () => Promise<ActionResult> }): Promise<ActionResult | null> {
    const result = await guard({ module: MODULE, ...req });
    if (!result || disposed) return result;
    await reread();
    showResult(frame, result);
    return result;
  }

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
        const c = await ipc.deviceAssuranceCreateCase({ request });
        created = c?.caseId;
        return done(`Created ${created}`, "device_assurance_create_case");
      },
    });
    if (!result || disposed) return;
    for (const f of [fOrg, fLoc, fRef, fNotes, fMaker, fModel, fSerial]) f.value = "";
    closeForm();
    await readList(false);
    await openCase(created);
    showResult(frame, result);
    if (thenRefurbish) await refurbishment.start();
  }

  void readList(true);
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      filePreservation.stop();
    },
  };
}
