// A meter: a bar of a share of a whole (processor, memory, a disk), coloured
// by how full it is, with its figure for screen readers.

import { h, svg } from "./dom";

/** A bar of `share` percent, its level coloured (calm, busy, near full), read out as its figure. */
export function meter(label: string, share: number, extra = ""): HTMLElement {
  const clamped = Math.max(0, Math.min(100, share));
  const tone = clamped >= 90 ? "meter-high" : clamped >= 70 ? "meter-mid" : "meter-low";
  return h("span", { class: `meter ${tone} ${extra}`.trim(), role: "meter", "aria-label": label, "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(Math.round(clamped)) },
    h("span", { class: "meter-fill", style: { width: `${clamped}%` } }));
}


/** The points of a line of `values` (0..max) across a `width` × `height` box, oldest on the left. */
export function linePoints(values: number[], max: number, width: number, height: number): string {
  if (values.length === 0) return "";
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values.map((v, i) => {
    const y = height - (Math.max(0, Math.min(max, v)) / max) * height;
    return `${(i * step).toFixed(1)},${y.toFixed(1)}`;
  }).join(" ");
}

/** A live line of the last samples (percent), read out as its latest, lowest and highest figure. */
export function liveLine(label: string, values: number[]): HTMLElement {
  const width = 240;
  const height = 48;
  const last = values[values.length - 1];
  const words = values.length === 0 ? `${label}: no samples yet`
    : `${label}: now ${Math.round(last!)} %, between ${Math.round(Math.min(...values))} and ${Math.round(Math.max(...values))} % over the last ${values.length} samples`;
  return h("div", { class: "live-line", role: "img", "aria-label": words, title: words },
    svg("svg", { viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: "none", "aria-hidden": "true" },
      svg("polyline", { points: linePoints(values, 100, width, height), fill: "none", stroke: "currentColor", "stroke-width": 1.5, "vector-effect": "non-scaling-stroke" })));
}
