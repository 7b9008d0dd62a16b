import { describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(async () => ({})), listen: vi.fn(() => () => undefined) }));

import { PLAIN_MISSING_TOOL, PLAIN_OTHER, PLAIN_RIGHTS, PLAIN_TIMEOUT } from "../src/lib/customerFacing";
import { PERMISSION_LIMITED, isAccessDenied, shownText } from "../src/lib/systemTools";
import { actionOutcome } from "../src/panels/DataBackup";
import { cameraNote, levelOf, mediaFailure } from "../src/panels/HardwareTester";
import { cadence, parseFrequency } from "../src/panels/Maintenance";
import { locationLabel, pickDestination, type Destination } from "../src/panels/WifiSurveyor";

describe("a command's text on the screen", () => {
  it.each([
    ["", ""],
    ["\u2014", ""],
    ["Unavailable: Access is denied.", PERMISSION_LIMITED],
    ["Unavailable: failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory (os error 2)", PLAIN_MISSING_TOOL],
    ["Unavailable: This check did not complete in time.", PLAIN_TIMEOUT],
    ["Unavailable — Windows native WLAN API not wired in Phase 13.", "Not available on this computer."],
    ["TODO(Windows): offer Checkpoint-Computer before high-impact.", ""],
    ["System Restore Manager is Unavailable on Windows in this build.", ""],
    ["Opened Windows Backup settings.", "Opened Windows Backup settings."],
    // Only an "Unavailable" answer about denied access takes the permission sentence.
    ["Get-ComputerRestorePoint : Access denied\n  at line:1", PLAIN_RIGHTS],
  ])("%j reads %j", (raw, shown) => {
    expect(shownText(raw)).toBe(shown);
  });

  it("knows an unavailable answer about access from other refusals", () => {
    expect(isAccessDenied("Unavailable: Access is denied.")).toBe(true);
    expect(isAccessDenied("unavailable: permission denied (EACCES)")).toBe(true);
    expect(isAccessDenied("Unavailable: backup destination query failed")).toBe(false);
    expect(isAccessDenied("Access is denied.")).toBe(false);
  });

  it("shows a snapshot refused for access as the permission sentence and other answers plainly", () => {
    const result = (summary: string, detail = "") => ({ ok: false, summary, detail, command: "recovery_create_snapshot" });
    expect(actionOutcome(result("Unavailable: Access is denied.")).summary).toBe(PERMISSION_LIMITED);
    expect(actionOutcome(result("Unavailable: creating a restore point failed.", "Checkpoint-Computer: Access is denied")).summary).toBe(PERMISSION_LIMITED);
    expect(actionOutcome(result("Unavailable: creating a System Restore point is not wired in this phase.")).summary).toBe("Not available on this computer.");
    expect(actionOutcome({ ...result("Restore point created."), ok: true }).summary).toBe("Restore point created.");
    // The answer's other keys stay as the command gave them, for the session log.
    expect(actionOutcome(result("Unavailable: Access is denied.", "raw")).detail).toBe("raw");
  });
});

describe("Hardware Tester's in-page measures", () => {
  it("measures silence as 0 and a full-scale wave near the top", () => {
    expect(levelOf(new Uint8Array(0))).toBe(0);
    expect(levelOf(new Uint8Array(512).fill(128))).toBe(0);
    const square = Uint8Array.from({ length: 512 }, (_, i) => (i % 2 === 0 ? 0 : 255));
    expect(levelOf(square)).toBe(100);
    const quiet = Uint8Array.from({ length: 512 }, (_, i) => (i % 2 === 0 ? 120 : 136));
    expect(levelOf(quiet)).toBeGreaterThan(0);
    expect(levelOf(quiet)).toBeLessThan(20);
  });

  it.each([
    ["NotAllowedError", /was refused\. Allow it for VELK in Settings → Privacy & security → Camera/],
    ["NotFoundError", /^No camera was found on this computer\.$/],
    ["NotReadableError", /in use by another app/],
    ["TypeError", /^The camera could not be started on this computer\.$/],
  ])("words a %s plainly", (name, text) => {
    expect(mediaFailure("camera", Object.assign(new Error("raw"), { name }))).toMatch(text);
  });

  it("drops the browser interface's name from the camera note", () => {
    expect(cameraNote("Camera and microphone live tests run in the UI via getUserMedia. If they fail, check Settings."))
      .toBe("Camera and microphone live tests run here. If they fail, check Settings.");
    expect(cameraNote("Camera and microphone live tests run in the UI via getUserMedia.")).toBe("Camera and microphone live tests run here.");
  });
});

describe("Wi-Fi Surveyor's destinations and labels", () => {
  const allowed: Destination[] = [
    { id: "cloudflare_dns", label: "Cloudflare DNS (1.1.1.1)", host: "1.1.1.1", url: null, kinds: ["latency"] },
    { id: "apple_captive", label: "Apple captive portal check", host: "captive.apple.com", url: "http://captive.apple.com/", kinds: ["latency", "throughput"] },
  ];
  it("sends a test only to an allowed destination, the first unless another allowed one is chosen", () => {
    expect(pickDestination(allowed, "")?.id).toBe("cloudflare_dns");
    expect(pickDestination(allowed, "apple_captive")?.id).toBe("apple_captive");
    expect(pickDestination(allowed, "evil.example")?.id).toBe("cloudflare_dns");
    expect(pickDestination([], "cloudflare_dns")).toBeNull();
  });
  it("trims a location label and refuses an empty or overlong one", () => {
    expect(locationLabel("  Kitchen ")).toBe("Kitchen");
    expect(locationLabel("   ")).toBeNull();
    expect(locationLabel("x".repeat(81))).toBeNull();
    expect(locationLabel("x".repeat(80))).toBe("x".repeat(80));
  });
});

describe("Maintenance periods", () => {
  it.each([
    ["7", 7], [" 30 ", 30], ["1", 1], ["365", 365],
    ["0", null], ["366", null], ["-1", null], ["1.5", null], ["", null], ["7 days", null], ["1e2", null],
  ])("%j is %j", (text, days) => {
    expect(parseFrequency(text)).toBe(days);
  });
  it("words the common periods", () => {
    expect([cadence(1), cadence(7), cadence(14)]).toEqual(["Every day", "Every week", "Every 14 days"]);
  });
});
