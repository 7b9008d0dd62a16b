// Toolbox: the allow-listed system tools (no free-form shell), the
// escalation archive, the power and thermal sample through the helper, and a
// small-file viewer fed by the open dialog. Tool runs, the archive and the
// helper go through the guarded action; viewing a file changes nothing.

import "./toolPanels.css";
import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { chooseOpenFile } from "../lib/dialogs";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { NOT_AVAILABLE_HERE, hostPlatform, runsOn } from "../lib/hostPlatform";
import { errorText, plural, toActionResult, type ActionResult } from "../lib/panelKit";
import { statusTag } from "../lib/status";
import { logEntry } from "../lib/sessionLog";
import type { FileView, ToolboxTool, ToolRunResult } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Toolbox";

export type { FileView, ToolboxTool };
export type ToolRun = ToolRunResult;

/** The catalogue as answered, each tool named (by its id when it has no name). */
export function tools(answer: readonly ToolboxTool[]): ToolboxTool[] {
  return answer.map((t) => ({ ...t, name: t.name || t.id }));
}

/** A run as answered, under the tool's id when the answer has none. */
export function toolRun(answer: ToolRunResult, id: string): ToolRun {
  return { ...answer, id: answer.id || id };
}

/** A file as answered, under the asked path when the answer has none. */
export function fileView(answer: FileView, path: string): FileView {
  return { ...answer, path: answer.path || path };
}

/** What the session log and the status line say about one tool run. */
export function runResult(tool: ToolboxTool, run: ToolRun): ActionResult {
  return {
    ok: run.ok,
    summary: run.ok ? `${tool.name} — sample taken.` : `${tool.name} — no output on this computer.`,
    detail: run.note,
    command: run.command || `toolbox_run ${tool.id}`,
  };
}

const KIND_LABEL: Record<string, string> = { json: "JSON", "json-raw": "JSON (not valid, shown as written)", hex: "Binary, shown as hexadecimal", text: "Text" };

export default function createToolbox(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "toolbox",
    intro: "Named, allow-listed technician tools. Nothing here runs a free command line.",
    onRefresh: () => void read(),
  });
  const policyBox = h("div", {});
  const toolsBox = h("div", {});
  const outputBox = h("div", {});
  const viewerBox = h("div", {});
  const viewerButton = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void viewFile() }, "Open a file…");
  const archiveButton = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void archive() }, "Create escalation archive");
  const powerButton = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void powerSample() }, "Power / thermal sample");
  const escalationNote = h("p", { class: "muted small", hidden: true }, `${NOT_AVAILABLE_HERE}: these use programs of another system.`);
  replace(frame.body,
    policyBox,
    toolsBox,
    outputBox,
    card("Escalation and power",
      h("p", { class: "tool-note" }, "Collect the system's own diagnostic archive for an escalation, or take one power and thermal sample through the helper."),
      h("div", { class: "tool-actions" }, archiveButton, powerButton),
      escalationNote),
    card("File viewer",
      h("p", { class: "tool-note" }, "Shows one small file (up to 256 KiB) read-only: JSON indented, text as it is, anything else as hexadecimal."),
      h("div", { class: "tool-actions" }, viewerButton),
      viewerBox));

  const scan = scanner(frame, {
    module: MODULE,
    command: "toolbox_list",
    read: () => ipc.toolboxList(),
    summary: (r) => `Toolbox — ${plural(tools(r).length, "allow-listed tool")}`,
    busyLabel: "Reading the toolbox…",
  });

  async function read() {
    const [answer, note, host] = await Promise.all([scan.run(), ipc.toolboxPolicyNote().catch(() => null), hostPlatform()]);
    if (disposed) return;
    archiveButton.disabled = !runsOn(host.os, "tool", "sysdiagnose");
    powerButton.disabled = !runsOn(host.os, "helper", "powermetrics");
    escalationNote.hidden = !archiveButton.disabled && !powerButton.disabled;
    const here = (t: ToolboxTool) => runsOn(host.os, "tool", t.id);
    replace(policyBox, typeof note === "string" && note !== "" ? card("No free shell", h("p", { class: "tool-note" }, note)) : null);
    if (answer === null) return;
    const list = tools(answer).sort((a, b) => Number(here(b)) - Number(here(a)));
    replace(toolsBox, card("Tools",
      list.length === 0 ? h("p", { class: "muted small" }, "No tools are listed.") : h("ul", { class: "care-rows tb-rows" }, ...list.map((t) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, t.name),
          h("span", { class: "muted small care-wrap" }, t.description)),
        h("div", { class: "care-row-end" },
          !here(t) ? statusTag("not-available", NOT_AVAILABLE_HERE) : t.needsAdmin ? h("span", { class: "sev-tag" }, "Needs administrator") : null,
          h("span", { class: "muted small" }, t.sampleSecs > 0 ? `${t.sampleSecs} s sample` : "Snapshot"),
          h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Run ${t.name}`, disabled: !here(t), onclick: () => void runTool(t) }, "Run")))))));
  }

  async function runTool(t: ToolboxTool) {
    let run: ToolRun | null = null;
    const result = await guard({
      module: MODULE,
      title: `Run ${t.name}`,
      description: t.description,
      undoHint: "Nothing to undo: the tool only reads.",
      confirmLabel: "Run tool",
      run: async () => {
        run = toolRun(await ipc.toolboxRun({ id: t.id }), t.id);
        return runResult(t, run);
      },
    });
    if (!result || disposed || run === null) return;
    showResult(frame, result);
    showOutput(t, run);
  }

  function showOutput(t: ToolboxTool, run: ToolRun) {
    replace(outputBox, card(`Output: ${t.name}`,
      run.command ? h("p", { class: "small mono" }, run.command) : null,
      run.note ? h("p", { class: "tool-note" }, run.note) : null,
      run.ok
        ? h("pre", { class: "tool-output mono" }, run.text)
        : h("div", {},
          h("p", { class: "small" }, "This tool is not available on this computer, or it gave no output."),
          run.text ? h("details", { class: "fold" }, h("summary", { class: "small" }, "What the tool reported"), h("pre", { class: "tool-output wrap mono" }, run.text)) : null)));
  }

  async function archive() {
    const result = await guard({
      module: MODULE,
      title: "Create escalation archive",
      description: "Collects the system's own diagnostic archive for handing to a specialist.",
      undoHint: "Nothing to undo: the archive only collects information.",
      confirmLabel: "Create archive",
      run: async () => toActionResult(await ipc.toolboxSysdiagnose()),
    });
    if (!result || disposed) return;
    showActionOutput("Escalation archive", result);
  }

  async function powerSample() {
    const result = await guard({
      module: MODULE,
      title: "Power / thermal sample",
      description: "Takes one power and thermal sample through the privileged helper.",
      undoHint: "Nothing to undo: the sample only reads.",
      confirmLabel: "Take sample",
      run: async () => toActionResult(await ipc.helperRun({ actionId: "powermetrics" })),
    });
    if (!result || disposed) return;
    showActionOutput("Power / thermal sample", result);
  }

  function showActionOutput(title: string, result: ActionResult) {
    showResult(frame, result);
    const detail = plainDetail(result.detail);
    replace(outputBox, card(title,
      h("p", { class: "small" }, result.summary || (result.ok ? "Done." : "Nothing was done.")),
      detail ? h("p", { class: "tool-note" }, detail) : null));
  }

  async function viewFile() {
    const path = await chooseOpenFile("Choose a file to view");
    if (path === null || disposed) return;
    viewerButton.disabled = true;
    frame.status.show("");
    try {
      const view = fileView(await ipc.toolboxViewFile({ path }), path);
      void logEntry({ module: MODULE, kind: "read", summary: view.ok ? `Viewed ${view.path}` : `Could not view ${view.path}`, command: "toolbox_view_file", result: view.ok ? (KIND_LABEL[view.kind] ?? view.kind) : view.text });
      if (disposed) return;
      replace(viewerBox,
        h("p", { class: "small mono tool-path" }, view.path),
        view.ok
          ? h("div", {}, h("p", { class: "tool-note" }, KIND_LABEL[view.kind] ?? view.kind), view.text === "" ? h("p", { class: "muted small" }, "The file is empty.") : h("pre", { class: "tool-output mono" }, view.text))
          : h("p", { class: "status-line status-error" }, view.text || "The file could not be shown."));
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    } finally {
      viewerButton.disabled = false;
    }
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
