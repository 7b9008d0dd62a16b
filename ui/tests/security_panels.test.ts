import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(async () => ({})), listen: vi.fn(() => () => undefined) }));

import { PLAIN_MISSING_TOOL, PLAIN_OTHER, PLAIN_RIGHTS, PLAIN_TIMEOUT, plainDetail } from "../src/lib/customerFacing";
import { singleFlight, withinLimit } from "../src/lib/timeLimit";
import { ticker } from "../src/panels/LiveMonitor";
import { reclaimablePaths } from "../src/panels/PrivacyAuditor";
import { postureEntry, postureMeasured } from "../src/lib/posture";

afterEach(() => vi.useRealTimers());

describe("time limits of long reads", () => {
  it("gives up on a read at its limit with the label's message, and not before", async () => {
    vi.useFakeTimers();
    const never = new Promise<number>(() => undefined);
    let outcome: unknown = null;
    void withinLimit(never, 90_000, "Device management profiles").then((o) => (outcome = o));
    await vi.advanceTimersByTimeAsync(89_999);
    expect(outcome).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toEqual({ state: "timedOut", message: "Device management profiles: this check did not complete in time." });
  });

  it("passes an answer or a failure through", async () => {
    await expect(withinLimit(Promise.resolve(7), 10, "x")).resolves.toEqual({ state: "done", value: 7 });
    const error = new Error("boom");
    await expect(withinLimit(Promise.reject(error), 10, "x")).resolves.toEqual({ state: "failed", error });
  });

  it("keeps one read of a kind in flight: a second start joins it, a later one starts anew", async () => {
    const flights = singleFlight();
    let release!: (v: string) => void;
    const start = vi.fn(() => new Promise<string>((r) => (release = r)));
    const a = flights.run("posture", start);
    const b = flights.run("posture", start);
    expect(start).toHaveBeenCalledTimes(1);
    expect(flights.inFlight("posture")).toBe(true);
    release("done");
    await expect(Promise.all([a, b])).resolves.toEqual(["done", "done"]);
    expect(flights.inFlight("posture")).toBe(false);
    void flights.run("posture", start);
    expect(start).toHaveBeenCalledTimes(2);
  });
});

describe("Live Monitor sampling", () => {
  it("skips a tick while a sample is outstanding, survives a failure, and stops", async () => {
    vi.useFakeTimers();
    let pending: Array<() => void> = [];
    let fail = false;
    const read = vi.fn(() => (fail ? Promise.reject(new Error("no sample")) : new Promise<void>((r) => pending.push(r))));
    const t = ticker(read, 3_000);
    t.start();
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9_000);
    expect(read).toHaveBeenCalledTimes(1);
    pending.forEach((r) => r());
    pending = [];
    fail = true;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(read).toHaveBeenCalledTimes(2);
    fail = false;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(read).toHaveBeenCalledTimes(3);
    pending.forEach((r) => r());
    t.stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(read).toHaveBeenCalledTimes(3);
    expect(t.running()).toBe(false);
  });
});

describe("wording", () => {
  it.each([
    [95, "strong", "Security posture scanned — score 95/100 (Excellent)."],
    [70, "adequate", "Security posture scanned — score 70/100 (Good)."],
    [40, "weak", "Security posture scanned — score 40/100 (Needs attention)."],
    [10, "critical", "Security posture scanned — score 10/100 (At risk)."],
    [50, "odd", "Security posture scanned — score 50/100 (Not checked)."],
  ])("posture entry for %i %s", (score, verdict, text) => expect(postureEntry(score, verdict)).toBe(text));

  it.each([
    [[], false],
    [[{ state: "unknown" }, { state: "unknown" }], false],
    [[{ state: "unknown" }, { state: "warn" }], true],
    [[{ state: "pass" }], true],
    [[{ state: "fail" }], true],
  ])("a posture with checks %j is measured: %s", (checks, measured) =>
    expect(postureMeasured({ checks })).toBe(measured));

  it.each([
    ["", ""],
    ["Real-time protection is on.", "Real-time protection is on."],
    ["Unavailable: BitLocker volume status requires administrator to query (access denied).", PLAIN_RIGHTS],
    ["Unavailable: failed to execute C:\\Windows\\System32\\gpresult.exe: No such file or directory (os error 2)", PLAIN_MISSING_TOOL],
    ["powershell timed out after 30 s", PLAIN_TIMEOUT],
    ["Command auth_overview not found", PLAIN_OTHER],
  ])("a check's detail %j reads %j", (raw, plain) => expect(plainDetail(raw)).toBe(plain));
});

describe("privacy reclaim", () => {
  it("sends only paths that the last scan listed, once each", () => {
    const listed = [{ path: "/h/a" }, { path: "/h/b" }] as Parameters<typeof reclaimablePaths>[1];
    expect(reclaimablePaths(["/h/b", "/etc/passwd", "/h/b"], listed)).toEqual(["/h/b"]);
  });
});
