// Runbooks: vetted one-click fixes. Each run is confirmed with what the
// runbook changes as the description and how it is undone, and is recorded
// in the session log with its result.

import "./toolPanels.css";
import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { NOT_AVAILABLE_HERE, hostPlatform, runsOn } from "../lib/hostPlatform";
import { plural, toActionResult, type ActionResult } from "../lib/panelKit";
import { statusTag } from "../lib/status";
import type { CommandRunbook } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Runbooks";

export type { CommandRunbook };

/** The catalogue as answered, each runbook named (by its id when it has no name). */
export function runbookRows(answer: readonly CommandRunbook[]): CommandRunbook[] {
  return answer.map((r) => ({ id: r.id, name: r.name || r.id, changes: r.changes, undo: r.undo, needsAdmin: r.needsAdmin }));
}

export default function createRunbooks(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "runbooks",
    intro: "Vetted one-click fixes. Each one says what it changes and how it is undone before it runs, and the session log records what it did.",
    onRefresh: () => void read(),
  });
  const listBox = h("div", {});
  const resultBox = h("div", {});
  replace(frame.body, resultBox, listBox);

  const scan = scanner(frame, {
    module: MODULE,
    command: "runbooks_list",
    read: () => ipc.runbooksList(),
    summary: (r) => `Runbooks — ${plural(runbookRows(r).length, "runbook")} listed`,
    busyLabel: "Reading the runbooks…",
  });

  async function read() {
    const [answer, host] = await Promise.all([scan.run(), hostPlatform()]);
    if (disposed || answer === null) return;
    const rows = runbookRows(answer);
    // What this system cannot run is listed as such, its button disabled; runnable ones come first.
    const here = (r: CommandRunbook) => runsOn(host.os, "runbook", r.id);
    rows.sort((a, b) => Number(here(b)) - Number(here(a)));
    const runnable = rows.filter(here).length;
    replace(listBox, card("Runbooks",
      rows.length > 0 && runnable < rows.length
        ? h("p", { class: "muted small" }, runnable === 0
          ? "None of these fixes can run on this computer: they are written for another operating system."
          : `${runnable} of these ${rows.length} fixes can run on this computer; the others are written for another operating system.`)
        : null,
      rows.length === 0 ? h("p", { class: "muted small" }, "No runbooks are available on this computer.") : h("ul", { class: "care-rows rb-rows" }, ...rows.map((r) =>
        h("li", { class: "care-row" },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name" }, r.name),
            h("span", { class: "small care-wrap" }, r.changes),
            h("span", { class: "small care-wrap rb-undo" }, `Undo: ${r.undo}`)),
          h("div", { class: "care-row-end" },
            !here(r) ? statusTag("not-available", NOT_AVAILABLE_HERE) : r.needsAdmin ? h("span", { class: "sev-tag" }, "Needs administrator") : null,
            h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Run ${r.name}`, disabled: !here(r), onclick: () => void run(r) }, "Run")))))));
  }

  async function run(r: CommandRunbook) {
    const result = await guard({
      module: MODULE,
      title: `Run “${r.name}”`,
      description: r.changes,
      undoHint: r.undo,
      confirmLabel: "Run runbook",
      run: async () => {
        const answer = toActionResult(await ipc.runbookRun({ id: r.id }));
        return { ...answer, command: answer.command || `runbook_run ${r.id}` };
      },
    });
    if (!result || disposed) return;
    showOutcome(r, result);
  }

  function showOutcome(r: CommandRunbook, result: ActionResult) {
    showResult(frame, { ...result, summary: plainDetail(result.summary) || (result.ok ? `${r.name} finished.` : `${r.name} could not run on this computer.`) });
    replace(resultBox, card(`Last run: ${r.name}`,
      h("p", { class: "small" }, result.ok ? "Finished." : "Did not complete."),
      result.detail ? h("details", { class: "fold" }, h("summary", { class: "small" }, "What the runbook reported"), h("pre", { class: "tool-output wrap mono" }, result.detail)) : null));
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
