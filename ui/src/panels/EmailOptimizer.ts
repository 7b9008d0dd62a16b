// Email Optimiser: mail search indexes and caches. Mail itself is never
// deleted. Refused targets are listed from the result.

import { card, panelFrame, refusedList, replace, scanner, selectList, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, toActionResult } from "../lib/panelKit";
import { developerMarkers } from "../lib/clientText";
import type { Panel, PanelContext } from "./types";

const MODULE = "Email Optimiser";

export default function createEmailOptimizer(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "email-optimizer",
    intro: byLevel(ctx.level, "Speed up mail search and free its caches. Your mail is never deleted.", "Mail search indexes and caches; mail data is never deleted."),
    onRefresh: () => void read(),
  });
  const list = selectList({ empty: "No mail caches were found.", onChange: () => (rebuild.disabled = clearBtn.disabled = list.selected().length === 0) });
  const rebuild = h("button", { class: "btn btn-ghost", type: "button", disabled: true, onclick: () => void act("rebuildIndex") }, "Rebuild search index");
  const clearBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void act("clearCache") }, "Clear cache");
  const policy = h("ul", { class: "muted small" });
  const refused = h("div", {});
  replace(frame.body, card("Mail caches", list.el, h("div", { class: "row" }, rebuild, clearBtn), refused), easy ? null : card("Never touched", policy));

  const scan = scanner(frame, { module: MODULE, command: "email_optimizer_scan", read: () => ipc.emailOptimizerScan() });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    frame.status.show(r.summary);
    // A line of the policy for the people who build VELK is not the client's to read.
    replace(policy, ...r.refusedPolicy.filter((p) => ctx.level === "expert" || developerMarkers(p).length === 0).map((p) => h("li", {}, p)));
    list.set(r.targets.map((t) => ({
      key: t.id, name: `${t.client} · ${t.displayName}`, sub: [t.path, t.riskNote].filter(Boolean).join(" · "), bytes: t.sizeBytes,
      ...(t.clearable ? {} : { locked: t.tccBlocked ? "Needs permission" : "Kept" }),
    })));
  }

  async function act(action: "rebuildIndex" | "clearCache") {
    const targetIds = list.selected().map((r) => r.key);
    let raw: unknown = null;
    const result = await guard({
      module: MODULE,
      title: action === "rebuildIndex" ? "Rebuild the mail search index" : "Clear mail caches",
      description: action === "rebuildIndex"
        ? "Mail search is slower for a while as the index is rebuilt. No mail is deleted."
        : "Cached attachments and previews download again when needed. No mail is deleted.",
      hideSessionLogHint: easy,
      confirmLabel: action === "rebuildIndex" ? "Rebuild" : "Clear cache",
      run: async () => toActionResult((raw = await ipc.emailOptimizerAction({ request: { action, targetIds, confirmed: true } }))),
    });
    if (!result) return;
    showResult(frame, result);
    replace(refused, refusedList(raw, "Refused targets:"));
    await read();
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
