// Optimise: maintenance actions with honest descriptions of what each does.
// A successful action is recorded as maintenance in the visit.

import { panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, moreDetail, plural, toActionResult } from "../lib/panelKit";
import { pageText } from "../lib/clientText";
import type { OptimizeInsight } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Optimise";

type Insight = OptimizeInsight;

export default function createOptimize(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "optimize",
    intro: byLevel(ctx.level, "Quick fixes, each with what it really does.", "Maintenance actions with honest descriptions of their effect."),
    onRefresh: () => void read(),
  });
  const list = h("ul", { class: "care-rows care-insights" });
  replace(frame.body, h("div", { class: "card" }, list));

  const scan = scanner(frame, {
    module: MODULE,
    command: "optimize_insights",
    read: () => ipc.optimizeInsights(),
    summary: (r) => `Optimise — ${plural(r.length, "suggestion")}`,
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    const insights = r;
    replace(list, ...insights.map((i) => h("li", { class: "care-row care-insight" },
      h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, i.title),
        easy
          ? h("span", { class: "muted small care-wrap" }, pageText(ctx.level, i.honestLabel) || pageText(ctx.level, i.detail))
          : h("span", { class: "muted small care-wrap" }, pageText(ctx.level, i.detail)),
        !i.honestLabel ? null
          : easy ? moreDetail(ctx.level, h("span", { class: "muted small care-wrap" }, pageText(ctx.level, i.detail)))
          : pageText(ctx.level, i.honestLabel) ? h("span", { class: "small care-honest" }, pageText(ctx.level, i.honestLabel)) : null),
      i.actionId
        ? h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Run ${i.title}`, onclick: () => void run(i) }, "Run")
        : h("span", { class: "sev-tag" }, "Not offered"))));
    if (insights.length === 0) list.append(h("li", { class: "muted small" }, "Nothing to do right now."));
  }

  async function run(i: Insight) {
    const actionId = i.actionId!;
    const result = await guard({
      module: MODULE,
      title: i.title,
      description: pageText(ctx.level, i.honestLabel || i.detail) || i.title,
      hideSessionLogHint: easy,
      confirmLabel: "Run",
      run: async () => toActionResult(await ipc.optimizeRun({ actionId })),
    });
    if (!result) return;
    if (result.ok) visit.recordMaintenanceAction(actionId);
    showResult(frame, result);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
