// The health-trend picture: one SVG line chart per series, in the order the
// core answers them. The x-axis is the samples in file order, labelled with
// their recorded time; the y-axis is in the series' unit, scaled to the
// values present. A sample without a reading is a gap: the line breaks
// there and the axis carries a "no reading" mark. Nothing is bridged,
// interpolated or drawn as zero, and no forecast date is ever drawn.

import { h, svg } from "./dom";

export interface TrendPoint {
  recordedAt: string;
  value: number | null;
  unavailable: boolean;
}

export interface TrendSeries {
  metricKey: string;
  unit: string;
  points: TrendPoint[];
  note: string;
}

export interface HealthForecast {
  ok: boolean;
  sampleCount: number;
  monthsMid: number | null;
  monthsLow: number | null;
  monthsHigh: number | null;
  phrase: string;
  assumptions: string;
}

export interface HealthTrendsStatus {
  available: boolean;
  stub: boolean;
  sampleCount: number;
  series: TrendSeries[];
  forecast: HealthForecast;
  storePath: string;
  note: string;
}

export const FREE_DISK_KEY = "storage.free_disk_gb";

const TITLES: Record<string, string> = {
  "storage.free_disk_gb": "Free disk",
  "storage.disk_used_pct": "Disk used",
  "memory.used_gb": "Memory in use",
  "memory.swap_gb": "Swap in use",
  "security.posture_score": "Security posture score",
  "ostel.index_score": "VELK Index",
  "disk.ssd_wear_pct": "SSD wear",
};

export function seriesTitle(s: TrendSeries): string {
  return TITLES[s.metricKey] ?? s.metricKey;
}

function hasValue(p: TrendPoint): p is TrendPoint & { value: number } {
  return !p.unavailable && typeof p.value === "number" && Number.isFinite(p.value);
}

/** Runs of neighbouring points that all have a value, as point indexes. */
export function valueRuns(points: TrendPoint[]): number[][] {
  const runs: number[][] = [];
  let run: number[] = [];
  points.forEach((p, i) => {
    if (hasValue(p)) {
      run.push(i);
    } else if (run.length > 0) {
      runs.push(run);
      run = [];
    }
  });
  if (run.length > 0) runs.push(run);
  return runs;
}

/** The indexes of the points without a reading. */
export function gapIndexes(points: TrendPoint[]): number[] {
  return points.flatMap((p, i) => (hasValue(p) ? [] : [i]));
}

/** The y range over the values present, widened when they are all equal. */
export function valueRange(points: TrendPoint[]): { min: number; max: number } | null {
  const values = points.filter(hasValue).map((p) => p.value);
  if (values.length === 0) return null;
  let min = Math.min(...values);
  let max = Math.max(...values);
  if (min === max) {
    const pad = Math.abs(min) > 0 ? Math.abs(min) * 0.1 : 1;
    min -= pad;
    max += pad;
  }
  return { min, max };
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/** "2025-03-06 10:00 UTC" for a recorded time; any other text as it stands. */
export function timeLabel(recordedAt: string): string {
  if (!RFC3339.test(recordedAt)) return recordedAt;
  const t = new Date(recordedAt);
  if (Number.isNaN(t.getTime())) return recordedAt;
  const iso = t.toISOString();
  return `${iso.slice(0, 10)} ${iso.slice(11, 16)} UTC`;
}

/** The indexes that get an x label: the first, the last and a few between. */
export function labelIndexes(count: number, most = 3): number[] {
  if (count <= 0) return [];
  if (count <= most) return [...Array(count).keys()];
  const out = new Set<number>();
  for (let k = 0; k < most; k++) out.add(Math.round((k * (count - 1)) / (most - 1)));
  return [...out].sort((a, b) => a - b);
}

/**
 * Of the candidate label indexes, those whose labels stand clear of each
 * other: the first and the last are kept, one between only when it is at
 * least `minGap` from both, and a label that repeats its neighbour's text is
 * dropped (samples taken minutes apart share one label).
 */
export function clearLabels(indexes: number[], at: (i: number) => number, label: (i: number) => string, minGap: number): number[] {
  if (indexes.length <= 1) return indexes;
  const first = indexes[0]!;
  const last = indexes[indexes.length - 1]!;
  const kept = [first];
  const clear = (i: number, j: number) => Math.abs(at(i) - at(j)) >= minGap && label(i) !== label(j);
  for (const i of indexes.slice(1, -1)) if (clear(i, kept[kept.length - 1]!) && clear(i, last)) kept.push(i);
  if (clear(last, kept[kept.length - 1]!)) kept.push(last);
  return kept;
}

export function formatValue(v: number, unit: string): string {
  const text = Math.abs(v) >= 100 || Number.isInteger(v) ? v.toFixed(0) : v.toFixed(1);
  return unit === "%" ? `${text}%` : unit === "GB" ? `${text} GB` : text;
}

const W = 600;
const H = 190;
const PAD = { left: 64, right: 16, top: 14, bottom: 34 };

function text(x: number, y: number, content: string, attrs: Record<string, string | number> = {}): SVGElement {
  const t = svg("text", { x, y, "font-size": 13, fill: "currentColor", ...attrs });
  t.textContent = content;
  return t;
}

/** One chart: the SVG picture of a series, with its title and legend. */
export function renderTrendChart(series: TrendSeries): HTMLElement {
  const points = series.points;
  const n = points.length;
  const plotW = W - PAD.left - PAD.right;
  const plotH = H - PAD.top - PAD.bottom;
  const x = (i: number) => PAD.left + (n <= 1 ? plotW / 2 : (i * plotW) / (n - 1));
  const range = valueRange(points);
  const y = (v: number) => (range ? PAD.top + plotH - ((v - range.min) / (range.max - range.min)) * plotH : PAD.top + plotH);
  const axisY = PAD.top + plotH;

  const picture = svg("svg", {
    viewBox: `0 0 ${W} ${H}`,
    width: "100%",
    role: "img",
    class: "trend-svg",
    "data-metric": series.metricKey,
    "aria-label": `${seriesTitle(series)} over ${n} sample${n === 1 ? "" : "s"}`,
  });
  // Axes.
  picture.append(
    svg("line", { x1: PAD.left, y1: PAD.top, x2: PAD.left, y2: axisY, stroke: "#8a94a6", "stroke-width": 1 }),
    svg("line", { x1: PAD.left, y1: axisY, x2: W - PAD.right, y2: axisY, stroke: "#8a94a6", "stroke-width": 1 }),
  );
  if (range) {
    for (const v of [range.min, (range.min + range.max) / 2, range.max]) {
      picture.append(
        svg("line", { x1: PAD.left, y1: y(v), x2: W - PAD.right, y2: y(v), stroke: "#8a94a6", "stroke-opacity": 0.25 }),
        text(PAD.left - 6, y(v) + 4, formatValue(v, series.unit), { "text-anchor": "end", class: "trend-y-label" }),
      );
    }
  } else {
    picture.append(text(PAD.left + plotW / 2, PAD.top + plotH / 2, "No readings in this series", { "text-anchor": "middle", "font-style": "italic" }));
  }
  // The unit beside the axis, where the value labels do not carry it already.
  if (series.unit !== "%" && series.unit !== "GB") {
    picture.append(text(12, PAD.top + plotH / 2, series.unit, { transform: `rotate(-90 12 ${PAD.top + plotH / 2})`, "text-anchor": "middle" }));
  }

  // The line: one path per run of neighbouring values, never across a gap.
  for (const run of valueRuns(points)) {
    const d = run.map((i, k) => `${k === 0 ? "M" : "L"}${x(i).toFixed(1)},${y(points[i].value as number).toFixed(1)}`).join(" ");
    if (run.length > 1) {
      picture.append(svg("path", { d, fill: "none", stroke: "#2f6fde", "stroke-width": 2.5, class: "trend-line", "stroke-linejoin": "round" }));
    }
    for (const i of run) {
      const dot = svg("circle", { cx: x(i), cy: y(points[i].value as number), r: 3.5, fill: "#2f6fde", class: "trend-point" });
      const title = svg("title");
      title.textContent = `${timeLabel(points[i].recordedAt)}: ${formatValue(points[i].value as number, series.unit)}`;
      dot.append(title);
      picture.append(dot);
    }
  }
  // A "no reading" mark on the axis for every gap.
  for (const i of gapIndexes(points)) {
    const mark = svg("g", { class: "trend-gap", "data-index": i });
    mark.append(
      svg("line", { x1: x(i) - 5, y1: axisY - 5, x2: x(i) + 5, y2: axisY + 5, stroke: "#b4462a", "stroke-width": 2 }),
      svg("line", { x1: x(i) - 5, y1: axisY + 5, x2: x(i) + 5, y2: axisY - 5, stroke: "#b4462a", "stroke-width": 2 }),
    );
    const title = svg("title");
    title.textContent = `${timeLabel(points[i].recordedAt)}: no reading`;
    mark.append(title);
    picture.append(mark);
  }
  // Time labels under the axis.
  for (const i of clearLabels(labelIndexes(n), x, (i) => timeLabel(points[i].recordedAt), 160)) {
    const anchor = n > 1 && i === 0 ? "start" : n > 1 && i === n - 1 ? "end" : "middle";
    picture.append(text(x(i), axisY + 20, timeLabel(points[i].recordedAt), { "text-anchor": anchor, class: "trend-x-label" }));
  }

  const gaps = gapIndexes(points).length;
  return h("figure", { class: "card trend-chart", "data-metric": series.metricKey, style: { margin: "0" } },
    h("figcaption", { class: "card-title" }, `${seriesTitle(series)} (${series.unit})`),
    picture,
    h("p", { class: "muted trend-legend" },
      `${n - gaps} reading${n - gaps === 1 ? "" : "s"}`,
      gaps > 0 ? ` · ✕ no reading (${gaps})` : ""));
}

/** The samples as rows of a table, one column per series; gaps read "—". */
export function renderTrendTable(status: HealthTrendsStatus): HTMLElement {
  const series = status.series;
  const times = series[0]?.points.map((p) => p.recordedAt) ?? [];
  return h("table", { class: "trend-table" },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Recorded"),
      ...series.map((s) => h("th", { scope: "col" }, `${seriesTitle(s)} (${s.unit})`)))),
    h("tbody", {}, ...times.map((t, row) => h("tr", {},
      h("th", { scope: "row" }, timeLabel(t)),
      ...series.map((s) => {
        const p = s.points[row];
        return h("td", {}, p && hasValue(p) ? formatValue(p.value, s.unit) : "—");
      })))));
}

/** The whole picture of a health_trends_status answer. */
export function renderHealthTrends(status: HealthTrendsStatus): HTMLElement {
  const root = h("div", { class: "health-trends" });
  const count = status.sampleCount;
  const header = h("div", { class: "trend-header" },
    h("p", { class: "lead trend-count" }, `${count} sample${count === 1 ? "" : "s"}`),
    h("p", { class: "muted trend-note" }, status.note));
  root.append(header);
  if (count === 0) {
    root.append(h("section", { class: "card trend-empty" },
      h("h3", { class: "card-title" }, "No samples yet"),
      h("p", { class: "trend-phrase" }, status.forecast.phrase)));
    return root;
  }
  const charts = h("div", { class: "trend-grid", style: { display: "grid", gridTemplateColumns: "repeat(auto-fit, minmax(520px, 1fr))", gap: "12px", alignItems: "start" } });
  for (const s of status.series) {
    const chart = renderTrendChart(s);
    if (s.metricKey === FREE_DISK_KEY) {
      chart.append(h("div", { class: "trend-forecast" },
        h("p", { class: "trend-phrase" }, status.forecast.phrase),
        h("p", { class: "muted trend-assumptions" }, status.forecast.assumptions)));
    }
    charts.append(chart);
  }
  const table = renderTrendTable(status);
  table.hidden = true;
  const toggle = h("button", { class: "btn btn-ghost", type: "button", "aria-pressed": "false" }, "Show as table");
  toggle.addEventListener("click", () => {
    const showTable = table.hidden;
    table.hidden = !showTable;
    charts.hidden = showTable;
    toggle.textContent = showTable ? "Show as charts" : "Show as table";
    toggle.setAttribute("aria-pressed", String(showTable));
  });
  root.append(h("div", { class: "row" }, toggle), charts, table);
  return root;
}
