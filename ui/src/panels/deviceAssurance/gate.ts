// The data preservation gate of a case: the backup evidence that unlocks
// destructive work, or an override acknowledged with its reason.

import { card, replace, tile } from "../../lib/careKit";
import { plainDetail } from "../../lib/customerFacing";
import { h } from "../../lib/dom";
import { labelledField } from "../../lib/panelKit";
import { str, texts, obj, word, muted, btn, input, type CaseWork } from "./shared";

const RECOVERY_UNAVAILABLE = "Data & Backup overview unavailable — gate uses M18 evidence only.";

export function createGateStep(work: CaseWork) {
  const { ipc, frame, caseId, operator, needCase, change, done } = work;

  const gateBody = h("div", { class: "da-stack" });
  const ack = h("input", { type: "checkbox", id: "da-override-ack" });
  const overrideReason = input("da-override-reason", "Why destructive work may go ahead without a verified backup");
  const gateCard = card("Data preservation gate", gateBody,
    h("div", { class: "row" }, btn("Apply preservation gate", () => void applyGate())),
    h("label", { class: "check", for: "da-override-ack" }, ack, "I acknowledge that destructive work goes ahead without a verified backup"),
    labelledField("da-override-reason", "Override reason", overrideReason),
    h("div", { class: "row" }, btn("Record override", () => void recordOverride(), "btn btn-danger")));

  function renderGate() {
    const g = obj(work.current?.preservation);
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

  async function applyGate() {
    if (!needCase()) return;
    await change({
      title: "Apply the preservation gate",
      description: "Reads the backup evidence of this computer and the Data & Backup overview, and records whether destructive work is unlocked.",
      confirmLabel: "Apply gate",
      run: async () => {
        const scan = await ipc.backupAssuranceScan();
        let recoverySummary: string;
        try {
          const r = await ipc.recoveryOverview();
          recoverySummary = [
            typeof r.tmEnabled === "boolean" ? `Backups ${r.tmEnabled ? "on" : "off"}` : "",
            r.tmDestinations, r.tmLatest,
          ].filter((s) => s.trim() !== "").join(" · ");
        } catch {
          recoverySummary = RECOVERY_UNAVAILABLE;
        }
        const threshold = typeof scan.ageThresholdHours === "number" ? Math.max(0, Math.round(scan.ageThresholdHours)) : 48;
        const evidence = {
          backupState: scan.state,
          summary: scan.summary,
          destinations: scan.destinations,
          latestBackup: scan.latestBackup,
          latestBackupAgeHours: typeof scan.latestBackupAgeHours === "number" ? scan.latestBackupAgeHours : null,
          ageThresholdHours: threshold,
          honestyNote: scan.couldNotVerifyIsNotNoBackup,
          scannedAt: scan.scannedAt,
        };
        const c = await ipc.deviceAssuranceApplyPreservationGate({ request: { caseId: caseId(), evidence, recoverySummary } });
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

  return { card: gateCard, render: renderGate };
}
