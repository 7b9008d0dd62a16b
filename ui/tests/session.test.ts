import { beforeEach, describe, expect, it, vi } from "vitest";
import { createVisitSession } from "../src/lib/session";
import { setLogAppender, type LogEntryInput } from "../src/lib/sessionLog";

const flush = () => new Promise((r) => setTimeout(r, 0));

let logged: LogEntryInput[];
beforeEach(() => {
  logged = [];
  setLogAppender(async (e) => {
    logged.push(e);
  });
});

describe("visit session", () => {
  it("keeps the first posture as before and later reads as after", () => {
    const s = createVisitSession();
    s.recordPosture({ score: 40, verdict: "weak" });
    expect([s.state.postureBefore?.score, s.state.postureAfter]).toEqual([40, null]);
    s.recordPosture({ score: 55, verdict: "adequate" });
    s.recordPosture({ score: 60, verdict: "adequate" });
    expect([s.state.postureBefore?.score, s.state.postureAfter?.score, s.currentPosture()?.score]).toEqual([40, 60, 60]);

    const scan = createVisitSession();
    scan.recordScanPosture({ score: 70, verdict: "adequate" });
    expect([scan.state.postureBefore?.score, scan.state.postureAfter?.score]).toEqual([70, 70]);
  });

  it("stamps findings and logs each one", async () => {
    const s = createVisitSession({ uuid: () => "id-1", now: () => new Date("2026-01-02T03:04:05.000Z") });
    s.addFinding({ module: "Full System Scan", severity: "critical", title: "Disk almost full", detail: "2 GB free", action: "Free space" });
    await flush();
    expect(s.state.findings[0]).toMatchObject({ id: "id-1", at: "2026-01-02T03:04:05.000Z", title: "Disk almost full" });
    expect(logged).toEqual([{ module: "Full System Scan", kind: "finding", summary: "Disk almost full", command: null, result: "2 GB free", undoHint: null }]);
  });

  it("adds and persists a security finding once, ignoring persist failure", async () => {
    const persist = vi.fn().mockRejectedValue(new Error("store down"));
    const s = createVisitSession({ persistSecurityFinding: persist });
    expect(s.addSecurityFinding({ id: "f1", title: "a" })).toBe(true);
    expect(s.addSecurityFinding({ id: "f1", title: "changed" })).toBe(false);
    await flush();
    expect(persist).toHaveBeenCalledTimes(1);
    expect(s.state.securityFindings).toEqual([{ id: "f1", title: "a" }]);

    s.loadSecurityFindings([{ id: "f1", title: "stored" }, { id: "f2", title: "b" }, { id: "f2", title: "dup" }]);
    expect(s.state.securityFindings).toEqual([{ id: "f1", title: "a" }, { id: "f2", title: "b" }]);
    expect(persist).toHaveBeenCalledTimes(1);
  });

  it("adds only the vantrel engine's findings of a remediation report", () => {
    const s = createVisitSession();
    s.addRemediationReport({ findings: [{ id: "v1", provenance: { engine: "vantrel" } }, { id: "o1", provenance: { engine: "other" } }, { id: "n1" }] });
    expect(s.state.vantrelRemediationReports).toHaveLength(1);
    expect(s.state.securityFindings.map((f) => f.id)).toEqual(["v1"]);
  });

  it.each([
    [{}, true],
    [{ falseParityClaimed: true }, false],
    [{ destroyEnabled: true }, false],
    [{ stopPidEnabled: true }, false],
    [{ autonomousRemediation: true }, false],
    [{ windowsCorePathProven: true, macosCorePathProven: false }, true],
    [{ windowsCorePathProven: true, macosCorePathProven: true }, false],
  ])("parity report %j stored: %s", (report, kept) => {
    const s = createVisitSession();
    expect(s.addParityReport(report)).toBe(kept);
    expect(s.state.vantrelPlatformParityReports).toHaveLength(kept ? 1 : 0);
  });

  it("adds reclaimed bytes only for ok results that moved bytes", () => {
    const s = createVisitSession();
    s.recordQuarantineResult("cleanup", "Storage & Cleanup", { ok: false, bytesMoved: 500, batchId: "b0" });
    s.recordQuarantineResult("cleanup", "Storage & Cleanup", { ok: true, bytesMoved: 0, batchId: "b0" });
    expect(s.state.optimizationDelta?.bytesReclaimed ?? 0).toBe(0);

    s.recordQuarantineResult("cleanup", "Storage & Cleanup", { ok: true, bytesMoved: 1000, batchId: "b1" });
    s.recordQuarantineResult("cleanup", "Storage & Cleanup", { ok: true, bytesMoved: 24, batchId: "b1" });
    s.recordQuarantineResult("privacy", "Privacy Auditor", { ok: true, bytesMoved: 6, batchId: "b2" });
    const d = s.state.optimizationDelta!;
    expect(d.bytesReclaimed).toBe(1030);
    expect(d.categories).toEqual([
      { id: "cleanup", label: "Storage & Cleanup", bytes: 1024, itemCount: 2 },
      { id: "privacy", label: "Privacy Auditor", bytes: 6, itemCount: 1 },
    ]);
    expect(d.quarantineBatchIds).toEqual(["b1", "b2"]);
  });

  it("records a maintenance action once and every privacy action", () => {
    const s = createVisitSession();
    s.recordMaintenanceAction("disk_check");
    s.recordMaintenanceAction("disk_check");
    s.recordPrivacyAction("Telemetry set to basic");
    s.recordPrivacyAction("Telemetry set to basic");
    expect(s.state.optimizationDelta?.maintenanceRun).toEqual(["disk_check"]);
    expect(s.state.optimizationDelta?.privacyActions).toHaveLength(2);
  });
});
