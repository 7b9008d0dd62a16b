import { beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;
const handlers = new Map<string, Handler>();
const calls: Array<[string, Record<string, unknown>]> = [];

vi.mock("../src/client", () => ({
  invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const handler = handlers.get(command);
    if (!handler) throw new Error(`Command ${command} not found`);
    return handler(args);
  }),
  listen: vi.fn(() => () => undefined),
}));

const flush = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};
const called = (command: string) => calls.filter((c) => c[0] === command);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
const appended = () => called("session_log_append").map((c) => c[1].summary);

async function start() {
  vi.resetModules();
  const { startApp } = await import("../src/shell/app");
  const root = document.createElement("div");
  root.id = "root";
  document.body.replaceChildren(root);
  startApp(root);
  await flush();
  return root;
}

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
  handlers.clear();
  handlers.set("session_log_append", (a) => a);
  handlers.set("machine_identity", () => ({ model: "ThinkPad T14", chip: "Unknown", serial: "PF1", osVersion: "12", osBuild: "6.1", hostName: "desk-7" }));
});

describe("first run", () => {
  it("walks consent, the disclosure and the level chooser, and records the disclosure only once accepted", async () => {
    handlers.set("resident_prefs_read", () => ({ disclosureAccepted: false, startAtLogin: false, backgroundAutoQuarantine: true }));
    handlers.set("resident_prefs_configure", (a) => a.prefs);
    handlers.set("antivirus_realtime_start", () => ({ state: "running" }));
    await start();

    expect(document.body.textContent).toContain("Can we check this computer?");
    expect(called("resident_prefs_read")).toHaveLength(0);
    button("I can check this computer")!.click();
    await flush();
    expect(localStorage.getItem("ostel-consent-v1")).toBe("1");
    expect(appended()).toContain("Device assessment started with permission acknowledged");

    expect(document.body.textContent).toContain("Protection is on");
    expect(called("resident_prefs_configure")).toHaveLength(0);
    expect(called("antivirus_realtime_start")).toHaveLength(0);
    expect(localStorage.getItem("velk-antivirus-realtime-autostart-v1")).toBeNull();
    button("Continue")!.click();
    await flush();
    expect(called("resident_prefs_configure")[0]![1]).toEqual({ prefs: { disclosureAccepted: true, startAtLogin: true, backgroundAutoQuarantine: true } });
    expect(called("antivirus_realtime_start")).toHaveLength(1);
    expect(localStorage.getItem("velk-antivirus-realtime-autostart-v1")).toBe("1");

    expect(document.body.textContent).toContain("Pick your level");
    expect(document.querySelector(".level-card.highlighted")?.getAttribute("data-level")).toBe("easy");
    expect(button("Keep current level")).toBeUndefined();
    const chooser = document.querySelector<HTMLElement>(".chooser")!;
    chooser.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
    expect(document.querySelector(".level-card.highlighted")?.getAttribute("data-level")).toBe("expert");
    chooser.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    chooser.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    chooser.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await flush();
    expect([localStorage.getItem("velk-user-mode-v1"), localStorage.getItem("velk-user-mode-configured-v1")]).toEqual(["pro", "1"]);
    expect(appended()).toContain("VELK experience set to Pro");
    expect(document.querySelector(".sidebar")).not.toBeNull();
    expect(document.querySelector(".machine-model")?.textContent).toBe("ThinkPad T14");
    expect(called("maintenance_run_due")[0]![1]).toEqual({ trigger: "launch", forceAll: false });

    button("Change level")!.click();
    expect(button("Keep current level")).toBeDefined();
  });

  it("shows no disclosure when the preferences cannot be read, and only restarts protection once accepted", async () => {
    localStorage.setItem("ostel-consent-v1", "1");
    await start();
    expect(document.body.textContent).not.toContain("Protection is on");
    expect(document.body.textContent).toContain("Pick your level");

    handlers.set("resident_prefs_read", () => ({ disclosureAccepted: true, startAtLogin: true, backgroundAutoQuarantine: false }));
    handlers.set("antivirus_realtime_start", () => ({}));
    calls.length = 0;
    await start();
    expect(called("antivirus_realtime_start")).toHaveLength(1);
    expect(called("resident_prefs_configure")).toHaveLength(0);
  });
});

describe("full layout", () => {
  beforeEach(() => {
    localStorage.setItem("ostel-consent-v1", "1");
    localStorage.setItem("velk-user-mode-v1", "pro");
    localStorage.setItem("velk-user-mode-configured-v1", "1");
    localStorage.setItem("ostel.firstRunTour.dismissed", "1");
  });

  it("locks expert modules at pro and opens them at expert", async () => {
    await start();
    const toolbox = document.querySelector<HTMLButtonElement>('[data-module="toolbox"]')!;
    expect(toolbox.title).toBe("Switch to Expert to use this feature");
    toolbox.click();
    await flush();
    expect(document.body.textContent).toContain("Expert Mode feature");
    button("Stay in Pro")!.click();
    await flush();
    expect(document.querySelector(".module-title")?.textContent).toBe("Full System Scan");

    document.querySelector<HTMLButtonElement>('[data-module="toolbox"]')!.click();
    await flush();
    button("Switch to Expert")!.click();
    await flush();
    expect(localStorage.getItem("velk-user-mode-v1")).toBe("expert");
    expect(document.body.textContent).not.toContain("Expert Mode feature");
    expect(document.querySelector(".module-title")?.textContent).toBe("Toolbox");
    expect(document.body.textContent).not.toContain("This module could not be loaded.");
    expect(document.querySelector('[data-module="toolbox"]')?.classList.contains("locked")).toBe(false);
  });

  it("runs the Full System Scan with a purge token only when the box is ticked", async () => {
    let release: (v: unknown) => void = () => undefined;
    handlers.set("issue_purge_confirmation", () => "tok-1");
    handlers.set("field_care_run", () => new Promise((r) => (release = r)));
    handlers.set("security_posture", () => ({ score: 72, verdict: "adequate", checks: [] }));
    await start();

    (document.getElementById("fc-purge") as HTMLInputElement).checked = true;
    button("Start Full System Scan")!.click();
    await flush();
    button("Run with purge")!.click();
    await flush();
    expect(calls.map((c) => c[0]).filter((c) => c === "issue_purge_confirmation" || c === "field_care_run")).toEqual(["issue_purge_confirmation", "field_care_run"]);
    expect(called("issue_purge_confirmation")[0]![1]).toEqual({ subject: "field-care-purge" });
    expect(called("field_care_run")[0]![1]).toEqual({ purgeCaches: true, consent: true, confirmationToken: "tok-1" });

    // the header button while a run is going starts nothing new
    document.querySelector<HTMLButtonElement>(".header-actions .btn-primary")!.click();
    await flush();
    expect(called("field_care_run")).toHaveLength(1);

    release({ summary: "Scan done", ostelIndex: { score: 81, verdict: "strong", usedWeight: 8, maxWeight: 10, inputs: [] }, postureScore: 72, threatHitCount: 0, freedDiskGb: 0.5,
      findings: [{ severity: "high", title: "Real-time protection off", detail: "d", action: "a" }] });
    await flush(10);
    expect(called("session_log_append").map((c) => c[1]).find((e) => e.module === "Full System Scan" && e.kind === "action")).toMatchObject({
      summary: "Scan done", result: "ostelIndex=81 posture=72 threats=0 Δdisk=0.5",
    });
    expect(document.body.textContent).toContain("1 urgent item");
    expect(document.querySelector(".count-badge")?.textContent).toBe("1");

    (document.getElementById("fc-purge") as HTMLInputElement).checked = false;
    handlers.set("field_care_run", () => ({ summary: "Again", findings: [] }));
    button("Start Full System Scan")!.click();
    await flush(10);
    expect(called("field_care_run")[1]![1]).toEqual({ purgeCaches: false, consent: false, confirmationToken: null });
    expect(called("issue_purge_confirmation")).toHaveLength(1);
  });

  it.each([
    ["skip", 0.01, "Nothing"],
    ["ok", 0.5, "0.50 GB of temporary files cleared"],
  ])("says what the visit changed from the purge step (%s) and not from the free-space difference alone", async (purge, freed, changed) => {
    handlers.set("field_care_run", () => ({ summary: "Scan done", findings: [], freedDiskGb: freed, steps: [{ id: "safe_caches", label: "Temp files", status: purge, summary: "" }] }));
    await start();
    button("Start Full System Scan")!.click();
    await flush(10);
    const receipt = [...document.querySelectorAll(".receipt dt")].find((d) => d.textContent === "Changed");
    expect(receipt?.nextElementSibling?.textContent).toBe(changed);
  });

  it("shows a command that is not built as an error, not a blank panel", async () => {
    await start();
    button("Start Full System Scan")!.click();
    await flush(10);
    expect(document.querySelector(".fieldcare [role=alert]")?.textContent).toBe("Command field_care_run not found");
    expect(button("Start Full System Scan")!.disabled).toBe(false);
  });
});

describe("header identity", () => {
  it.each([
    [{ model: "Latitude 7440", chip: "Intel Core i7-1365U" }, "Windows", "Latitude 7440 · Intel Core i7-1365U", "Windows"],
    [{ model: "Latitude 7440", chip: "—" }, "Linux", "Latitude 7440", "Linux"],
    [{ model: "Latitude 7440", chip: "-" }, "Windows", "Latitude 7440", "Windows"],
    [{ model: "Latitude 7440", chip: "Unknown" }, "Windows", "Latitude 7440", "Windows"],
    [{ model: "Latitude 7440", chip: "" }, "macOS", "Latitude 7440", "macOS"],
  ])("%j on %s", async (identity, system, model, os) => {
    const { machineLines } = await import("../src/shell/app");
    const [first, second] = machineLines({ ...identity, serial: "SN1", osVersion: "11", osBuild: "22631", hostName: "front-desk" }, system);
    expect(first).toBe(model);
    expect(second).toBe(`SN1 · ${os} 11 (22631) · front-desk`);
  });
  it("leaves out what the core could not read instead of showing a dash", async () => {
    const { machineLines } = await import("../src/shell/app");
    const [first, second] = machineLines({ model: "—", chip: "AMD EPYC", serial: "—", osVersion: "12", osBuild: "", hostName: "vm" }, "Linux");
    expect(first).toBe("AMD EPYC");
    expect(second).toBe("Linux 12 · vm");
    expect(machineLines({}, "Linux")).toEqual(["This computer", "Linux"]);
    // The core could not name the system: nothing is guessed in its place.
    expect(machineLines({ osVersion: "12" }, "")).toEqual(["This computer", "12"]);
  });
  it("does not name the system twice when the version already names it", async () => {
    const { machineLines } = await import("../src/shell/app");
    expect(machineLines({ osVersion: "Debian GNU/Linux 12", hostName: "vm" }, "Linux")[1]).toBe("Debian GNU/Linux 12 · vm");
    expect(machineLines({ osVersion: "Microsoft Windows 11 Pro", osBuild: "22631" }, "Windows")[1]).toBe("Microsoft Windows 11 Pro (22631)");
  });
  it("names the system from the core, not from a Windows user agent on a Linux core", async () => {
    localStorage.setItem("ostel-consent-v1", "1");
    localStorage.setItem("velk-user-mode-v1", "pro");
    localStorage.setItem("velk-user-mode-configured-v1", "1");
    localStorage.setItem("ostel.firstRunTour.dismissed", "1");
    const ua = vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    try {
      handlers.set("machine_identity", () => ({ model: "VM", osVersion: "Debian GNU/Linux 12", hostName: "vm" }));
      handlers.set("platform_host", () => ({ os: "linux", arch: "x86_64" }));
      await start();
      expect(document.querySelector(".machine-line")?.textContent).toBe("Debian GNU/Linux 12 · vm");
      // The core cannot say: the user agent's guess is not shown as the system.
      handlers.delete("platform_host");
      handlers.set("machine_identity", () => ({ model: "VM", osVersion: "12", hostName: "vm" }));
      await start();
      expect(document.querySelector(".machine-line")?.textContent).toBe("12 · vm");
    } finally {
      ua.mockRestore();
    }
  });
});
