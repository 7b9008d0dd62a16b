import { describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(), listen: vi.fn(() => () => undefined) }));

import { COMMANDS } from "../src/lib/commands";
import { consentArgs, createIpc, securityFindingToSessionSeverity, wrapperName } from "../src/lib/ipc";

function recorder(answer: unknown = null) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const client = createIpc(async (command, args) => {
    calls.push([command, args]);
    return typeof answer === "function" ? (answer as (c: string) => unknown)(command) : answer;
  });
  return { calls, client: client as typeof client & Record<string, (a?: object) => Promise<unknown>> };
}

describe("wrapper names", () => {
  it.each([
    ["threat_quick_scan", "threatQuickScan"],
    ["vitals_read", "vitals"],
    ["battery_report", "battery"],
    ["network_status", "network"],
    ["thermal_read", "thermal"],
    ["security_posture", "posture"],
    ["security_persistence_audit", "persistence"],
    ["security_startup_applications", "startupApplications"],
    ["security_config_profiles", "profiles"],
    ["session_log_read", "logRead"],
    ["session_log_clear", "logClear"],
    ["session_log_append", "logAppend"],
    ["service_watch_start", "avServiceWatchStart"],
    ["service_watch_status", "avServiceWatchStatus"],
    ["service_watch_stop", "avServiceWatchStop"],
    ["macos_es_extension_status", "avMacosEsExtensionStatus"],
    ["av_remediate_detections", "avRemediateDetections"],
    ["m365_clear", "m365Clear"],
    ["disk_purge_local_tm_snapshots", "diskPurgeLocalTmSnapshots"],
  ])("%s is %s", (command, name) => {
    expect(wrapperName(command)).toBe(name);
  });

  it("gives every command its own wrapper name", () => {
    const names = COMMANDS.map(wrapperName);
    expect(new Set(names).size).toBe(COMMANDS.length);
  });

  it("reaches the commands through their wrappers", async () => {
    const { calls, client } = recorder();
    await client.posture!();
    await client.avServiceWatchStatus!();
    await client.machineIdentity!();
    expect(calls.map((c) => c[0])).toEqual(["security_posture", "service_watch_status", "machine_identity"]);
  });
});

describe("arguments", () => {
  it("sends left-out optional arguments as null and keeps given ones", async () => {
    const { calls, client } = recorder();
    await client.logAppend!({ module: "system", kind: "read", summary: "s" });
    await client.logAppend!({ module: "m", kind: "action", summary: "t", command: "c", result: "r", undoHint: "u" });
    await client.avServiceWatchStart!();
    await client.helperRun!({ action: "harden" });
    await client.threatRestore!({ quarantineId: "q" });
    await client.maintenanceRunDue!({ trigger: "launch" });
    expect(calls.map((c) => c[1])).toEqual([
      { module: "system", kind: "read", summary: "s", command: null, result: null, undoHint: null },
      { module: "m", kind: "action", summary: "t", command: "c", result: "r", undoHint: "u" },
      { intervalMs: null },
      { action: "harden", arg: null },
      { quarantineId: "q", restoreConfirmation: null, quarantinedName: null },
      { trigger: "launch", forceAll: false },
    ]);
  });

  it.each([
    [undefined, { consent: false, confirmationToken: null }],
    [{ consent: true, confirmationToken: "tok" }, { consent: true, confirmationToken: "tok" }],
    [{ consent: "true", confirmationToken: "tok" }, { consent: false, confirmationToken: "tok" }],
    [{ consent: 1 }, { consent: false, confirmationToken: null }],
    [{ consent: true, confirmationToken: null }, { consent: true, confirmationToken: null }],
  ])("consent record %j merges as %j", (record, expected) => {
    expect(consentArgs(record as never)).toEqual(expected);
  });

  it("merges consent keys into the consent wrappers' other keys", async () => {
    const { calls, client } = recorder();
    await client.softwareDeleteApp({ path: "/Apps/X" }, { consent: true, confirmationToken: "t1" });
    await client.cleanupIrreversibleRun({ actionId: "a" });
    expect(calls).toEqual([
      ["software_delete_app", { path: "/Apps/X", consent: true, confirmationToken: "t1" }],
      ["cleanup_irreversible_run", { actionId: "a", consent: false, confirmationToken: "" }],
    ]);
  });

  it("composes the request-shaped and fixed-key commands", async () => {
    const { calls, client } = recorder();
    await client.fieldCareRun();
    await client.fieldCareRun({ consent: true, confirmationToken: "fc" });
    await client.browserDataPurge({ browser: "edge", confirmed: true });
    await client.browserDataPurge({ browser: "edge", confirmed: true }, { consent: true, confirmationToken: "bp" });
    await client.m365Clear({ confirmed: false }, { consent: true, confirmationToken: "m" });
    await client.devCleanerClear({ ids: ["npm"] });
    await client.healthTrendsCapture({ freeDiskGb: 12.5, note: "n" });
    await client.sessionHandoverExport({ siteRef: "S1", clientName: "C" });
    expect(calls).toEqual([
      ["field_care_run", { purgeCaches: false, consent: false, confirmationToken: null }],
      ["field_care_run", { purgeCaches: true, consent: true, confirmationToken: "fc" }],
      ["browser_data_purge", { request: { browser: "edge", confirmed: false, confirmationToken: null } }],
      ["browser_data_purge", { request: { browser: "edge", confirmed: true, confirmationToken: "bp" } }],
      ["m365_clear", { request: { confirmed: false, confirmationToken: "m" } }],
      ["dev_cleaner_clear", { request: { ids: ["npm"], confirmationToken: null } }],
      ["health_trends_capture", {
        freeDiskGb: 12.5, diskUsedPct: null, memUsedGb: null, memTotalGb: null, swapUsedGb: null,
        postureScore: null, ostelIndexScore: null, ssdWearPct: null, note: "n",
      }],
      ["session_handover_export", { siteRef: "S1", clientName: "C", findingsJson: null, logExcerptJson: null, note: null }],
    ]);
  });

  it("confirmDelete binds a token to its subject", async () => {
    const { calls, client } = recorder("token-abc");
    await expect(client.confirmDelete("purge-batch:b1")).resolves.toEqual({ consent: true, confirmationToken: "token-abc" });
    expect(calls).toEqual([["issue_purge_confirmation", { subject: "purge-batch:b1" }]]);
    const empty = recorder("");
    await expect(empty.client.confirmDelete("tm-thin")).rejects.toThrow();
  });

  it("rejects when the command fails", async () => {
    const client = createIpc(async (command) => {
      throw new Error(`Command ${command} not found`);
    });
    await expect(client.fieldCareRun()).rejects.toThrow("Command field_care_run not found");
  });
});

it.each([
  ["info", "info"], ["low", "info"], ["medium", "warn"], ["high", "critical"], ["critical", "critical"], ["odd", "odd"],
])("finding severity %s maps to %s", (severity, expected) => {
  expect(securityFindingToSessionSeverity(severity)).toBe(expected);
});
