import { describe, expect, it, vi } from "vitest";

vi.mock("../src/client", () => ({ invoke: vi.fn(async () => ({})), listen: vi.fn(() => () => undefined) }));

import { captureArgs } from "../src/lib/trendCapture";
import { forecastMonths } from "../src/panels/HealthTrends";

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
