import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;
const handlers = new Map<string, Handler>();
const calls: Array<[string, Record<string, unknown>]> = [];
const listeners = new Map<string, Set<(payload: unknown) => void>>();

vi.mock("../src/client", () => ({
  invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const handler = handlers.get(command);
    if (!handler) throw new Error(`Command ${command} not found`);
    return handler(args);
  }),
  listen: vi.fn((event: string, listener: (payload: unknown) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(listener);
    return () => listeners.get(event)!.delete(listener);
  }),
}));

import { createPageContext } from "../src/shell/app";
import { forgetHostPlatform } from "../src/lib/hostPlatform";
import { customerFacing, failureText, PLAIN_NETWORK, PLAIN_OTHER, PLAIN_RIGHTS, PLAIN_TIMEOUT } from "../src/lib/customerFacing";
import type { Level } from "../src/lib/modules";
import { MODULES } from "../src/lib/modules";
import type { Panel, PanelFactory } from "../src/panels/types";
import createFileClutter from "../src/panels/FileClutter";
import createLiveMonitor, { SAMPLE_MS } from "../src/panels/LiveMonitor";
import createPerformance, { REFRESH_MS, validPid } from "../src/panels/Performance";
import createSmartScan, { PROGRESS_EVENT } from "../src/panels/SmartScan";
import createStorageCleanup from "../src/panels/StorageCleanup";
import createBrowserDataManager from "../src/panels/BrowserDataManager";
import { cloudRequest } from "../src/panels/CloudStorage";
import { freeSpaceWarning, groupRows } from "../src/panels/SpaceMap";

const { ipc, visit } = createPageContext();

const flush = async (rounds = 8) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};
const called = (command: string) => calls.filter((c) => c[0] === command);
const logged = () => called("session_log_append").map((c) => c[1]);

let panel: Panel | null = null;
function mount(factory: PanelFactory, id: string, level: Level = "pro"): HTMLElement {
  const module = MODULES.find((m) => m.id === id)!;
  panel = factory({ module, level, windows: false, ipc, visit });
  document.body.append(panel.el);
  return panel.el;
}

function button(name: string, root: ParentNode = document): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name);
  if (!found) throw new Error(`no button ${name}`);
  return found as HTMLButtonElement;
}
const box = (name: string) => document.querySelector<HTMLInputElement>(`input[aria-label="Select ${name}"]`)!;
const dialog = () => document.querySelector(".modal");

beforeEach(() => {
    forgetHostPlatform();
  handlers.clear();
  calls.length = 0;
  listeners.clear();
  document.body.innerHTML = "";
  handlers.set("session_log_append", () => null);
  visit.state.optimizationDelta = null;
});
afterEach(() => {
  panel?.dispose?.();
  panel = null;
  vi.useRealTimers();
});

describe("plain wording for failed checks", () => {
  it.each([
    ["powershell.exe timed out after 30 s", PLAIN_TIMEOUT],
    ["Access is denied. (0x80070005)", PLAIN_RIGHTS],
    ["Get-NetAdapter: DNS client not running", PLAIN_NETWORK],
    ["exit code 3\nstderr: something", PLAIN_OTHER],
  ])("%s", (raw, plain) => expect(customerFacing(raw)).toBe(plain));

  it("keeps a plain sentence and replaces tool output", () => {
    expect(failureText("No browsers were found.")).toBe("No browsers were found.");
    expect(failureText("pwsh: exit code 1")).toBe(PLAIN_OTHER);
  });
});

describe("reclaims into quarantine", () => {
  const scan = {
    categories: [{ id: "tmp", label: "Temporary files", sizeBytes: 300, note: "", items: [
      { path: "/t/a.tmp", label: "a.tmp", category: "tmp", sizeBytes: 100 },
      { path: "/t/b.tmp", label: "b.tmp", category: "tmp", sizeBytes: 200 },
    ] }],
    totalBytes: 300, note: "", scannedAt: "", irreversible: [{ id: "trash", title: "Empty the bin", detail: "d", sizeBytes: 5, honestLabel: "" }],
  };

  it.each([
    [{ ok: false, summary: "refused", bytesMoved: 300, batchId: "b0" }, 0],
    [{ ok: true, summary: "nothing", bytesMoved: 0, batchId: "b0" }, 0],
    [{ ok: true, summary: "moved", bytesMoved: 300, batchId: "b1" }, 300],
  ])("records %o as %d reclaimed bytes, and reads again", async (answer, bytes) => {
    handlers.set("cleanup_scan", () => scan);
    handlers.set("cleanup_reclaim", () => answer);
    mount(createStorageCleanup, "cleanup");
    await flush();
    button("Move selected into secure quarantine").click();
    // Off Windows the snapshot is offered; this run goes without one.
    const snap = [...dialog()!.querySelectorAll<HTMLInputElement>("input[type=checkbox]")][0]!;
    snap.checked = false;
    button("Move into secure quarantine", dialog()!).click();
    await flush();
    expect(called("cleanup_reclaim")[0]![1]).toEqual({ paths: ["/t/a.tmp", "/t/b.tmp"] });
    expect(called("disk_create_snapshot")).toHaveLength(0);
    expect(visit.state.optimizationDelta?.bytesReclaimed ?? 0).toBe(bytes);
    expect(visit.state.optimizationDelta?.categories.map((c) => [c.id, c.label]) ?? []).toEqual(bytes ? [["cleanup", "Storage & Cleanup"]] : []);
    expect(called("cleanup_scan")).toHaveLength(2);
    // The outcome stays above the list the panel read again.
    const line = document.querySelector(".storage-cleanup .status-line")!;
    expect(line.textContent).toBe(bytes ? "Moved 2 items (300 B) into quarantine. Undo" : (answer as { summary: string }).summary);
  });

  it("offers a cleanup that cannot be undone only where the system can run it", async () => {
    handlers.set("cleanup_scan", () => scan);
    handlers.set("platform_host", () => ({ label: "Linux x86_64", os: "linux", arch: "x86_64", detail: "" }));
    mount(createStorageCleanup, "cleanup");
    await flush();
    expect(button("Delete permanently").disabled).toBe(true);
    expect(document.body.textContent).toContain("Not available on this computer");
  });

  it("fetches the irreversible token only after the confirmation, right before the delete", async () => {
    handlers.set("platform_host", () => ({ label: "Windows Intel", os: "windows", arch: "x86_64", detail: "" }));
    handlers.set("cleanup_scan", () => scan);
    handlers.set("issue_purge_confirmation", () => "tok-1");
    handlers.set("cleanup_irreversible_run", () => ({ ok: true, summary: "emptied", detail: "", command: "cleanup_irreversible_run" }));
    mount(createStorageCleanup, "cleanup");
    await flush();
    button("Delete permanently").click();
    expect(dialog()!.textContent).toContain("Irreversible — not moved to VELK quarantine. Cannot be undone here.");
    expect(called("issue_purge_confirmation")).toHaveLength(0);
    button("Delete permanently", dialog()!).click();
    await flush();
    const order = calls.map((c) => c[0]).filter((n) => n === "issue_purge_confirmation" || n === "cleanup_irreversible_run");
    expect(order).toEqual(["issue_purge_confirmation", "cleanup_irreversible_run"]);
    expect(called("issue_purge_confirmation")[0]![1]).toEqual({ subject: "cleanup-irreversible:trash" });
    expect(called("cleanup_irreversible_run")[0]![1]).toEqual({ actionId: "trash", consent: true, confirmationToken: "tok-1" });
    expect(logged().find((e) => e.kind === "irreversible")).toMatchObject({ module: "Storage & Cleanup", summary: "emptied" });
  });

  it("keeps each duplicate group's first copy out of reach, also where it is listed as a large file", async () => {
    handlers.set("declutter_scan", () => ({
      root: null, note: "", scannedAt: "",
      largeOld: [{ path: "/h/a/big.iso", sizeBytes: 9, mtimeDays: 400, note: "" }],
      duplicates: [{ sizeBytes: 9, hash: "x", paths: ["/h/a/big.iso", "/h/b/big.iso"] }],
    }));
    handlers.set("declutter_reclaim", () => ({ ok: true, summary: "moved", bytesMoved: 9, batchId: "b" }));
    mount(createFileClutter, "declutter");
    await flush();
    const boxes = [...document.querySelectorAll<HTMLInputElement>(".care-rows input[type=checkbox]")];
    expect(boxes.map((b) => [b.getAttribute("aria-label"), b.disabled])).toEqual([
      ["Select big.iso", true],
      ["Select big.iso", true],
      ["Select big.iso", false],
    ]);
    boxes.forEach((b) => {
      if (!b.disabled) b.click();
    });
    button("Move selected into secure quarantine").click();
    [...dialog()!.querySelectorAll<HTMLInputElement>("input[type=checkbox]")][0]!.checked = false;
    button("Move into secure quarantine", dialog()!).click();
    await flush();
    expect(called("declutter_reclaim")[0]![1]).toEqual({ paths: ["/h/b/big.iso"] });
    expect(called("declutter_scan")[0]![1]).toEqual({ root: "~" });
  });

  it("leaves the Space Map's suggested keeper locked and warns past 90 % of the free space", () => {
    const rows = groupRows([{ id: 1, hash: "h", sizeBytes: 5, totalWasted: 5, suggestKeep: "/b", certainty: "certain", certaintyNote: "", files: ["/a", "/b"] }]);
    expect(rows.map((r) => [r.key, r.name, r.bytes, r.locked ?? null])).toEqual([["/a", "a", 5, null], ["/b", "b", 5, "Kept"]]);
    expect(freeSpaceWarning(90, 100)).toBeNull();
    expect(freeSpaceWarning(91, 100)).toMatch(/more than 90 %/);
    expect(freeSpaceWarning(91, 0)).toBeNull();
  });
});

describe("performance refresh", () => {
  it.each([
    [42, 42], ["42", 42], [0, null], [-3, null], [1.5, null], ["4x", null], [Number.NaN, null], ["", null],
  ])("process id %o → %o", (value, pid) => expect(validPid(value)).toBe(pid));

  it("skips a tick while the previous read runs, and stops when the panel goes", async () => {
    vi.useFakeTimers();
    let release: (() => void) | null = null;
    const overview = { processes: [], loginItems: [], launchAgents: [], cacheTargets: [], memUsedGb: 1, memTotalGb: 2, swapUsedGb: 0 };
    handlers.set("performance_overview", () => new Promise((r) => (release = () => r(overview))));
    mount(createPerformance, "performance");
    await vi.advanceTimersByTimeAsync(REFRESH_MS * 2 + 10);
    expect(called("performance_overview")).toHaveLength(1);
    release!();
    await vi.advanceTimersByTimeAsync(REFRESH_MS);
    expect(called("performance_overview")).toHaveLength(2);
    release!();
    await vi.advanceTimersByTimeAsync(10);
    expect(logged().filter((e) => e.kind === "read" && e.command === "performance_overview")).toHaveLength(2);
    panel!.dispose!();
    panel = null;
    await vi.advanceTimersByTimeAsync(REFRESH_MS * 3);
    expect(called("performance_overview")).toHaveLength(2);
  });

  it("refuses a process id that is not a whole number above 0 without a call", async () => {
    handlers.set("performance_overview", () => ({ processes: [], loginItems: [], launchAgents: [], cacheTargets: [], memUsedGb: 1, memTotalGb: 2, swapUsedGb: 0 }));
    mount(createPerformance, "performance");
    await flush();
    document.querySelector<HTMLInputElement>("#perf-pid")!.value = "-1";
    button("End process").click();
    await flush();
    expect(dialog()).toBeNull();
    expect(document.querySelector(".status-line")!.textContent).toBe("A process id is a whole number above 0.");
    expect(called("performance_kill_process")).toHaveLength(0);
  });
});

describe("smart scan", () => {
  it("shows the steps as they arrive, pins a recommendation once, and drops its listener with the panel", async () => {
    let answer: (v: unknown) => void = () => undefined;
    handlers.set("smart_scan_run", () => new Promise((r) => (answer = r)));
    mount(createSmartScan, "smartscan");
    await flush();
    expect(listeners.get(PROGRESS_EVENT)?.size).toBe(1);
    for (const l of listeners.get(PROGRESS_EVENT)!) l({ id: "metrics", label: "Readings", status: "run", summary: "" });
    expect(document.querySelector('[data-step="metrics"] .step-status')!.textContent).toBe("running");
    const steps = [{ id: "metrics", label: "Readings", status: "ok", summary: "s" }];
    answer({ steps, reclaimableBytes: 0, largeOldCount: 0, duplicateGroups: 0, postureScore: 40, postureVerdict: "weak", privacyFootprintBytes: 0, recommendations: ["Empty the bin"], summary: "Smart scan done" });
    await flush();
    expect(logged().find((e) => e.kind === "read")).toMatchObject({ module: "Smart Scan", summary: "Smart scan done", command: "smart_scan_run" });
    button("Pin to report").click();
    expect(button("Pinned").disabled).toBe(true);
    const pinned = visit.state.findings.filter((f) => f.module === "Smart Scan");
    expect(pinned.map((f) => [f.severity, f.title, f.detail])).toEqual([["info", "Optimisation recommendation", "Empty the bin"]]);
    panel!.dispose!();
    panel = null;
    expect(listeners.get(PROGRESS_EVENT)?.size).toBe(0);
  });
});

describe("browser data purge", () => {
  it("selects every installed browser, keeps passwords and closing off, and logs what it asked for", async () => {
    const sizes = { historyBytes: 1, cookiesBytes: 1, cacheBytes: 1, downloadHistoryEntries: 0, autofillBytes: 0, passwordEntries: 3, bookmarkEntries: 9, totalClearableBytes: 3 };
    handlers.set("browser_data_scan", () => ({ ok: true, summary: "2 browsers", browsers: [
      { id: "chrome", displayName: "Chrome", version: { state: "available", value: "121.0" }, profiles: [{ name: "Default", path: "/p", dataSizes: sizes }], isRunning: true, remnantOnly: false },
      { id: "edge", displayName: "Edge", version: { state: "unavailable", reason: "not installed" }, profiles: [], isRunning: false, remnantOnly: true },
    ] }));
    handlers.set("issue_purge_confirmation", () => "bp-tok");
    handlers.set("browser_data_purge", () => ({ ok: true, summary: "Cleared", detail: "", command: "browser_data_purge" }));
    mount(createBrowserDataManager, "browserdata");
    await flush();
    expect(document.querySelector<HTMLInputElement>("#bd-b-chrome")!.checked).toBe(true);
    expect(document.querySelector<HTMLInputElement>("#bd-b-edge")!.checked).toBe(false);
    // The version as the core read it; an unread one is left out, never shown as an object.
    expect(document.body.textContent).toContain("121.0 · open now");
    expect(document.body.textContent).not.toContain("[object Object]");
    expect(document.body.textContent).not.toMatch(/Select Bookmarks/);
    button("Clear selected data").click();
    expect(dialog()!.textContent).toContain("Open browsers are not closed");
    button("Clear permanently", dialog()!).click();
    await flush();
    expect(called("issue_purge_confirmation")[0]![1]).toEqual({ subject: "browser-purge" });
    expect(called("browser_data_purge")[0]![1]).toEqual({ request: {
      browsers: ["chrome"], categories: ["history", "cache", "cookies"], confirmed: true, passwordEscalation: false, forceQuit: false, confirmationToken: "bp-tok",
    } });
    expect(logged().find((e) => e.kind === "irreversible")).toMatchObject({
      summary: "Cleared — browsers: chrome; categories: history, cache, cookies; passwords: off",
      command: "browser_data_purge browsers=chrome categories=history,cache,cookies passwordEscalation=false",
    });
  });

  it.each([
    ["orphanCache", false], ["conflictQuarantine", true], ["iCloudEvict", false],
  ] as const)("a cloud %s action acknowledges propagation: %s", (action, ack) => {
    expect(cloudRequest(action, "/c/x")).toEqual({ request: { action, paths: ["/c/x"], confirmed: true, cloudPropagationAcknowledged: ack } });
  });
});

describe("Live Monitor protection status", () => {
  it("marks a check of another system not available here, without its advice for a third system", async () => {
    handlers.set("monitor_sample", () => ({ cpuPercent: 10, memUsedGb: 1, memTotalGb: 2 }));
    const check = (id: string, label: string, state: string, detail: string) => ({ id, label, state, detail, weight: 1, remediation: null, autoFixable: false });
    handlers.set("security_centre_macos_status", () => ({
      platform: "not_applicable", scannedAt: "",
      gatekeeper: { check: check("gatekeeper", "Gatekeeper", "unknown", "NotApplicable — Gatekeeper is macOS-only. Use Windows Defender / SmartScreen posture on this host."), assessmentsEnabled: false, rawSpctl: "" },
      xprotect: { check: check("xprotect", "XProtect", "pass", "Enabled."), version: null, bundleInfoMtime: null, plistPath: "" },
    }));
    handlers.set("quarantine_list_batches", () => []);
    const el = mount(createLiveMonitor, "monitor");
    await flush();
    const rows = [...el.querySelectorAll(".lm-protection .care-row")];
    expect(rows.map((r) => r.querySelector(".muted")!.textContent)).toEqual(["Not applicable here — Gatekeeper is macOS-only.", "Enabled."]);
    expect(rows.map((r) => r.querySelector("[data-status]")!.getAttribute("data-status"))).toEqual(["not-available", "passed"]);
  });
});

describe("Live Monitor realtime events", () => {
  it("draws events per second from two samples, says not measured while realtime is off, and starts again after a reset", async () => {
    vi.useFakeTimers();
    const counts: Array<number | undefined> = [undefined, 100, 130, 5, 11];
    let n = 0;
    handlers.set("monitor_sample", () => {
      const count = counts[Math.min(n++, counts.length - 1)];
      return { cpuPercent: 10, memUsedGb: 1, memTotalGb: 2, swapUsedGb: 0, memoryPressure: "", thermal: "", note: "", sampledAt: "",
        ...(count === undefined ? {} : { realtimeEvents: count }) };
    });
    const check = (id: string) => ({ id, label: id, state: "pass", detail: "", weight: 1, remediation: null, autoFixable: false });
    handlers.set("security_centre_macos_status", () => ({ platform: "macos", scannedAt: "",
      gatekeeper: { check: check("Gatekeeper"), assessmentsEnabled: true, rawSpctl: "" },
      xprotect: { check: check("XProtect"), version: null, bundleInfoMtime: null, plistPath: "" } }));
    handlers.set("quarantine_list_batches", () => []);
    const el = mount(createLiveMonitor, "monitor");
    const tile = () => el.querySelector(".lm-events")!;
    const figure = () => tile().querySelector(".tile-value")!.textContent;
    const words = () => tile().querySelector(".live-line")?.getAttribute("aria-label") ?? tile().querySelector(".lm-line")!.textContent;
    await vi.advanceTimersByTimeAsync(10);
    expect([...el.querySelectorAll(".lm-protection .care-name")].map((n) => n.textContent)).toEqual(["Gatekeeper", "XProtect"]);
    expect(figure()).toBe("not measured");
    expect(tile().querySelector("polyline")).toBeNull();
    expect(words()).toContain("not measured");
    await vi.advanceTimersByTimeAsync(SAMPLE_MS);
    expect(figure()).toBe("—");
    await vi.advanceTimersByTimeAsync(SAMPLE_MS);
    expect(figure()).toBe("10/s");
    expect(words()).toBe("Realtime events: now 10 per second, between 10 and 10 per second over the last 1 samples");
    await vi.advanceTimersByTimeAsync(SAMPLE_MS);
    expect(figure()).toBe("—");
    expect(words()).toBe("Realtime events: no samples yet");
    await vi.advanceTimersByTimeAsync(SAMPLE_MS);
    expect(figure()).toBe("2.0/s");
  });
});
