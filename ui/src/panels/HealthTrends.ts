// Health Trends: the samples kept on this device, one chart per series with
// the missing readings drawn as gaps, the storage forecast in months with its
// range, and a manual capture of the current metrics through the guarded
// action, after which the picture is drawn again.

import { card, panelFrame, replace, scanner, showResult, tile } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { plural } from "../lib/panelKit";
import { captureArgs, type CaptureArgs } from "../lib/trendCapture";
import { renderHealthTrends, timeLabel, type HealthForecast } from "../lib/trendChart";
import type { Panel, PanelContext } from "./types";

const MODULE = "Health Trends";

function months(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

/** The forecast in months with its range, or null when there is none. */
export function forecastMonths(f: HealthForecast | null | undefined): { mid: string; range: string } | null {
  if (!f || !f.ok || typeof f.monthsMid !== "number" || !Number.isFinite(f.monthsMid)) return null;
  const low = typeof f.monthsLow === "number" && Number.isFinite(f.monthsLow) ? f.monthsLow : null;
  const high = typeof f.monthsHigh === "number" && Number.isFinite(f.monthsHigh) ? f.monthsHigh : null;
  return {
    mid: `About ${months(f.monthsMid)} month${f.monthsMid === 1 ? "" : "s"}`,
    range: low !== null && high !== null ? `${months(low)}–${months(high)} months` : "Not known",
  };
}

function gb(v: number | null): string {
  return v === null ? "not measured" : `${v.toFixed(2)} GB`;
}

/** The capture's outcome in words, from what was sent. */
function captureSummary(args: CaptureArgs): string {
  const memory = args.memUsedGb !== null && args.memTotalGb !== null
    ? `${args.memUsedGb.toFixed(2)} of ${args.memTotalGb.toFixed(2)} GB memory in use`
    : "memory not measured";
  const disk = args.diskUsedPct === null ? "disk use not measured" : `disk ${Math.round(args.diskUsedPct)}% used`;
  return `Health sample recorded — ${gb(args.freeDiskGb)} free, ${disk}, ${memory}.`;
}

export default function createHealthTrends(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const expert = ctx.level === "expert";
  const guard = useGuardedAction();
  let disposed = false;
  const captureBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void capture() }, "Capture now");
  const frame = panelFrame({
    className: "health-trends-panel",
    intro: "Disk, memory and score readings kept on this device over visits. A reading that was not taken is shown as a gap, never as zero.",
    onRefresh: () => void read(),
    extra: [captureBtn],
  });
  const forecast = h("div", {});
  const picture = h("div", { class: "ht-picture" });
  replace(frame.body, card("Storage forecast", forecast), picture);

  const scan = scanner(frame, {
    module: MODULE,
    command: "health_trends_status",
    read: () => ipc.healthTrendsStatus(),
    summary: (r) => {
      const f = forecastMonths(r.forecast);
      return `Health Trends — ${plural(r.sampleCount ?? 0, "sample")}${f ? ` · storage ${f.mid.toLowerCase()} (range ${f.range})` : ""}`;
    },
    busyLabel: "Reading health trends…",
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    const f = forecastMonths(r.forecast);
    replace(forecast,
      h("div", { class: "tiles" },
        tile("Free space lasts", f ? f.mid : "No forecast yet"),
        tile("Range", f ? f.range : "—")),
      h("p", { class: "small ht-phrase" }, r.forecast?.phrase ?? ""),
      expert && r.storePath ? h("p", { class: "muted small" }, "Samples are kept in ", h("span", { class: "mono" }, r.storePath)) : null);
    replace(picture, renderHealthTrends(r));
  }

  async function capture() {
    const result = await guard({
      module: MODULE,
      title: "Capture a health sample",
      description: "Reads this computer's disk, memory and swap use now and adds them to its health trends.",
      confirmLabel: "Capture",
      run: async () => {
        const snapshot = await ipc.sessionMetricsSnapshot();
        const args = captureArgs(snapshot);
        const stored = await ipc.healthTrendsCapture({ ...args });
        const at = timeLabel(stored.recordedAt);
        return { ok: true, summary: captureSummary(args), detail: at ? `Recorded ${at}` : "", command: "health_trends_capture" };
      },
    });
    if (!result || disposed) return;
    await read();
    showResult(frame, result);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
