import { describe, expect, it } from "vitest";

import { gapIndexes, labelIndexes, timeLabel, valueRange, valueRuns, type TrendPoint } from "../src/lib/trendChart";

const pt = (value: number | null, recordedAt = "2025-01-01T00:00:00+00:00"): TrendPoint => ({
  recordedAt, value, unavailable: value === null,
});

describe("trend picture", () => {
  it("joins only neighbouring points that both have a value", () => {
    const points = [pt(1), pt(null), pt(0), pt(3), pt(null), pt(null), pt(5), { recordedAt: "x", value: 9, unavailable: true }];
    expect(valueRuns(points)).toEqual([[0], [2, 3], [6]]);
    expect(gapIndexes(points)).toEqual([1, 4, 5, 7]);
  });

  it("scales to the values present and never to zero for a gap", () => {
    expect(valueRange([pt(null), pt(46), pt(50)])).toEqual({ min: 46, max: 50 });
    expect(valueRange([pt(null)])).toBeNull();
    expect(valueRange([pt(0), pt(0)])).toEqual({ min: -1, max: 1 });
  });

  it("labels recorded times in UTC and any other text as it stands", () => {
    expect(timeLabel("2025-03-06T12:30:00+02:00")).toBe("2025-03-06 10:30 UTC");
    expect(timeLabel("2025-03-06T10:00:00.500Z")).toBe("2025-03-06 10:00 UTC");
    expect(timeLabel("yesterday")).toBe("yesterday");
    expect(timeLabel("2025-13-45T99:00:00Z")).toBe("2025-13-45T99:00:00Z");
    expect(labelIndexes(0)).toEqual([]);
    expect(labelIndexes(2)).toEqual([0, 1]);
    expect(labelIndexes(100)).toEqual([0, 50, 99]);
  });
});
