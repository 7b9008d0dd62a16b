import { describe, expect, it } from "vitest";
import { checkStatus, stepStatus, unreadSteps } from "../src/lib/status";
import { clientText, developerMarkers } from "../src/lib/clientText";
import { PLAIN_MISSING_TOOL, PLAIN_NOT_HERE } from "../src/lib/customerFacing";
import { postureText, visitScore } from "../src/lib/fieldcare";

describe("the shared status vocabulary", () => {
  it.each([
    ["pass", "passed"], ["warn", "attention"], ["fail", "failed"], ["unknown", "not-checked"], ["", "not-checked"],
    ["notApplicable", "not-available"], ["unavailable", "not-available"],
  ])("a check in state %j is %j", (state, kind) => expect(checkStatus(state)).toBe(kind));

  it.each([
    ["ok", "Score 81 · adequate", "passed"],
    ["ok", "Posture not measured (no check could run)", "not-checked"],
    ["ok", "0 · unknown", "not-checked"],
    ["ok", "Unavailable: persistence enumeration failed (run_keys: denied). No entries invented.", "not-checked"],
    // The scan ran; a part of it could not: neither passed nor not checked.
    ["ok", "VELK did not find harmful software in this check. On-demand protection could not be found, so that check was skipped. Checked 12 files.", "attention"],
    ["ok", "VELK did not find harmful software in this check. On-demand protection did not finish in time. Checked 12 files.", "attention"],
    ["ok", "This check is incomplete. Checked 600 files.", "attention"],
    ["ok", "VELK did not find harmful software in this check. On-demand protection finished with nothing further to show. Checked 12 files.", "passed"],
    ["fail", "anything", "failed"],
    ["skip", "Skipped — enable purge", "not-checked"],
    ["run", "Scoring…", null],
    ["", "", null],
  ])("a step %j with %j is %j", (status, summary, kind) => expect(stepStatus(status, summary)).toBe(kind));

  it("words a step that read only part of what it reads as partly checked, in the attention colour", async () => {
    const { stepClass, stepWord } = await import("../src/lib/status");
    const summary = "VELK did not find harmful software in this check. On-demand protection could not be found, so that check was skipped.";
    expect(stepWord("ok", summary, false)).toBe("partly checked");
    expect(stepClass("ok", summary)).toBe("step step-ok status-attention");
    expect(stepWord("ok", "Unavailable: no reading.", false)).toBe("not checked");
  });

  it("counts failed, unread and partly read steps but not one skipped by choice", () => {
    expect(unreadSteps([
      { status: "ok", summary: "VELK did not find harmful software in this check. On-demand protection could not be found, so that check was skipped." },
      { status: "ok", summary: "3 large items mapped" },
      { status: "ok", summary: "Posture not measured (no check could run)" },
      { status: "fail", summary: "x" },
      { status: "skip", summary: "Skipped" },
    ])).toBe(3);
  });

  it("shows an index nothing fed and an unmeasured posture as not measured", () => {
    expect(visitScore({ ostelIndex: { score: 0, verdict: "critical", usedWeight: 0, maxWeight: 100 } })).toBeUndefined();
    expect(visitScore({ ostelIndex: { score: 91, verdict: "strong", usedWeight: 40, maxWeight: 100 } })).toBe(91);
    expect(postureText({ postureScore: 0, postureVerdict: "unknown" })).toBe("not measured");
    expect(postureText({ postureScore: 64, postureVerdict: "weak" })).toBe("64/100");
  });
});

describe("client text", () => {
  it.each([
    ["TODO (Windows session) read the store", PLAIN_NOT_HERE],
    ["not implemented yet … Phase 2.5", PLAIN_NOT_HERE],
    ["Doctrine (Part Three B3) — NotApplicable", PLAIN_NOT_HERE],
    ["failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory (os error 2)", PLAIN_MISSING_TOOL],
  ])("%j becomes one plain sentence", (raw, plain) => {
    expect(clientText(raw)).toBe(plain);
    expect(developerMarkers(clientText(raw))).toEqual([]);
  });

  it("keeps the plain sentences of a text and drops a remark that concerns only its makers", () => {
    expect(clientText("Sizes are estimates until a reclaim. See docs/WINDOWS-UNAVAILABLE-INVENTORY.md.")).toBe("Sizes are estimates until a reclaim.");
    expect(clientText("Value Ledger is live — entries derive only from classified Comparisons and completed interventions.")).toBe("");
  });

  it.each([
    // A detail without a reason gives way to the note that has one: one line.
    ["Unavailable.", "Could not read AdvertisingInfo — failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory (os error 2)", [PLAIN_MISSING_TOOL, ""]],
    ["ConsentStore read unavailable.", "Unavailable — failed to execute C:\\x\\powershell.exe: No such file or directory (os error 2)", [PLAIN_MISSING_TOOL, ""]],
    // Both say the same: said once.
    ["Unavailable: access denied", "Access is denied.", ["This check needs more permission than VELK has right now, so it was skipped.", ""]],
    // A detail with its own words keeps its note beside it.
    ["Advertising ID is off.", "Set by policy.", ["Advertising ID is off.", "Set by policy."]],
    ["Unavailable.", "", ["This check could not be completed on this computer right now.", ""]],
  ])("a check's detail %j with the note %j reads %j", async (detail, note, lines) => {
    const { detailAndNote } = await import("../src/lib/customerFacing");
    expect(detailAndNote(detail, note)).toEqual(lines);
  });

  it("leaves a plain text as it is and names each kind of marker", () => {
    expect(clientText("Firewall is on for all networks.")).toBe("Firewall is on for all networks.");
    expect(developerMarkers("See docs/checks.md")).toEqual(["source path"]);
    expect(developerMarkers("m30.scheduled_maintenance.checks_run")).toEqual(["internal id"]);
    expect(developerMarkers("session fieldcare-1766138400000")).toEqual(["session id"]);
    expect(developerMarkers("Disk 1.5 GB free · v3.1.0 · example.com")).toEqual([]);
  });
});

describe("the running system's name", () => {
  it("names the system a Windows text is shown on", async () => {
    const { onThisSystem, setSystemName } = await import("../src/lib/systemName");
    const { failureText } = await import("../src/lib/customerFacing");
    expect(onThisSystem("Backups are not checked on Windows.")).toBe("Backups are not checked on Windows.");
    setSystemName("Linux");
    expect(failureText("Backups are not checked on Windows.")).toBe("Backups are not checked on Linux.");
    setSystemName("Windows");
    expect(failureText("Backups are not checked on Windows.")).toBe("Backups are not checked on Windows.");
  });
});
