// Smart Uninstaller: an application's uninstall plan with its leftovers (all
// selected at first), the folders no installed application claims, and the
// leftovers moved into secure quarantine.

import { card, panelFrame, reclaimIntoQuarantine, replace, scanner, selectList, showResult, type SelectList } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, errorText, formatBytes, plural, toActionResult } from "../lib/panelKit";
import { APPS_UNREAD, type InstalledApp } from "./SoftwareManager";
import type { UninstallPlan } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Smart Uninstaller";

type Plan = UninstallPlan;

export default function createSmartUninstaller(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  let apps: InstalledApp[] = [];
  let plan: Plan | null = null;
  const picker = h("select", { id: "un-app", class: "text-field", onchange: () => void openPlan() });
  const frame = panelFrame({
    className: "smart-uninstaller",
    intro: byLevel(ctx.level, "Remove an app and the files it leaves behind.",
      "An application's uninstall plan with its leftovers, and folders that no installed application claims."),
    onRefresh: () => void read(),
  });
  const planBox = h("div", {});
  const leftovers = selectList({ empty: "No leftovers were found.", onChange: () => (leftBtn.disabled = leftovers.selected().length === 0) });
  const leftBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void reclaim(leftovers, () => openPlan()) },
    byLevel(ctx.level, "Set leftovers aside", "Move selected leftovers into secure quarantine"));
  const orphans = selectList({ empty: "Use “Find unclaimed folders” to look.", onChange: () => (orphanBtn.disabled = orphans.selected().length === 0) });
  const orphanBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void reclaim(orphans, () => findOrphans()) },
    "Move selected into secure quarantine");
  const orphanNote = h("p", { class: "muted small" });
  replace(frame.body,
    card(byLevel(ctx.level, "Choose an app", "Application"),
      h("label", { class: "field", for: "un-app" }, h("span", { class: "field-label" }, "Application to remove"), picker)),
    planBox,
    easy ? null : card("Unclaimed folders", orphanNote, orphans.el,
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void findOrphans() }, "Find unclaimed folders"), orphanBtn)));

  const scan = scanner(frame, {
    module: MODULE,
    command: "software_overview",
    read: () => ipc.softwareOverview(),
    summary: (r) => `Smart Uninstaller — ${plural(r.apps.length, "application")}`,
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    apps = r.apps;
    if (r.discoveryError) frame.status.show(APPS_UNREAD, true);
    replace(picker, h("option", { value: "" }, apps.length === 0 ? "No applications were found" : "Choose…"), ...apps.map((a) => h("option", { value: a.path, selected: plan?.appPath === a.path }, a.name)));
  }

  async function openPlan() {
    const appPath = picker.value;
    if (appPath === "") return replace(planBox);
    frame.busy(true, "Reading the plan…");
    try {
      plan = await ipc.uninstallerPlan({ appPath });
    } catch (e) {
      frame.status.show(errorText(e), true);
      return;
    } finally {
      frame.busy(false);
    }
    if (disposed) return;
    const p = plan;
    const app = apps.find((a) => a.path === appPath);
    // Every leftover of a plan starts selected.
    leftovers.set(p.leftovers.map((l) => ({ key: l.path, name: l.path, sub: easy ? undefined : [l.attribution, l.why].filter(Boolean).join(" · "), bytes: l.sizeBytes })), () => true);
    leftBtn.disabled = leftovers.selected().length === 0;
    replace(planBox, card(p.appName || app?.name || appPath,
      easy ? null : h("p", { class: "muted small care-wrap" }, p.note),
      h("div", { class: "row" }, h("button", { class: "btn btn-danger", type: "button", onclick: () => void uninstall(app?.name ?? p.appName, appPath) }, "Run uninstaller")),
      h("p", { class: "small" }, `Leftovers: ${formatBytes(p.totalBytes)}`),
      leftovers.el, h("div", { class: "row" }, leftBtn)));
  }

  async function findOrphans() {
    frame.busy(true, "Looking for unclaimed folders…");
    try {
      const r = await ipc.uninstallerOrphans();
      if (disposed) return;
      orphanNote.textContent = failureText(r.note);
      orphans.set(r.orphans.map((o) => ({ key: o.path, name: o.path, sub: o.why, bytes: o.sizeBytes })));
    } catch (e) {
      frame.status.show(errorText(e), true);
    } finally {
      frame.busy(false);
    }
  }

  async function uninstall(name: string, path: string) {
    const result = await guard({
      module: MODULE,
      title: `Uninstall ${name}`,
      description: "The application's own uninstaller runs; its leftovers stay listed here to set aside afterwards.",
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "Uninstall",
      run: async () => toActionResult(await ipc.softwareUninstallApp({ path, confirmed: true })),
    });
    showResult(frame, result);
  }

  async function reclaim(list: SelectList, again: () => Promise<void>) {
    await reclaimIntoQuarantine({
      ctx, module: MODULE, category: { id: "uninstaller", label: "Smart Uninstaller" }, frame, reread: again,
      paths: list.selected().map((r) => r.key), bytes: list.total(), offerSnapshot: !ctx.windows,
      reclaim: (paths) => ipc.uninstallerReclaim({ paths }),
    });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
