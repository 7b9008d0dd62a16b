import { describe, expect, it } from "vitest";
import { linePoints, liveLine, meter } from "../src/lib/meter";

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
});
