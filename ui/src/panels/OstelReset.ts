// Restore Peak Performance: the reset's status, and its preview asked for
// through a confirmation. The reset itself is not offered here.

import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { toActionResult } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Restore Peak Performance";

export default function createOstelReset(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "ostel-reset",
    intro: "The one-click responsiveness reset: what it would do, and whether it can run on this computer.",
    onRefresh: () => void read(),
  });
  const statusBox = h("div", {});
  const previewBox = h("div", {});
  const previewBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void preview() }, "Preview the reset");
  replace(frame.body, statusBox, h("div", { class: "row" }, previewBtn), previewBox);

  const scan = scanner(frame, {
    module: MODULE,
    command: "ostel_reset_status",
    read: () => ipc.ostelResetStatus(),
    summary: (s) => `${s.displayName} — ${s.available ? "available" : "not available"}`,
    busyLabel: "Reading…",
  });

  async function read() {
    const s = await scan.run();
    if (disposed || !s) return;
    replace(statusBox, card(s.displayName,
      h("p", {}, h("span", { class: `dot ${s.available ? "dot-ok" : "dot-warn"}`, "aria-hidden": "true" }), " ", s.available ? "Available on this computer." : "Not available on this computer."),
      h("p", { class: "muted small" }, s.reason)));
  }

  async function preview() {
    const result = await guard({
      module: MODULE,
      title: "Preview the reset",
      description: "Asks what the reset would change. Nothing is changed by the preview.",
      hideSessionLogHint: ctx.level === "easy",
      confirmLabel: "Show preview",
      run: async () => toActionResult(await ipc.ostelResetPreview()),
    });
    if (!result || disposed) return;
    showResult(frame, result);
    replace(previewBox, card("Preview", h("p", { class: "care-preview-summary" }, result.summary), h("p", { class: "muted small" }, result.detail)));
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
