import { describe, expect, it } from "vitest";
import { linePoints, liveLine, meter, perSecond } from "../src/lib/meter";

describe("meters and live lines", () => {
  it("fills a meter to its share, clamped, coloured by how full it is, with its figure", () => {
    const m = meter("Memory", 93.4);
    expect(m.getAttribute("aria-valuenow")).toBe("93");
    expect(m.className).toContain("meter-high");
    expect((m.firstChild as HTMLElement).style.width).toBe("93.4%");
    expect(meter("Disk", 140).getAttribute("aria-valuenow")).toBe("100");
    expect(meter("Disk", -3).className).toContain("meter-low");
  });

  it("draws the samples oldest first across the box, and reads them out", () => {
    expect(linePoints([0, 50, 100], 100, 200, 40)).toBe("0.0,40.0 100.0,20.0 200.0,0.0");
    expect(linePoints([], 100, 200, 40)).toBe("");
    expect(liveLine("Processor", [10, 35, 20]).getAttribute("aria-label")).toBe("Processor: now 20 %, between 10 and 35 % over the last 3 samples");
  });

  it("scales a line of rates to its highest sample and words it in its unit", () => {
    const line = liveLine("Realtime events", [0, 5, 20], { fit: true, unit: "per second" });
    expect(line.getAttribute("aria-label")).toBe("Realtime events: now 20 per second, between 0 and 20 per second over the last 3 samples");
    expect(line.querySelector("polyline")!.getAttribute("points")).toBe("0.0,48.0 120.0,36.0 240.0,0.0");
  });

  it("turns two counter readings into a rate per second, never a negative one", () => {
    const at = (count: number, atMs: number) => ({ count, atMs });
    const cases: Array<[ReturnType<typeof at> | null, ReturnType<typeof at>, number | null]> = [
      [null, at(40, 3_000), null],            // the first reading has nothing to compare with
      [at(40, 0), at(70, 3_000), 10],
      [at(40, 0), at(40, 3_000), 0],          // a quiet watcher is 0, not "not measured"
      [at(900, 0), at(12, 3_000), null],      // counter reset: the watcher started again
      [at(40, 3_000), at(70, 3_000), null],   // no time passed
      [at(40, 6_000), at(70, 3_000), null],   // the clock went back
    ];
    for (const [before, now, rate] of cases) expect(perSecond(before, now)).toBe(rate);
  });
});
