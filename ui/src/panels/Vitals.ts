// Vitals: processor, memory, disk, battery, network and temperature at a
// glance, the busiest processes and what is worth noting. A full refresh also
// reads the machine's identity and its protection posture and records both in
// the visit (the first posture as "before", later ones as "after").

import { card, panelFrame, replace } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { byLevel, errorText } from "../lib/panelKit";
import type { Posture } from "../lib/session";
import { NOT_MEASURED_ENTRY, postureEntry, postureMeasured } from "../lib/posture";
import { logEntry } from "../lib/sessionLog";
import { meter } from "../lib/meter";
import { NOT_MEASURED } from "../lib/status";
import type { VitalsReading } from "../lib/records";
import type { Panel, PanelContext } from "./types";
import { textOf } from "../lib/format";

const MODULE = "Vitals";

type Json = Record<string, unknown>;
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

type VitalsRead = VitalsReading;

const gb = (v: unknown): string => (num(v) === null ? "—" : `${num(v)!.toFixed(1)} GB`);
const pct = (used: unknown, total: unknown): number | null => {
  const u = num(used);
  const t = num(total);
  return u === null || t === null || t <= 0 ? null : (u / t) * 100;
};

/** The figures worth a technician's attention, as plain sentences. */
export function notable(v: Partial<VitalsRead> | null, battery: Json | null, network: Json | null): string[] {
  const out: string[] = [];
  if (v) {
    const disk = pct(v.diskUsedGb, v.diskTotalGb);
    if (disk !== null && disk >= 90) out.push(`The system disk is ${Math.round(disk)} % full; free space is low.`);
    const mem = pct(v.memUsedGb, v.memTotalGb);
    if (mem !== null && mem >= 90) out.push(`Memory is ${Math.round(mem)} % in use; programs may slow down.`);
    const cpu = num(v.cpuPercent);
    if (cpu !== null && cpu >= 90) out.push(`The processor is busy (${Math.round(cpu)} %).`);
    const swap = num(v.swapUsedGb);
    if (swap !== null && swap >= 1) out.push(`${swap.toFixed(1)} GB of memory has moved to disk (swap).`);
  }
  if (battery?.present === true) {
    const condition = textOf(battery.condition);
    if (condition !== "" && !/^(normal|good|ok)$/i.test(condition)) out.push(`Battery condition: ${plainDetail(condition)}`);
  }
  if (network && network.online === false) out.push("This computer appears to be offline.");
  return out;
}

export default function createVitals(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  let disposed = false;
  let reading = false;
  const full = h("button", { class: "btn btn-primary", type: "button", onclick: () => void read(true) }, "Full refresh");
  const frame = panelFrame({
    className: "vitals",
    intro: byLevel(ctx.level, "How this computer is doing right now.",
      "Live health at a glance, the busiest processes and findings worth noting. A full refresh also reads the machine identity and the protection posture."),
    onRefresh: () => void read(false),
    extra: [full],
  });
  const tiles = h("div", { class: "tiles" });
  const notes = h("div", {});
  const procs = h("div", {});
  const power = h("div", {});
  const identity = h("div", {});
  replace(frame.body,
    card("At a glance", tiles),
    notes,
    h("div", { class: "dg-grid" }, card("Battery, network and temperature", power), card("Busiest processes", procs)),
    identity);

  async function settle<T>(p: Promise<T>): Promise<{ value: T | null; error: string | null }> {
    try {
      return { value: await p, error: null };
    } catch (e) {
      return { value: null, error: failureText(errorText(e)) };
    }
  }

  async function read(fullRefresh: boolean) {
    if (reading) return;
    reading = true;
    full.disabled = true;
    frame.busy(true, fullRefresh ? "Reading vitals, machine identity and protection posture…" : "Reading vitals…");
    frame.status.show("");
    const [v, battery, network, thermal, machine, posture] = await Promise.all([
      settle(ipc.vitals()),
      settle(ipc.battery()),
      settle(ipc.network()),
      settle(ipc.thermal()),
      fullRefresh ? settle(ipc.machineIdentity()) : Promise.resolve(null),
      fullRefresh ? settle(ipc.posture()) : Promise.resolve(null),
    ]);
    reading = false;
    full.disabled = false;
    frame.busy(false);
    if (disposed) return;
    const failed = [v, battery, network, thermal].find((r) => r.error !== null);
    if (failed) frame.status.show(failed.error!, true);
    if (v.value) void logEntry({ module: MODULE, kind: "read", summary: vitalsSummary(v.value), command: "vitals_read" });
    showVitals(v.value);
    showPower(battery.value, network.value, thermal.value);
    const worth = notable(v.value, battery.value, network.value);
    replace(notes, worth.length === 0 ? null : card("Worth noting", h("ul", { class: "dg-notes" }, ...worth.map((w) => h("li", {}, w)))));
    if (fullRefresh) recordVisit(machine, posture);
  }

  function vitalsSummary(v: VitalsRead): string {
    return `Vitals — CPU ${Math.round(v.cpuPercent ?? 0)} %, memory ${gb(v.memUsedGb)} of ${gb(v.memTotalGb)}, disk ${gb(v.diskUsedGb)} of ${gb(v.diskTotalGb)}`;
  }

  function showVitals(v: VitalsRead | null) {
    if (!v) {
      replace(tiles, h("p", { class: "muted small" }, "The vitals could not be read. Use Refresh to try again."));
      replace(procs, h("p", { class: "muted small" }, "No process list."));
      return;
    }
    const mem = pct(v.memUsedGb, v.memTotalGb);
    const disk = pct(v.diskUsedGb, v.diskTotalGb);
    const cpu = v.cpuPercent;
    const figure = (label: string, value: string, sub: string, share: number | null = null) =>
      h("div", { class: "tile" }, h("span", { class: "tile-label" }, label), h("span", { class: "tile-value" }, value),
        share === null ? null : meter(label, share),
        h("span", { class: "muted small" }, sub));
    replace(tiles,
      figure("Processor", cpu === null ? NOT_MEASURED : `${Math.round(cpu)} %`, "all cores together", cpu),
      figure("Memory", mem === null ? NOT_MEASURED : `${Math.round(mem)} %`, `${gb(v.memUsedGb)} of ${gb(v.memTotalGb)}`, mem),
      figure("System disk", disk === null ? NOT_MEASURED : `${Math.round(disk)} % used`, `${gb(v.diskUsedGb)} of ${gb(v.diskTotalGb)}`, disk),
      figure("Swap in use", gb(v.swapUsedGb), "memory moved to disk"));
    const rows = v.topProcesses;
    replace(procs, rows.length === 0 ? h("p", { class: "muted small" }, "No process list.")
      : h("ul", { class: "care-rows" }, ...rows.map((p) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name", title: p.name }, p.name || "—"),
          ctx.level === "easy" ? null : h("span", { class: "muted small care-sub" }, `Process ${textOf(p.pid)}`)),
        h("div", { class: "care-row-end" },
          meter(`${p.name} processor`, Math.min(100, p.cpu ?? 0), "meter-sm"),
          h("span", { class: "care-size" }, `${Math.round(p.cpu ?? 0)} % CPU`),
          h("span", { class: "care-size" }, `${Math.round(p.memMb ?? 0)} MB`))))),
      rows.length > 0 ? h("p", { class: "muted small" }, "Processor use is per core: a busy process can pass 100 %.") : null);
  }

  function showPower(battery: Json | null, network: Json | null, thermal: Json | null) {
    const fact = (label: string, value: string) => [h("dt", {}, label), h("dd", {}, value)];
    const batteryLine = battery === null ? "Could not be read."
      : battery.present === true
        ? [textOf(battery.percent) && `${textOf(battery.percent)}${/%$/.test(textOf(battery.percent)) ? "" : " %"}`, plainDetail(textOf(battery.condition)),
          textOf(battery.cycleCount) && textOf(battery.cycleCount) !== "—" ? `${textOf(battery.cycleCount)} cycles` : "",
          textOf(battery.maxCapacity) && textOf(battery.maxCapacity) !== "—" ? `capacity ${textOf(battery.maxCapacity)}` : ""].filter(Boolean).join(" · ")
        : "No battery in this computer.";
    const networkLine = network === null ? "Could not be read."
      : `${network.online === true ? "Online" : "Offline"}${textOf(network.interface) ? ` through ${textOf(network.interface)}` : ""}`;
    const level = num(thermal?.thermalLevel);
    const thermalLine = thermal === null ? "Could not be read."
      : level !== null ? `Thermal level ${level}`
      : /^unavailable\b/i.test(textOf(thermal.detail)) ? "This computer does not report its temperature." : plainDetail(textOf(thermal.detail)) || "Not reported.";
    replace(power, h("dl", { class: "fleet-facts" },
      ...fact("Battery", batteryLine),
      ...fact("Network", networkLine),
      ...(network && ctx.level !== "easy" && textOf(network.detail) ? fact("Route", plainDetail(textOf(network.detail))) : []),
      ...fact("Temperature", thermalLine)));
  }

  function recordVisit(machine: { value: Json | null; error: string | null } | null, posture: { value: Posture | null; error: string | null } | null) {
    const lines: HTMLElement[] = [];
    if (machine?.value) {
      visit.update({ machine: machine.value });
      const m = machine.value;
      void logEntry({ module: MODULE, kind: "read", summary: `Machine identity — ${[textOf(m.model), textOf(m.chip), textOf(m.hostName)].filter((x) => x && x !== "—").join(" · ")}`, command: "machine_identity" });
      lines.push(h("p", { class: "small" }, `Machine: ${[textOf(m.model), textOf(m.chip)].filter((x) => x && x !== "—").join(" · ") || "model not reported"} · ${textOf(m.osVersion)} · ${textOf(m.hostName)}`));
    } else if (machine) {
      lines.push(h("p", { class: "small status-error" }, "The machine identity could not be read."));
    }
    if (posture?.value) {
      const p = posture.value;
      const score = p.score ?? 0;
      if (postureMeasured(p)) {
        visit.recordPosture({ ...p, score, verdict: p.verdict, checks: p.checks });
        void logEntry({ module: MODULE, kind: "read", summary: postureEntry(score, p.verdict), command: "security_posture" });
      } else {
        // No check could run: a score of 0 says nothing about this computer.
        void logEntry({ module: MODULE, kind: "read", summary: NOT_MEASURED_ENTRY, command: "security_posture" });
        lines.push(h("p", { class: "small muted" }, "The protection posture could not be measured this time; the visit keeps its earlier reading."));
      }
    } else if (posture) {
      lines.push(h("p", { class: "small status-error" }, "The protection posture could not be read."));
    }
    const before = visit.state.postureBefore;
    const after = visit.state.postureAfter;
    if (before) lines.push(h("p", { class: "small" }, after ? `Protection this visit: ${before.score}/100 before, ${after.score}/100 now.` : `Protection this visit: ${before.score}/100 at the first check.`));
    replace(identity, card("This visit", ...lines));
  }

  void read(false);
  return { el: frame.el, dispose: () => void (disposed = true) };
}

