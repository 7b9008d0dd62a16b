// The refurbishment checklist of a case: started once, then each stage saved
// with its status, notes and, when skipped, the reason.

import { card, replace } from "../../lib/careKit";
import { h } from "../../lib/dom";
import { type Json, str, list, obj, STAGE_STATUSES, word, when, muted, btn, select, type CaseWork } from "./shared";

export function createRefurbishmentStep(work: CaseWork, askForCase: () => void) {
  const { ipc, frame, caseId, operator, needCase, change, done } = work;

  const refurbBody = h("div", { class: "da-stack" });
  const refurbCard = card("Refurbishment", refurbBody);

  function renderRefurbishment() {
    const r = obj(work.current?.refurbishment);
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

  async function startRefurbishment() {
    if (!work.current) {
      askForCase();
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

  return { card: refurbCard, render: renderRefurbishment, start: startRefurbishment };
}
