// Live Monitor: the live view of CPU, memory, realtime events per second and
// protection status (sampled every 3 s, the status every 30 s, both while the
// panel is shown and the switch is on), then the quarantine sets of every module, each with restore
// (and the second confirmation for items still detected), permanent delete
// and the export of their metadata.

import { downloadText } from "../lib/dialogs";
import { append, clear, h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { plainDetail } from "../lib/customerFacing";
import { byLevel, errorText, formatBytes, plural, readOrNull, statusLine, switchControl, toActionResult } from "../lib/panelKit";
import { quarantineDisplayName, restoreQuestion, restoreQuestionText, restoreQuestionTitle } from "../lib/quarantineCopy";
import { liveLine, perSecond, type CounterReading } from "../lib/meter";
import { checkStatus, statusTag } from "../lib/status";
import { shownTime } from "../lib/format";
import type { PostureCheck, QuarantineBatch } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Live Monitor";
export const METADATA_FILE = "velk-quarantine-metadata.json";
export const SAMPLE_MS = 3_000;
// Two minutes of samples in the live lines.
const LINE_SAMPLES = 40;
export const STATUS_MS = 30_000;

/**
 * A repeating read that skips a tick while the previous one is outstanding
 * and swallows failures until the next tick.
 */
export function ticker(read: () => Promise<void>, ms: number) {
  let timer: ReturnType<typeof setInterval> | null = null;
  let outstanding = false;
  const tick = async () => {
    if (outstanding) return;
    outstanding = true;
    try {
      await read();
    } catch {
      // tried again on the next tick
    } finally {
      outstanding = false;
    }
  };
  return {
    start() {
      if (timer !== null) return;
      void tick();
      timer = setInterval(() => void tick(), ms);
    },
    stop() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
    running: () => timer !== null,
  };
}

/** The live view: CPU, memory and the system's protection status. */
function liveView(ctx: PanelContext) {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const cpu = h("span", { class: "tile-value" }, "—");
  const mem = h("span", { class: "tile-value" }, "—");
  const memSub = h("span", { class: "muted small" }, "");
  const sampled = h("p", { class: "muted small lm-sampled" }, "Waiting for the first sample…");
  // The last two minutes of samples, drawn as lines under the figures.
  const cpuHistory: number[] = [];
  const memHistory: number[] = [];
  const cpuLine = h("div", { class: "lm-line lm-line-cpu" });
  const memLine = h("div", { class: "lm-line lm-line-mem" });
  // The realtime watcher's handled events, as a rate between two samples.
  const events = h("span", { class: "tile-value" }, "—");
  const eventsSub = h("span", { class: "muted small" }, "");
  const eventsLine = h("div", { class: "lm-line lm-line-events" });
  const eventsHistory: number[] = [];
  let lastEvents: CounterReading | null = null;
  const keep = (list: number[], v: number | null) => {
    if (v === null) return;
    list.push(v);
    if (list.length > LINE_SAMPLES) list.shift();
  };
  const protection = h("div", { class: "lm-protection" }, h("p", { class: "muted small" }, "Reading protection status…"));
  const extra = h("p", { class: "muted small care-wrap", hidden: true });
  const sample = async () => {
    const s = await ipc.monitorSample();
    const c = s.cpuPercent;
    const used = s.memUsedGb;
    const total = s.memTotalGb;
    cpu.textContent = `${Math.round(c)}%`;
    mem.textContent = total ? `${Math.round((used / total) * 100)}%` : `${used.toFixed(1)} GB`;
    memSub.textContent = total ? `${used.toFixed(1)} of ${total.toFixed(1)} GB in use` : s.memoryPressure;
    sampled.textContent = `Sampled ${shownTime(new Date())}`;
    keep(cpuHistory, c);
    keep(memHistory, total ? (used / total) * 100 : null);
    clear(cpuLine);
    cpuLine.append(liveLine("Processor", cpuHistory));
    clear(memLine);
    memLine.append(liveLine("Memory", memHistory));
    showEvents(s.realtimeEvents ?? null);
    // A reading the machine does not expose is left out rather than explained in a tool's words.
    const more = [s.memoryPressure, s.thermal].filter((t) => t !== "" && !/unavailable/i.test(t)).map(plainDetail);
    extra.hidden = easy || more.length === 0;
    extra.textContent = [...new Set(more)].join(" · ");
  };
  const showEvents = (count: number | null) => {
    clear(eventsLine);
    if (count === null) {
      // Realtime scanning is off (or the reading is not there): nothing is counted, so nothing is drawn.
      lastEvents = null;
      eventsHistory.length = 0;
      events.textContent = "not measured";
      eventsSub.textContent = "Realtime protection is off";
      // Said once on screen by the figure and its line; read out whole in place of the picture.
      eventsLine.append(h("span", { class: "visually-hidden" }, "Realtime events per second: not measured while realtime protection is off."));
      return;
    }
    const now = { count, atMs: Date.now() };
    // A count lower than the last one is a watcher started again: its line starts again too.
    if (lastEvents !== null && count < lastEvents.count) eventsHistory.length = 0;
    const rate = perSecond(lastEvents, now);
    lastEvents = now;
    keep(eventsHistory, rate);
    events.textContent = rate === null ? "—" : `${rate < 10 ? rate.toFixed(1) : Math.round(rate)}/s`;
    eventsSub.textContent = rate === null ? "Measuring…" : "files seen by realtime protection";
    eventsLine.append(liveLine("Realtime events", eventsHistory, { fit: true, unit: "per second" }));
  };
  const statusRead = async () => {
    const checks: PostureCheck[] = ctx.windows
      ? [(await ipc.securityCentreWindowsStatus()).defender.check]
      : await ipc.securityCentreMacosStatus().then((a) => [a.gatekeeper.check, a.xprotect.check]);
    clear(protection);
    if (checks.length === 0) {
      protection.append(h("p", { class: "muted small" }, "The protection status has nothing to report on this computer."));
      return;
    }
    for (const c of checks) {
      const state = c.state;
      protection.append(h("div", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, c.label),
          h("span", { class: "muted small care-wrap" }, notApplicable(c.detail))),
        NOT_APPLICABLE.test(c.detail)
          ? statusTag("not-available")
          : statusTag(checkStatus(state), state === "pass" ? "On" : state === "fail" ? "Off" : state === "warn" ? "Check" : undefined)));
    }
  };
  const samples = ticker(sample, SAMPLE_MS);
  const status = ticker(statusRead, STATUS_MS);
  let on = true;
  const switchBox = h("div", {});
  const renderSwitch = () => {
    clear(switchBox);
    switchBox.append(switchControl("Live sampling", on, () => {
      on = !on;
      if (on) start();
      else stop();
      renderSwitch();
    }));
  };
  const start = () => {
    samples.start();
    status.start();
  };
  const stop = () => {
    samples.stop();
    status.stop();
  };
  renderSwitch();
  const el = h("div", { class: "card lm-live" },
    h("div", { class: "care-head" }, h("p", { class: "card-title" }, byLevel(ctx.level, "Right now", "Live load and protection")), switchBox),
    h("div", { class: "tiles" },
      h("div", { class: "tile" }, h("span", { class: "tile-label" }, "CPU"), cpu, cpuLine),
      h("div", { class: "tile" }, h("span", { class: "tile-label" }, "Memory"), mem, memSub, memLine),
      h("div", { class: "tile lm-events" }, h("span", { class: "tile-label" }, "Realtime events"), events, eventsSub, eventsLine)),
    sampled, extra,
    h("p", { class: "card-title small" }, "Protection status"), protection);
  return { el, start, stop };
}

/** The command's own "not applicable" statement, in plain words when it reads like internals. */
// A check of another system: its own sentence, without the advice it gives for
// a third system ("Use Windows Defender … on this host").
function notApplicable(detail: string): string {
  if (!NOT_APPLICABLE.test(detail)) return detail;
  const [first] = detail.replace(NOT_APPLICABLE, "").split(/(?<=\.)\s+(?=Use )/);
  return `Not applicable here — ${first}`;
}
const NOT_APPLICABLE = /^NotApplicable\s*[—-]\s*/;

type Batch = QuarantineBatch;

export default function createLiveMonitor(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let batches: Batch[] | null = null;
  let disposed = false;
  const status = statusLine();
  const setsBox = h("div", { class: "card lm-sets" });
  const live = liveView(ctx);
  const el = h("section", { class: "panel live-monitor" },
    live.el,
    h("div", { class: "th-head" },
      h("p", { class: "muted" }, "Everything VELK has set aside on this computer, by the tool that moved it."),
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void exportMetadata() }, "Export metadata"),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void read() }, "Refresh"))),
    status.el, setsBox);

  async function read() {
    const answer = await readOrNull(() => ipc.quarantineListBatches());
    batches = answer;
    if (!disposed) render();
  }

  async function restoreSet(b: Batch) {
    const first = await guard({
      module: MODULE,
      title: `Put back ${plural(b.entries.length, "item")}`,
      description: "Each item is checked again before it goes back where it came from.",
      hideSessionLogHint: easy,
      confirmLabel: "Put back",
      run: async () => toActionResult(await ipc.quarantineRestore({ batchId: b.id, restoreConfirmation: null })),
    });
    if (first === null) return;
    const question = restoreQuestion(first.detail);
    if (question === null) {
      status.show(first.summary, !first.ok);
    } else {
      const second = await guard({
        module: MODULE,
        title: restoreQuestionTitle(question),
        description: restoreQuestionText(question),
        destructive: true,
        hideSessionLogHint: easy,
        confirmLabel: "Put it back anyway",
        run: async () => {
          const token = await ipc.confirmDelete(`restore:${b.id}`);
          return toActionResult(await ipc.quarantineRestore({ batchId: b.id, restoreConfirmation: token.confirmationToken }));
        },
      });
      if (second) status.show(second.summary, !second.ok);
    }
    await read();
  }

  async function purgeSet(b: Batch) {
    const result = await guard({
      module: MODULE,
      title: `Delete ${plural(b.entries.length, "item")} permanently`,
      description: `${formatBytes(b.totalBytes)} set aside by ${b.module || "VELK"} is erased for good.`,
      irreversible: true,
      hideSessionLogHint: easy,
      confirmLabel: "Delete permanently",
      run: async () => {
        const consent = await ipc.confirmDelete(`purge-batch:${b.id}`);
        return toActionResult(await ipc.quarantinePurge({ batchId: b.id, ...consent }));
      },
    });
    if (result === null) return;
    status.show(result.summary, !result.ok);
    await read();
  }

  async function exportMetadata() {
    try {
      const text = await ipc.quarantineExportMetadata();
      downloadText(METADATA_FILE, typeof text === "string" ? text : JSON.stringify(text, null, 2));
      status.show("Quarantine metadata exported. File contents were not included.");
    } catch (e) {
      status.show(errorText(e), true);
    }
  }

  function render() {
    clear(setsBox);
    append(setsBox, h("p", { class: "card-title" }, byLevel(ctx.level, "Set aside", "Quarantine sets")));
    if (batches === null) {
      setsBox.append(h("p", { class: "muted small" }, "The quarantine sets could not be read. Use Refresh to try again."));
      return;
    }
    if (batches.length === 0) {
      setsBox.append(h("p", { class: "muted small" }, "Nothing is set aside."));
      return;
    }
    const kept = new Set(visit.state.optimizationDelta?.quarantineBatchIds ?? []);
    for (const b of batches) {
      setsBox.append(h("div", { class: "q-set", "data-batch-id": b.id },
        h("div", { class: "q-set-head" },
          h("div", {},
            h("p", { class: "q-set-title" }, `${b.module || "VELK"} · ${plural(b.entries.length, "item")} · ${formatBytes(b.totalBytes)}`),
            h("p", { class: "muted small" }, `${b.createdAt ? shownTime(b.createdAt) : ""}${kept.has(b.id) ? " · this visit" : ""}`)),
          h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restoreSet(b) }, "Put back"),
            h("button", { class: "btn btn-danger btn-sm", type: "button", onclick: () => void purgeSet(b) }, "Delete permanently"))),
        h("ul", { class: "q-items" }, ...b.entries.map((e) => h("li", { class: "q-item" },
          h("div", { class: "q-item-main" },
            h("span", { class: "th-name" }, quarantineDisplayName(e)),
            h("span", { class: "muted small", title: e.originalPath }, easy ? formatBytes(e.sizeBytes) : `${e.originalPath} · ${formatBytes(e.sizeBytes)}`)))))));
    }
  }

  render();
  void read();
  live.start();
  return {
    el,
    dispose: () => {
      disposed = true;
      live.stop();
    },
  };
}
