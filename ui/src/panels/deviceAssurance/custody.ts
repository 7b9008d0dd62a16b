// Custody and notes of a case: who received the device, from whom and when,
// and the technician's notes added to its events.

import { card } from "../../lib/careKit";
import { h } from "../../lib/dom";
import { labelledField } from "../../lib/panelKit";
import { btn, input, type CaseWork } from "./shared";

export function createCustodyStep(work: CaseWork) {
  const { ipc, frame, caseId, operator, needCase, change, done } = work;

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

  function renderCustody() {
    const c = work.current!;
    rBy.value = c.receivedBy;
    rFrom.value = c.receivedFrom;
    rAt.value = c.receivedAt;
    rNotes.value = c.custodyNotes;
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

  return { card: custodyCard, render: renderCustody };
}
