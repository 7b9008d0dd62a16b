// The intake of a case: this panel runs it step by step over the machine's
// own reads, shows each step as it goes, and saves the snapshot to the case.

import { card, replace } from "../../lib/careKit";
import { failureText } from "../../lib/customerFacing";
import { identityOf, runIntake, stepsFor, type IntakeMode, type IntakeStep } from "../../lib/deviceIntake";
import { h } from "../../lib/dom";
import { errorText, labelledField } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { statusTag, stepStatus } from "../../lib/status";
import { MODULE, str, list, word, when, muted, btn, select, type CaseWork } from "./shared";

function stepTag(status: string, summary: string): HTMLElement {
  if (status === "pending") return h("span", { class: "sev-tag" }, "Waiting");
  if (status === "running") return h("span", { class: "sev-tag" }, "Running");
  return statusTag(stepStatus(status, summary) ?? "not-checked");
}

/** The user-facing line of a step: a failure's raw error becomes a plain sentence. */
function stepSummary(s: { status: string; summary: string }): string {
  return s.status === "fail" ? failureText(s.summary) : s.summary;
}

export function createIntakeStep(work: CaseWork) {
  const { ipc, frame, caseId, needCase, reread } = work;

  let liveSteps: IntakeStep[] | null = null;
  let liveMode: IntakeMode | null = null;
  let running = false;

  const intakeBody = h("div", { class: "da-stack" });
  const intakeMode = select("da-intake-mode", [["quick", "Quick (five steps)"], ["deep", "Deep (nine steps)"]]);
  const intakeCard = card("Intake",
    muted("Reads this computer step by step: identity, vitals, battery, storage and security posture; a deep intake adds the diagnostics inventory, peripherals, a quick threat check and the startup audit."),
    h("div", { class: "row" }, labelledField("da-intake-mode", "Intake depth", intakeMode), btn("Run intake", () => void intakeFlow(intakeMode.value as IntakeMode), "btn btn-primary")),
    intakeBody);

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
    const steps = list(work.intake?.steps).map((s) => ({ id: str(s.id), label: str(s.label), status: str(s.status), summary: str(s.summary) }));
    if (!work.intake || steps.length === 0) {
      replace(intakeBody, muted("No intake saved for this case yet."));
      return;
    }
    replace(intakeBody, h("p", { class: "small" }, `${word(work.intake.mode)} intake · finished ${when(work.intake.finishedAt)}`), renderSteps(steps));
  }

  /** The intake of step 3; resolves true when the snapshot was saved. */
  async function runCaseIntake(mode: IntakeMode): Promise<boolean> {
    if (!work.current || running) return false;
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
        identity: identityOf(work.current.identity),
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
          if (!work.disposed && caseId() === id) renderIntake();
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
      if (!work.disposed) {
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

  return { card: intakeCard, render: renderIntake, run: runCaseIntake, forget: () => void (liveSteps = null) };
}
