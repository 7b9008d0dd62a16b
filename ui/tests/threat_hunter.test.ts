import { describe, expect, it } from "vitest";

import { readsLikeInternals, plainStatement } from "../src/lib/panelKit";
import { quarantineDisplayName, restoreQuestion } from "../src/lib/quarantineCopy";
import {
  EXTENSIVE_ACK, hitDisplayName, isRemediableEngine, mergeFindings, remediationBlock, remediationCountText, scanModeSentence,
  scheduleArgs, type Hit,
} from "../src/lib/threatHunter";

const hit = (path: string, severity: string, rule = "R", engine = "yara"): Hit => ({ path, severity, rule, engine });

describe("findings list", () => {
  it("keeps the first of each path, rule and engine, and sorts by severity then path", () => {
    const scan = [hit("/b", "low"), hit("/a", "medium"), hit("/z", "odd")];
    const pending = [hit("/b", "high"), hit("/c", "high")];
    const realtime = [hit("/a", "medium"), hit("/a", "medium", "Other"), hit("/d", "high", "R", "ServiceCore")];
    const merged = mergeFindings(scan, pending, realtime);
    expect(merged.map((f) => [f.hit.path, f.hit.rule, f.source])).toEqual([
      ["/c", "R", "pending"],
      ["/d", "R", "realtime"],
      ["/a", "R", "scan"],
      ["/a", "Other", "realtime"],
      ["/b", "R", "scan"],
      ["/z", "R", "scan"],
    ]);
  });

  it("ranks critical with high, ahead of low", () => {
    const merged = mergeFindings([hit("/b", "low"), hit("/c", "critical"), hit("/a", "high")], [], []);
    expect(merged.map((f) => f.hit.path)).toEqual(["/a", "/c", "/b"]);
  });

  it("sorts thousands of findings without losing any", () => {
    const many = Array.from({ length: 5000 }, (_, i) => hit(`/f/${String(i).padStart(5, "0")}`, ["high", "low", "medium"][i % 3]!));
    const merged = mergeFindings(many, many, []);
    expect(merged).toHaveLength(5000);
    expect(merged[0]!.hit.severity).toBe("high");
    expect(merged[4999]!.hit.severity).toBe("low");
  });

  it.each([
    ["/home/u/Downloads/tool.sh", "tool.sh"],
    ["C:\\Users\\u\\Downloads\\setup.exe", "setup.exe"],
    ["/", "/"],
    ["C:\\", "C:\\"],
    ["/home/u/a.zip!docs/readme.js", "readme.js"],
    ["/home/u/a.zip!", "a.zip!"],
    ["/srv/dir/", "dir"],
  ])("names the hit at %s %s", (path, name) => {
    expect(hitDisplayName({ path })).toBe(name);
  });

  it("falls back to the family for a hit without any path", () => {
    expect(hitDisplayName({ path: "", family: "EICAR-Test-File" })).toBe("EICAR-Test-File");
  });

  it("remediates rule-engine and service-core hits only", () => {
    expect(["yara", "YARA", "ServiceCore", "defender", "browser", ""].map(isRemediableEngine)).toEqual([true, true, true, false, false, false]);
    expect(remediationCountText(1)).toBe("1 detection moved into secure quarantine.");
    expect(remediationCountText(3)).toBe("3 detections moved into secure quarantine.");
  });
});

describe("quarantine wording", () => {
  it.each([
    [{ originalPath: "/home/u/Downloads/x.sh", quarantinedName: "17_x.sh.held" }, "x.sh"],
    [{ originalPath: "", quarantinedName: "1700000000_42_report.pdf.held" }, "report.pdf"],
    [{ originalPath: "/", quarantinedName: "12_root.held" }, "root"],
    [{ originalPath: "", quarantinedName: "123_" }, "123_"],
  ])("names %o %s", (item, name) => {
    expect(quarantineDisplayName(item)).toBe(name);
  });

  it("reads the restore answer that asks again", () => {
    expect(restoreQuestion("Restored 1 item.")).toBeNull();
    expect(restoreQuestion("note\nRESTORE_STILL_MATCHES")).toBeNull();
    expect(restoreQuestion("RESTORE_STILL_MATCHES\nitem: a.sh\nunchecked: b.zip\nitem: c")).toEqual({ stillMatching: ["a.sh", "c"], unchecked: ["b.zip"] });
  });
});

describe("scan modes", () => {
  it("acknowledges a schedule only when a start is on", () => {
    expect(scheduleArgs({ nightlyEnabled: false, hour: 2, minute: 0, whenIdle: false })).toMatchObject({ confirmed: false, acknowledgement: "" });
    expect(scheduleArgs({ nightlyEnabled: false, hour: 2, minute: 0, whenIdle: true })).toMatchObject({ confirmed: true, acknowledgement: EXTENSIVE_ACK });
    expect(scheduleArgs({ nightlyEnabled: true, hour: 2, minute: 0, whenIdle: false }).acknowledgement).toBe("TNRJSTZEW_MBUEVCVO_RKFDQFB");
  });

  it("has a plain sentence for every known code and passes others through", () => {
    const codes = ["idle", "confirm_required", "already_running", "quick_running", "quick_finished", "deep_running", "deep_finished",
      "extensive_running", "extensive_backed_off", "extensive_throttled_idle_unknown", "extensive_on_battery", "no_drives",
      "findings_limit", "extensive_finished", "stopped", "schedule_saved", "schedule_needs_confirm", "rules_unavailable", "failed"];
    for (const code of codes) {
      const sentence = scanModeSentence(code);
      expect(sentence).not.toBe(code);
      expect(readsLikeInternals(sentence)).toBe(false);
      expect(sentence).toMatch(/\.$/);
    }
    expect(scanModeSentence("new_code")).toBe("new_code");
  });

  it("replaces statements that name internal mechanisms", () => {
    expect(plainStatement("YARA rules compiled", "plain")).toBe("plain");
    expect(plainStatement("  ", "plain")).toBe("plain");
    expect(plainStatement("Access DENIED by kernel", "plain")).toBe("plain");
    expect(plainStatement("Checking your files.", "plain")).toBe("Checking your files.");
  });
});

describe("remediation eligibility", () => {
  it("says why an object cannot be remediated", () => {
    expect(remediationBlock({ objectKey: "k", remediationEligible: true, presentSignalCount: 2, evidenceCompleteness: "complete" })).toBeNull();
    expect(remediationBlock({ objectKey: "k", remediationEligible: false, presentSignalCount: 1, evidenceCompleteness: "partial", usedWeight: 40, maxWeight: 100 }))
      .toBe("Checks incomplete: 40 of 100 evidence weight was available.");
    expect(remediationBlock({ objectKey: "k", remediationEligible: true, presentSignalCount: 0, evidenceCompleteness: "complete" })).toMatch(/^Nothing present/);
    expect(remediationBlock({ objectKey: "k", remediationEligible: false, presentSignalCount: 1, evidenceCompleteness: "complete", unavailableReason: "signed by vendor" }))
      .toBe("signed by vendor");
  });
});
