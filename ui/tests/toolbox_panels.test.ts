import { describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(async () => ({})), listen: vi.fn(() => () => undefined) }));

import { parseHours, report, stateWord } from "../src/panels/BackupAssurance";
import { evidenceRows } from "../src/panels/PeripheralVerifier";
import { deletes, listing } from "../src/panels/RunbookLibrary";

describe("backup state wording", () => {
  it("reads only a configured-nothing state as no backup; anything unknown could not be verified", () => {
    const cases: Array<[string, string]> = [
      ["verifiedCurrent", "Verified and current"],
      ["verifiedStale", "Backup found, but older than the threshold"],
      ["notConfigured", "No backup configured"],
      ["notApplicable", "Not applicable on this computer"],
      ["couldNotVerify", "Could not verify"],
      ["", "Could not verify"],
      ["noBackup", "Could not verify"],
    ];
    for (const [state, word] of cases) expect(stateWord(state).word, state).toBe(word);
  });

  it("keeps the threshold unknown when the scan leaves it out, and a non-finite age as not known", () => {
    const r = report({ state: "verifiedStale", latestBackupAgeHours: "12", ageThresholdHours: null });
    expect(r.ageThresholdHours).toBeNull();
    expect(r.latestBackupAgeHours).toBeNull();
    expect(report({ ageThresholdHours: 72 }).ageThresholdHours).toBe(72);
  });

  it("takes a threshold only as whole hours from 1 to a year", () => {
    const cases: Array<[string, number | null]> = [
      ["48", 48], [" 72 ", 72], ["1", 1], ["8760", 8760],
      ["0", null], ["8761", null], ["1.5", null], ["-1", null], ["", null], ["4e1", null], ["48h", null],
    ];
    for (const [text, hours] of cases) expect(parseHours(text), text).toBe(hours);
  });
});

describe("runbook library", () => {
  const step = (action: string) => ({ id: "s", label: "Step", action, gated: false, instruction: "" });
  it("asks for a delete token only for a runbook with a step of the deleting catalogue, compared exactly", () => {
    const runbook = (...actions: string[]) => listing({ runbooks: [{ id: "rb", steps: actions.map(step) }] }).runbooks[0]!;
    expect(deletes(runbook("noop:manual", "m365:clear_teams_caches"))).toBe(true);
    expect(deletes(runbook("browser:purge_cache_session_defaults"))).toBe(true);
    expect(deletes(runbook("m365:clear_outlook_roam"))).toBe(true);
    expect(deletes(runbook("noop:manual", "core_runbook:reset_printing"))).toBe(false);
    expect(deletes(runbook("M365:CLEAR_TEAMS_CACHES"))).toBe(false);
    expect(deletes(runbook())).toBe(false);
  });
});

describe("peripheral evidence", () => {
  it("shows an unknown result word as not tested and drops rows without an id", () => {
    const rows = evidenceRows({ evidence: [{ testId: "camera_preview", label: "Camera preview", result: "pass" }, { testId: "x", result: "maybe" }, { label: "no id" }] });
    expect(rows.map((r) => [r.testId, r.result])).toEqual([["camera_preview", "pass"], ["x", "notTested"]]);
  });
});
