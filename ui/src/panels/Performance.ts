// Performance: memory pressure, processes, startup items and user caches,
// read again every 12 seconds while the panel is shown. A tick that comes
// while the previous read still runs is skipped.

import { card, tile, irreversibleAction, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { osName } from "../lib/platform";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, byPlatform, formatBytes, toActionResult } from "../lib/panelKit";
import { meter } from "../lib/meter";
import type { PerformanceOverview } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Performance";
export const REFRESH_MS = 12_000;

type Overview = PerformanceOverview;

/** A process id for a kill: a whole number above 0, else null. */
export function validPid(value: unknown): number | null {
  const n = typeof value === "string" && /^\s*\d+\s*$/.test(value) ? Number(value) : value;
  return typeof n === "number" && Number.isSafeInteger(n) && n > 0 && n <= 0xffffffff ? n : null;
}

export default function createPerformance(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "performance",
    intro: byLevel(ctx.level, "What is using this computer's memory and processor right now.",
      "Memory pressure, the busiest processes, startup items and user caches; read again every 12 seconds."),
    onRefresh: () => void read(),
  });
  const tiles = h("div", { class: "tiles" });
  const procs = h("ul", { class: "care-rows" });
  const startup = h("ul", { class: "care-rows" });
  const caches = h("div", {});
  const pidField = h("input", { type: "text", id: "perf-pid", class: "text-field", inputmode: "numeric", autocomplete: "off" });
  replace(frame.body, tiles,
    card(byLevel(ctx.level, "Busiest apps", "Processes"), procs),
    easy ? null : card("End a process by id",
      h("div", { class: "row" },
        h("label", { class: "field field-inline", for: "perf-pid" }, h("span", { class: "field-label" }, "Process id"), pidField),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void kill(pidField.value, `process ${pidField.value.trim()}`) }, "End process"))),
    card(byLevel(ctx.level, "Starts with the computer", "Startup items"), startup),
    caches);

  const scan = scanner(frame, {
    module: MODULE,
    command: "performance_overview",
    read: () => ipc.performanceOverview(),
    summary: (r) => `Performance — memory ${r.memUsedGb.toFixed(1)} of ${r.memTotalGb.toFixed(1)} GB, ${r.processes.length} process${r.processes.length === 1 ? "" : "es"}`,
    busyLabel: "Reading…",
  });

  async function read(quiet = false) {
    const r = await scan.run(quiet);
    if (disposed || !r) return;
    render(r);
  }

  function render(r: Overview) {
    replace(tiles,
      h("div", { class: "tile" }, h("span", { class: "tile-label" }, byLevel(ctx.level, "Memory in use", "Memory used")),
        h("span", { class: "tile-value" }, `${r.memUsedGb.toFixed(1)} / ${r.memTotalGb.toFixed(1)} GB`),
        meter("Memory in use", r.memTotalGb > 0 ? (r.memUsedGb / r.memTotalGb) * 100 : 0)),
      tile(byLevel(ctx.level, "Overflow memory", "Swap used"), `${r.swapUsedGb.toFixed(1)} GB`),
      tile("Processes", String(r.processes.length)));
    replace(procs, ...r.processes.slice(0, easy ? 8 : 25).map((p) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, p.name),
        h("span", { class: "muted small" }, easy ? `${p.cpu.toFixed(0)} % processor` : ["pid " + p.pid, p.user && p.user !== "—" ? p.user : "", `${p.cpu.toFixed(1)} % CPU`].filter(Boolean).join(" · "))),
      h("div", { class: "care-row-end" },
        // The list is ordered by processor use: its bar shows that, per core as Vitals does.
        meter(`${p.name} processor`, p.cpu, "meter-sm"),
        h("span", { class: "care-size" }, `${p.memMb.toFixed(0)} MB`),
        p.killable ? h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `End ${p.name}`, onclick: () => void kill(p.pid, p.name) }, "End") : null))));
    if (r.processes.length === 0) procs.append(h("li", { class: "muted small" }, "No processes were listed."));
    const items = [...r.loginItems.map((i) => `${i.name} · ${i.source}`), ...r.launchAgents.map((a) => `${a.label}${a.disabled ? " (off)" : ""}`)];
    replace(startup, ...items.map((t) => h("li", { class: "care-row" }, h("span", { class: "care-name" }, t))));
    if (items.length === 0) startup.append(h("li", { class: "muted small" }, "No startup items were found."));
    const total = r.cacheTargets.reduce((n, c) => n + c.sizeMb, 0);
    replace(caches, card(byLevel(ctx.level, "App caches", "User caches"),
      h("ul", { class: "care-rows" }, ...r.cacheTargets.map((c) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, c.label), easy ? null : h("span", { class: "muted small" }, c.path)),
        h("span", { class: "care-size" }, formatBytes(c.sizeMb * 1024 * 1024)))),
        r.cacheTargets.length === 0 ? h("li", { class: "muted small care-empty" }, "No user caches were found.") : null),
      h("div", { class: "row" },
        h("button", { class: "btn btn-danger", type: "button", disabled: r.cacheTargets.length === 0, onclick: () => void purge(total) }, "Clear user caches"),
        easy || osName() !== "macOS" ? null : h("button", { class: "btn btn-ghost", type: "button", onclick: () => void reindex() }, "Rebuild search index"))));
  }

  async function kill(value: unknown, name: string) {
    const pid = validPid(value);
    if (pid === null) {
      frame.status.show("A process id is a whole number above 0.", true);
      return;
    }
    const result = await guard({
      module: MODULE,
      title: `End ${name}`,
      description: byLevel(ctx.level, "The app closes at once; unsaved work in it is lost.", `Process ${pid} is stopped; unsaved work in it is lost.`),
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "End process",
      run: async () => toActionResult(await ipc.performanceKillProcess({ pid })),
      secondary: easy ? undefined : {
        label: byPlatform("End as administrator", "End with the helper"),
        run: async () => toActionResult(await ipc.helperRun({ actionId: "kill", arg: String(pid) })),
      },
    });
    showResult(frame, result);
    if (result) await read();
  }

  async function purge(totalMb: number) {
    const result = await irreversibleAction({
      module: MODULE,
      title: "Clear user caches",
      description: `About ${formatBytes(totalMb * 1024 * 1024)} of application caches is deleted; apps rebuild them as needed.`,
      hideSessionLogHint: easy,
      confirmLabel: "Clear caches",
      subject: () => "perf-cache-clear",
      run: (consent) => ipc.performancePurgeCaches({}, consent),
    });
    showResult(frame, result);
    if (result) await read();
  }

  async function reindex() {
    const result = await guard({
      module: MODULE,
      title: "Rebuild the search index",
      description: "Search results are incomplete for a while as the index is rebuilt.",
      confirmLabel: "Rebuild",
      run: async () => toActionResult(await ipc.performanceReindexSpotlight()),
    });
    showResult(frame, result);
  }

  void read();
  const timer = setInterval(() => {
    if (!scan.running()) void read(true);
  }, REFRESH_MS);
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      clearInterval(timer);
    },
  };
}

