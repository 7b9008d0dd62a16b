// The final verification of a case: the state captured when it begins, a
// fresh intake when it completes, and the two compared.

import { card, replace } from "../../lib/careKit";
import { failureText } from "../../lib/customerFacing";
import type { IntakeMode } from "../../lib/deviceIntake";
import { h } from "../../lib/dom";
import { confirmOnly } from "../../lib/guarded";
import { errorText, labelledField } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { MODULE, type Json, str, list, texts, obj, word, muted, btn, select, type CaseWork } from "./shared";

export function createVerificationStep(work: CaseWork, runCaseIntake: (mode: IntakeMode) => Promise<boolean>) {
  const { ipc, frame, caseId, operator, needCase, change, done, reread } = work;

  const verifyBody = h("div", { class: "da-stack" });
  const verifyMode = select("da-verify-mode", [["quick", "Quick (five steps)"], ["deep", "Deep (nine steps)"]]);
  const verifyCard = card("Final verification",
    muted("Begin captures the device's state before; complete runs a fresh intake and compares the two."),
    h("div", { class: "row" },
      btn("Begin final verification", () => void beginVerification()),
      labelledField("da-verify-mode", "Re-measure depth", verifyMode),
      btn("Complete final verification", () => void completeVerification(), "btn btn-primary")),
    verifyBody);

  function sideRow(title: string, side: Json | null): HTMLElement | null {
    if (!side) return null;
    return h("p", { class: "small" }, h("strong", {}, `${title}: `),
      [typeof side.deviceIndex === "number" ? `index ${side.deviceIndex}/100` : "index unavailable", `technical ${word(side.technicalGrade)}`,
        `risk ${word(side.overallRisk)}`, `${str(side.criticalFlagCount) || "0"} critical / ${str(side.highFlagCount) || "0"} high flags`].join(" · "));
  }

  function renderVerification() {
    const fv = obj(work.current?.finalVerification);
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
    const fv = obj(work.current?.finalVerification);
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
    if (!confirmed || work.disposed) return;
    if (!(await runCaseIntake(mode)) || work.disposed) return;
    try {
      const c = await ipc.deviceAssuranceFinalVerificationComplete({ request: { caseId: id, mode, operator: operator() } });
      const out = obj(c.finalVerification) ?? {};
      const summary = `Final verification for ${id}: ${word(out.outcome)}`;
      void logEntry({ module: MODULE, kind: "action", summary, command: "device_assurance_final_verification_complete", result: texts(out.reasons).join("\n") });
      await reread();
      frame.status.show(summary);
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  return { card: verifyCard, render: renderVerification };
}
