// Smart Scan: one dry run over cleanup, clutter, host protection and privacy.
// Its steps arrive as "smart-scan-progress" events while the panel is shown;
// a recommendation can be pinned to the visit's report as a finding.

import { card, tile, panelFrame, replace, scanner } from "../lib/careKit";
import { h } from "../lib/dom";
import { onEvent } from "../lib/events";
import { byLevel, formatBytes } from "../lib/panelKit";
import { pageText } from "../lib/clientText";
import { NOT_MEASURED, stepClass, stepWord } from "../lib/status";
import type { SmartScanReport, StepRow } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Smart Scan";
export const PROGRESS_EVENT = "smart-scan-progress";

/** One row of the scan, as the event and the answer carry it. */
type StepProgress = StepRow;

type Report = SmartScanReport;

export default function createSmartScan(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const steps = new Map<string, StepProgress>();
  const pinned = new Set<string>();
  let report: Report | null = null;
  const stepsBox = h("ol", { class: "steps care-steps", "aria-label": "Scan steps" });
  const resultBox = h("div", { class: "care-result" });
  const frame = panelFrame({
    className: "smart-scan",
    intro: byLevel(ctx.level, "A quick look at space, clutter, protection and privacy. Nothing is changed.",
      "One dry run over cleanup, clutter, host protection and privacy; nothing is deleted or changed."),
    refreshLabel: "Run Smart Scan",
    onRefresh: () => void run(),
  });
  replace(frame.body, card(byLevel(ctx.level, "Progress", "Steps"), stepsBox), resultBox);
  const scan = scanner(frame, { module: MODULE, command: "smart_scan_run", read: () => ipc.smartScanRun(), busyLabel: "Scanning…" });

  function renderSteps() {
    replace(stepsBox, ...[...steps.values()].map((s) => {
      // The posture row of a scan whose posture measured nothing says so in words.
      const unmeasured = s.id === "posture" && report?.postureVerdict === "unknown";
      const summary = unmeasured ? `Posture ${NOT_MEASURED} (no check could run)` : s.summary;
      return h("li", { class: stepClass(s.status, summary), "data-step": s.id },
        h("span", { class: "step-dot", "aria-hidden": "true" }),
        h("span", { class: "step-label" }, s.label),
        h("span", { class: "step-status" }, stepWord(s.status, summary, easy)),
        summary && !easy && pageText(ctx.level, summary) ? h("span", { class: "step-summary muted small" }, pageText(ctx.level, summary)) : null);
    }));
    if (steps.size === 0) stepsBox.append(h("li", { class: "muted small" }, "Not run yet."));
  }

  function renderResult() {
    if (!report) return replace(resultBox);
    const r = report;
    replace(resultBox,
      h("div", { class: "tiles" },
        tile(byLevel(ctx.level, "Space you can free", "Reclaimable"), formatBytes(r.reclaimableBytes)),
        tile(byLevel(ctx.level, "Large old files", "Large & old files"), String(r.largeOldCount)),
        tile("Duplicate groups", String(r.duplicateGroups)),
        tile(byLevel(ctx.level, "Protection score", "Posture"), r.postureVerdict === "unknown" ? NOT_MEASURED : `${r.postureScore}/100`),
        tile(byLevel(ctx.level, "Browsing traces", "Privacy footprint"), formatBytes(r.privacyFootprintBytes))),
      card("Recommendations", h("ul", { class: "care-recs" }, ...r.recommendations.map((rec) =>
        h("li", { class: "care-rec" }, h("span", {}, rec),
          h("button", {
            class: "btn btn-ghost btn-sm", type: "button", disabled: pinned.has(rec),
            onclick: () => pin(rec),
          }, pinned.has(rec) ? "Pinned" : "Pin to report"))))));
  }

  function pin(rec: string) {
    if (pinned.has(rec)) return;
    pinned.add(rec);
    visit.addFinding({ module: MODULE, severity: "info", title: "Optimisation recommendation", detail: rec, action: "" });
    renderResult();
  }

  async function run() {
    if (scan.running()) return;
    steps.clear();
    renderSteps();
    const result = await scan.run();
    if (disposed || !result) return;
    report = result;
    // The answer carries every row too: the view ends complete even if an event was missed.
    for (const s of result.steps ?? []) steps.set(s.id, s);
    renderSteps();
    renderResult();
  }

  let disposed = false;
  const stop = onEvent<StepProgress>(PROGRESS_EVENT, (p) => {
    if (disposed || !p || typeof p.id !== "string") return;
    steps.set(p.id, p);
    renderSteps();
    const done = [...steps.values()].filter((s) => s.status !== "run").length;
    frame.busy(scan.running(), "Scanning…", Math.min(1, done / 5));
  });
  renderSteps();
  void run();
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      stop();
    },
  };
}

