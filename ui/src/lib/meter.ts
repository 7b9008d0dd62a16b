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

/** How a live line scales and words its figures: percent of 100 unless told otherwise. */
export interface LineScale {
  /** The top of the box; by default 100, or the highest sample when `fit` is set. */
  max?: number;
  fit?: boolean;
  unit?: string;
}

/** A live line of the last samples (percent), read out as its latest, lowest and highest figure. */
export function liveLine(label: string, values: number[], scale: LineScale = {}): HTMLElement {
  const width = 240;
  const height = 48;
  const unit = scale.unit ?? "%";
  const max = scale.max ?? (scale.fit ? Math.max(1, ...values) : 100);
  const last = values[values.length - 1];
  const words = values.length === 0 ? `${label}: no samples yet`
    : `${label}: now ${Math.round(last!)} ${unit}, between ${Math.round(Math.min(...values))} and ${Math.round(Math.max(...values))} ${unit} over the last ${values.length} samples`;
  return h("div", { class: "live-line", role: "img", "aria-label": words, title: words },
    svg("svg", { viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: "none", "aria-hidden": "true" },
      svg("polyline", { points: linePoints(values, max, width, height), fill: "none", stroke: "currentColor", "stroke-width": 1.5, "vector-effect": "non-scaling-stroke" })));
}

/** A reading of a counter that only grows while its source runs, and when it was taken (ms). */
export interface CounterReading {
  count: number;
  atMs: number;
}

/**
 * The counter's rate per second between two readings; none without an
 * earlier reading, when no time has passed, or when the counter went back
 * (its source started again), never a negative rate.
 */
export function perSecond(before: CounterReading | null, now: CounterReading): number | null {
  if (before === null) return null;
  const seconds = (now.atMs - before.atMs) / 1000;
  if (!(seconds > 0) || now.count < before.count) return null;
  return (now.count - before.count) / seconds;
}
