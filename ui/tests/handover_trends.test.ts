import { describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(async () => ({})), listen: vi.fn(() => () => undefined) }));

import { clearLabels } from "../src/lib/trendChart";
import { captureArgs } from "../src/lib/trendCapture";
import { forecastMonths } from "../src/panels/HealthTrends";
import { handoverFindings, logExcerpt } from "../src/panels/SessionHandover";

const SAMPLE = { capturedAt: "2025-01-01T00:00:00+00:00", freeDiskGb: 43.42, diskTotalGb: 251.97, diskUsedPct: 83, memUsedGb: 1.88, memTotalGb: 23.54, cpuPercent: 54, processCount: 223, swapUsedGb: 0 };
const NULLS = { postureScore: null, ostelIndexScore: null, ssdWearPct: null, note: "manual Health Trends capture" };

describe("manual health capture arguments", () => {
  it.each([
    ["a full sample", SAMPLE, { freeDiskGb: 43.42, diskUsedPct: 83, memUsedGb: 1.88, memTotalGb: 23.54, swapUsedGb: 0 }],
    ["no installed memory reported", { ...SAMPLE, memTotalGb: 0 }, { freeDiskGb: 43.42, diskUsedPct: 83, memUsedGb: null, memTotalGb: null, swapUsedGb: 0 }],
    ["a negative memory total", { ...SAMPLE, memTotalGb: -1 }, { freeDiskGb: 43.42, diskUsedPct: 83, memUsedGb: null, memTotalGb: null, swapUsedGb: 0 }],
    ["readings written as null or missing", { freeDiskGb: null, memUsedGb: 2, memTotalGb: 8 }, { freeDiskGb: null, diskUsedPct: null, memUsedGb: 2, memTotalGb: 8, swapUsedGb: null }],
    ["text where a number belongs", { freeDiskGb: "12", diskUsedPct: Number.NaN, memTotalGb: "8" }, { freeDiskGb: null, diskUsedPct: null, memUsedGb: null, memTotalGb: null, swapUsedGb: null }],
  ])("%s", (_name, sample, readings) => {
    const args = captureArgs(sample);
    expect(args).toEqual({ ...readings, ...NULLS });
    // Always the nine keys of the command, never the sample's others.
    expect(Object.keys(args).sort()).toEqual(["diskUsedPct", "freeDiskGb", "memTotalGb", "memUsedGb", "note", "ostelIndexScore", "postureScore", "ssdWearPct", "swapUsedGb"]);
  });
});

describe("storage forecast wording", () => {
  const f = (monthsMid: number | null, monthsLow: number | null, monthsHigh: number | null, ok = true) =>
    ({ ok, sampleCount: 3, monthsMid, monthsLow, monthsHigh, phrase: "", assumptions: "" });
  it("gives the months with their range, and nothing without a forecast", () => {
    expect(forecastMonths(f(3, 2, 5))).toEqual({ mid: "About 3 months", range: "2–5 months" });
    expect(forecastMonths(f(1, 0.5, 1.5))).toEqual({ mid: "About 1 month", range: "0.5–1.5 months" });
    expect(forecastMonths(f(3, null, 5))).toEqual({ mid: "About 3 months", range: "Not known" });
    expect(forecastMonths(f(null, null, null, false))).toBeNull();
    expect(forecastMonths(f(3, 2, 5, false))).toBeNull();
  });
});

describe("time labels under a chart", () => {
  const at = (i: number) => i * 100;
  it("keeps the ends and drops a label that would overlap or repeat its neighbour", () => {
    const distinct = (i: number) => `t${i}`;
    expect(clearLabels([0, 3, 6], at, distinct, 160)).toEqual([0, 3, 6]);
    // The middle crowds the last: only the ends stay.
    expect(clearLabels([0, 2, 3], at, distinct, 160)).toEqual([0, 3]);
    // Samples minutes apart share one text: it is written once.
    expect(clearLabels([0, 3, 6], at, () => "same", 160)).toEqual([0]);
    expect(clearLabels([0, 3, 6], at, (i) => (i === 0 ? "a" : "b"), 160)).toEqual([0, 6]);
    expect(clearLabels([4], at, distinct, 160)).toEqual([4]);
  });
});

describe("what a handover carries", () => {
  it("the latest forty log entries, oldest first, with their time as at", () => {
    const log = Array.from({ length: 45 }, (_, i) => ({ id: String(i), timestamp: `2025-01-01T00:00:${String(i).padStart(2, "0")}Z`, module: "M", kind: "read", summary: `s${i}`, command: "c", result: null, undoHint: null }));
    const excerpt = logExcerpt(log);
    expect(excerpt).toHaveLength(40);
    expect(excerpt[0]).toEqual({ module: "M", kind: "read", summary: "s5", at: "2025-01-01T00:00:05Z" });
    expect(excerpt[39]!.summary).toBe("s44");
    expect(logExcerpt([])).toEqual([]);
    expect(logExcerpt(null)).toEqual([]);
  });
  it("each finding as module, severity, title and detail only", () => {
    expect(handoverFindings([{ id: "x", at: "t", module: "Security Centre", severity: "warn", title: "Firewall off", detail: "d", action: "a" } as never]))
      .toEqual([{ module: "Security Centre", severity: "warn", title: "Firewall off", detail: "d" }]);
  });
});
