import { describe, expect, it } from "vitest";
import { caseReportRecordFrom } from "../src/lib/reportDocument";

import {
  emptyIdentity,
  manufacturerFromModel,
  operatorFor,
  percentValue,
  reportRefusal,
  runIntake,
  type IntakeReads,
  type IntakeStep,
} from "../src/lib/deviceIntake";

const answers: Record<keyof IntakeReads, unknown> = {
  machineIdentity: { model: "Latitude 5440", chip: "Intel Core i5", serial: "SN-77AB", osVersion: "Windows 11 Pro", osBuild: "22631", hostName: "desk-7" },
  vitals: { cpuPercent: 12.4, memUsedGb: 4, memTotalGb: 16, diskUsedGb: 120, diskTotalGb: 512 },
  battery: { present: true, percent: "87%", maxCapacity: "92 %", condition: "Normal" },
  diskOverview: { volumes: [{ name: "C:", smartStatus: "Healthy" }, { name: "D:", smartStatus: "" }] },
  posture: { score: 71.6, verdict: "adequate", checks: [{ id: "firewall", state: "pass" }] },
  diagnosticsInventory: { sections: [{ id: "a" }, { id: "b" }, { id: "c" }] },
  peripheralOverview: { displays: [{ label: "Display", value: "1920x1080" }], usb: [], battery: { present: true, maxCapacity: "80" } },
  threatQuickScan: { hits: [{ path: "/x" }], summary: "1 item found." },
  persistence: [{ risk: "high" }, { risk: "low" }, { risk: "medium" }],
};

function reads(overrides: Partial<Record<keyof IntakeReads, () => Promise<unknown>>> = {}): IntakeReads {
  const out = {} as IntakeReads;
  for (const key of Object.keys(answers) as Array<keyof IntakeReads>) out[key] = overrides[key] ?? (async () => answers[key]);
  return out;
}

const SNAPSHOT_KEYS = [
  "schemaVersion", "caseId", "mode", "startedAt", "finishedAt", "steps", "postureScore", "postureVerdict", "batterySummary",
  "threatSummary", "vitalsSummary", "diskSummary", "identitySummary", "batteryPresent", "batteryPercent", "batteryMaxCapacityPct",
  "diskSmartStatuses", "threatHitCount", "persistenceElevatedCount", "vitalsMemUsedPct", "peripheralSummary",
];

describe("device intake", () => {
  it("runs the five quick steps in order, each pending, running, then ok, and leaves the deep keys empty", async () => {
    const seen: IntakeStep[][] = [];
    const identity = { ...emptyIdentity(), manufacturer: "", model: "typed", serialPublic: "typed" };
    const { snapshot, identity: filled } = await runIntake({ caseId: "VELK-2026-000001", mode: "quick", identity, reads: reads(), onSteps: (s) => seen.push(s) });
    expect(Object.keys(snapshot)).toEqual(SNAPSHOT_KEYS);
    expect(snapshot.schemaVersion).toBe(1);
    expect(snapshot.steps.map((s) => [s.id, s.label, s.status])).toEqual([
      ["identity", "Device identity", "ok"],
      ["vitals", "Vitals", "ok"],
      ["battery", "Battery", "ok"],
      ["storage", "Storage (Rara Zavidi)", "ok"],
      ["security", "Security posture", "ok"],
    ]);
    expect(seen[0]!.every((s) => s.status === "pending")).toBe(true);
    expect(seen[1]!.map((s) => s.status)).toEqual(["running", "pending", "pending", "pending", "pending"]);
    // The posture score is stored as a whole number, the percentages as numbers.
    expect(snapshot).toMatchObject({
      postureScore: 72, postureVerdict: "adequate", batteryPresent: true, batteryPercent: 87, batteryMaxCapacityPct: 92,
      vitalsMemUsedPct: 25, diskSmartStatuses: ["C:: Healthy", "D:: Unavailable"],
      threatHitCount: null, threatSummary: null, persistenceElevatedCount: null, peripheralSummary: null,
    });
    expect(filled).toMatchObject({ manufacturer: "Dell", model: "Latitude 5440", serialPublic: "SN-77AB", hostname: "desk-7", osName: "Windows 11 Pro / 22631", cpu: "Intel Core i5", ramSummary: "16.0 GB RAM" });
    expect(identity.model).toBe("typed");
  });

  it("keeps going past a failing step: a deep intake whose threat scan fails still fills the rest", async () => {
    const { snapshot } = await runIntake({
      caseId: "C1", mode: "deep", identity: emptyIdentity(),
      reads: reads({ threatQuickScan: async () => { throw new Error("Command threat_quick_scan failed: rules unavailable"); } }),
    });
    expect(snapshot.steps.map((s) => s.status)).toEqual(["ok", "ok", "ok", "ok", "ok", "ok", "ok", "fail", "ok"]);
    expect(snapshot.steps[7]).toEqual({ id: "threats", label: "Threat Detection (quick)", status: "fail", summary: "Command threat_quick_scan failed: rules unavailable" });
    expect(snapshot.threatHitCount).toBeNull();
    expect(snapshot.threatSummary).toBeNull();
    expect(snapshot.persistenceElevatedCount).toBe(2);
    expect(snapshot.steps[5]!.summary).toBe("3 sections");
    expect(snapshot.peripheralSummary).toContain("Displays: 1920x1080");
  });

  it("fails a step whose answer it cannot use, and fills nothing from it; the peripherals fill an empty battery", async () => {
    const { snapshot, identity } = await runIntake({
      caseId: "C2", mode: "deep", identity: emptyIdentity(),
      reads: reads({
        machineIdentity: async () => ({ model: "—", serial: "—", chip: "—", osVersion: "—", osBuild: "—", hostName: "—" }),
        battery: async () => { throw new Error("no battery service"); },
        posture: async () => ({ score: 0, verdict: "weak", checks: [{ id: "firewall", state: "unknown" }] }),
        diskOverview: async () => null,
      }),
    });
    expect(snapshot.steps.map((s) => s.status)).toEqual(["ok", "ok", "fail", "fail", "fail", "ok", "ok", "ok", "ok"]);
    // A posture in which no check could run is no reading.
    expect(snapshot.steps.find((s) => s.id === "security")?.summary).toBe("Security posture not measured — no check could run.");
    expect(snapshot.postureScore).toBeNull();
    expect(snapshot.postureVerdict).toBeNull();
    expect(snapshot.diskSmartStatuses).toEqual([]);
    expect(snapshot.batteryPercent).toBeNull();
    expect(snapshot.batteryPresent).toBe(true);
    expect(snapshot.batteryMaxCapacityPct).toBe(80);
    // Dashes are no readings: the identity stays as it was.
    expect(identity).toMatchObject({ manufacturer: "", model: "", serialPublic: "", hostname: "", osName: "", cpu: "" });
  });

  it("reads percentages and makers", () => {
    expect(["87", 87.5, "92 %", "100%", "—", "", "101", -1, null, "87.5%"].map(percentValue)).toEqual([87, 87.5, 92, 100, null, null, null, null, null, 87.5]);
    expect(["MacBookPro18,1", "Surface Laptop 5", "ThinkPad X1", "Acme Book 14", ""].map(manufacturerFromModel)).toEqual(["Apple", "Microsoft", "Lenovo", "Acme", ""]);
  });
});

describe("case workflow rules", () => {
  it("names the operator: the panel's technician, else the case's, else operator", () => {
    expect(operatorFor(" Tess ", "Case tech")).toBe("Tess");
    expect(operatorFor("  ", " Case tech ")).toBe("Case tech");
    expect(operatorFor("", "")).toBe("operator");
    expect(operatorFor("", null)).toBe("operator");
  });

  it("gives a report only with its decision, the certificate only when verified", () => {
    expect(reportRefusal("pre_purchase", {})).toBe("Run Pre-Purchase Check first.");
    expect(reportRefusal("pre_sale", { prePurchase: {} })).toBe("Run Pre-Sale Check first.");
    expect(reportRefusal("pre_purchase", { prePurchase: { outcome: "recommended" } })).toBeNull();
    expect(reportRefusal("certificate", { status: "needs_work", finalVerification: { outcome: "needs_work" } })).not.toBeNull();
    expect(reportRefusal("certificate", { status: "verification_pending", finalVerification: { outcome: null } })).not.toBeNull();
    expect(reportRefusal("certificate", { status: "rejected", finalVerification: { outcome: "verified" } })).toBeNull();
    expect(reportRefusal("certificate", { status: "verified", finalVerification: null })).toBeNull();
  });

  it("reports a case with the index and dimensions of its assessment, its decisions and its intake", () => {
    const c = {
      caseId: "VELK-2026-000007", status: "assessment_complete", technician: "Tess", velkDeviceIndex: 62,
      identity: { manufacturer: "Acme", model: "Book 14", serialPublic: "SN1" },
      assessment: {
        algorithmVersion: "1.0.0", technicalGrade: "fair", cosmeticGrade: "good", cosmeticNotes: "Scuff",
        index: { overall: 62, overallRisk: "high", dimensions: [
          { categoryId: "storage", label: "Storage health", score: null, available: false, unavailableReason: "No SMART data.", statusLabel: "Unavailable" },
          { categoryId: "security", label: "Security posture", score: 40, available: true, statusLabel: "Weak" },
        ] },
        redFlags: [{ id: "rf-1", severity: "high", evidenceSummary: "Security posture score 0", recommendedAction: "Resolve findings." }],
      },
      prePurchase: { outcome: "recommended_with_conditions", algorithmVersion: "1.0.0", reasons: [{ code: "R1", summary: "High flag." }] },
    };
    const r = caseReportRecordFrom(c, { mode: "quick", steps: [{ id: "battery", label: "Battery", status: "ok", summary: "No battery reported" }], batterySummary: "No battery reported" });
    expect(r.assessment).toEqual({
      indexOverall: 62, band: "High risk", algorithmVersion: "1.0.0",
      dimensions: [
        { id: "storage", label: "Storage health", score: null, note: "No SMART data." },
        { id: "security", label: "Security posture", score: 40, note: "Weak" },
      ],
    });
    expect(r.grades).toEqual({ technical: "fair", cosmetic: "good", cosmeticNotes: "Scuff" });
    expect(r.redFlags?.[0]).toMatchObject({ severity: "high", title: "Security posture score 0", detail: "Resolve findings." });
    expect(r.decisions?.prePurchase).toMatchObject({ outcome: "recommended_with_conditions", algorithmVersion: "1.0.0", reasons: [{ summary: "High flag." }] });
    expect(r.intake?.steps).toHaveLength(1);
    expect(r.batterySummary).toBe("No battery reported");
  });
});
