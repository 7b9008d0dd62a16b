import { describe, expect, it } from "vitest";
import { treemapBoxes, treemapView } from "../src/lib/treemap";

describe("treemap", () => {
  const groups = [
    { label: "Videos", items: [{ name: "a.mp4", bytes: 600 }, { name: "b.mp4", bytes: 200 }] },
    { label: "Archives", items: [{ name: "c.zip", bytes: 200 }, { name: "empty.zip", bytes: 0 }] },
    { label: "Nothing", items: [] },
  ];

  it("gives each sized file an area in proportion to its size, inside the map", () => {
    const boxes = treemapBoxes(groups, 100, 100);
    expect(boxes.map((b) => b.name).sort()).toEqual(["a.mp4", "b.mp4", "c.zip"]);
    const area = (n: string) => { const b = boxes.find((x) => x.name === n)!; return (b.x1 - b.x0) * (b.y1 - b.y0); };
    expect(area("a.mp4") / area("b.mp4")).toBeCloseTo(3, 0);
    expect(area("b.mp4") / area("c.zip")).toBeCloseTo(1, 0);
    for (const b of boxes) {
      expect(b.x0).toBeGreaterThanOrEqual(0);
      expect(b.y1).toBeLessThanOrEqual(100);
    }
  });

  it("carries its figures as text for screen readers and draws nothing for an empty tree", () => {
    const view = treemapView(groups, "Large files")!;
    const text = view.querySelector(".visually-hidden")!;
    expect(text.getAttribute("aria-label")).toBe("Large files: 1000 B in 3 files");
    expect(text.textContent).toContain("Videos, 800 B: a.mp4 600 B, b.mp4 200 B");
    expect(treemapView([{ label: "x", items: [] }], "Large files")).toBeNull();
  });
});

describe("the value ledger over time", () => {
  it("sums the measured bytes of each month, oldest first, and leaves estimates and counts out", async () => {
    const { measuredByMonth } = await import("../src/panels/ValueLedger");
    const e = (recordedAt: string, kind: string, amount: number, unit = "bytes") =>
      ({ recordedAt, kind, domain: "storageReclaimedBytes", amount, unit, titleMetricKey: "", evidenceSummary: "" });
    expect(measuredByMonth([
      e("2026-12-01T10:00:00", "measured", 300),
      e("2026-11-02T10:00:00", "measured", 100),
      e("2026-12-20T10:00:00", "measured", 200),
      e("2026-12-21T10:00:00", "estimate", 9999),
      e("2026-12-22T10:00:00", "restraint", 4, "count"),
      e("not a time", "measured", 7),
    ])).toEqual([{ month: "2026-11", bytes: 100 }, { month: "2026-12", bytes: 500 }]);
  });
});
