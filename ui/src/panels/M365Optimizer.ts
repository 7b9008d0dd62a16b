// Microsoft 365: Teams, Outlook, OneDrive and Office caches. The sync root
// is never touched. A preview is a dry run (logged as a read); the clear
// itself cannot be undone and carries its token.

import { logEntry } from "../lib/sessionLog";
import { card, irreversibleAction, panelFrame, replace, scanner, selectList, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { byLevel, errorText, switchControl, toActionResult } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Microsoft 365";

export default function createM365Optimizer(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  let disposed = false;
  let forceQuitTeams = false;
  let teamsRunning = false;
  const frame = panelFrame({
    className: "m365",
    intro: byLevel(ctx.level, "Clear Microsoft 365 caches. Your files in OneDrive are never touched.",
      "Teams, Outlook, OneDrive and Office caches; the OneDrive sync root is never touched."),
    onRefresh: () => void read(),
  });
  const list = selectList({ empty: "No Microsoft 365 caches were found.", onChange: () => updateButtons() });
  const switchBox = h("div", {});
  const previewBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void preview() }, "Preview");
  const clearBtn = h("button", { class: "btn btn-danger", type: "button", onclick: () => void clearNow() }, "Clear selected caches");
  replace(frame.body, card("Caches", list.el, switchBox, h("div", { class: "row" }, previewBtn, clearBtn)));
  const updateButtons = () => {
    previewBtn.disabled = clearBtn.disabled = list.selected().length === 0;
  };
  const renderSwitch = () => replace(switchBox, teamsRunning
    ? switchControl("Close Teams first", forceQuitTeams, () => { forceQuitTeams = !forceQuitTeams; renderSwitch(); })
    : null);

  const scan = scanner(frame, { module: MODULE, command: "m365_scan", read: () => ipc.m365Scan() });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    frame.status.show(r.summary);
    teamsRunning = r.teamsRunning;
    renderSwitch();
    list.set(r.targets.map((t) => ({
      key: t.id, name: t.displayName, sub: easy ? undefined : [t.path, t.riskNote].filter(Boolean).join(" · "), bytes: t.sizeBytes,
      ...(t.clearable ? {} : { locked: t.present ? "Kept" : "Not present" }),
    })), () => true);
    updateButtons();
  }

  const request = (confirmed: boolean) => ({ targetIds: list.selected().map((r) => r.key), confirmed, forceQuitTeams });

  async function preview() {
    try {
      const r = toActionResult(await ipc.m365Clear(request(false)));
      void logEntry({ module: MODULE, kind: "read", summary: r.summary, command: r.command || "m365_clear dry-run", result: r.detail });
      frame.status.show(r.summary, !r.ok);
    } catch (e) {
      frame.status.show(errorText(e), true);
    }
  }

  async function clearNow() {
    const req = request(true);
    const result = await irreversibleAction({
      module: MODULE,
      title: "Clear Microsoft 365 caches",
      description: `${req.targetIds.length} cache folders are deleted; the apps rebuild them.${forceQuitTeams ? " Teams is closed first." : ""}`,
      hideSessionLogHint: easy,
      confirmLabel: "Clear permanently",
      subject: () => "m365-clear",
      run: (consent) => ipc.m365Clear(req, consent),
    });
    showResult(frame, result);
    if (result) await read();
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
