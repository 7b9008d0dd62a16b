// Harmful software scan: the engine's readiness, quick and folder scans, the
// merged findings list with "Set aside" and "Adapt", quarantine with restore
// and permanent delete, real-time and background protection, scan modes and
// their schedule, scan settings, protection history, the service watch,
// correlation with evidence-gated remediation, and startup entries turned off.
// Each section has its module in threatHunter/; this one holds the layout,
// the timers, the reads and the tabs.

import { clear, h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, plainStatement, readOrNull, statusLine } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { readKey, KEYS } from "../lib/storage";
import { PLAIN_COVERAGE_NOTE } from "../lib/threatHunter";
import type { Panel, PanelContext } from "./types";
import { createCheckSection } from "./threatHunter/check";
import { createEvidenceSection } from "./threatHunter/evidence";
import { createHistorySection } from "./threatHunter/history";
import { createProtectionSection } from "./threatHunter/protection";
import { createQuarantineSection } from "./threatHunter/quarantine";
import { createScanModesSection } from "./threatHunter/scanModes";
import { MODULE, type Tab, str, type Hunt, type HuntBase, createHuntState } from "./threatHunter/shared";

export default function createThreatHunter(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const windows = ctx.windows;
  const guard = useGuardedAction();
  const timers = new Set<ReturnType<typeof setInterval>>();
  let autostartTried = false;
  let coverageLogged = false;
  const loggedFindings = new Set<string>();
  const state = createHuntState();

  const status = statusLine();
  const show = (message: string, error = false) => status.show(message, error);

  // --- layout --------------------------------------------------------------
  const tabNames: Record<Tab, string> = {
    scan: "Check",
    xprotect: windows ? "Windows History" : "Protection History",
    quarantine: "Set Aside",
    evidence: "Review details",
  };
  const tabButtons = new Map<Tab, HTMLButtonElement>();
  const tabBar = h("div", { class: "tabs", role: "tablist" });
  for (const t of Object.keys(tabNames) as Tab[]) {
    const b = h("button", { type: "button", role: "tab", "data-tab": t, onclick: () => selectTab(t) }, tabNames[t]);
    tabButtons.set(t, b);
    tabBar.append(b);
  }
  const body = h("div", { class: "th-body" });
  const el = h("section", { class: "panel threat-hunter" },
    h("div", { class: "th-head" },
      h("p", { class: "muted" }, byLevel(ctx.level,
        "Checks this computer for harmful files and keeps anything suspicious safely set aside.",
        "Rule-based scanning, real-time protection, quarantine and evidence review.")),
      h("button", { class: "btn btn-ghost", type: "button", onclick: () => void readAll() }, "Refresh")),
    tabBar, status.el, body);

  // Sections of the check tab that timers refresh without touching the forms.
  const engineBox = h("div", { class: "card th-engine" });
  const scanBox = h("div", { class: "card th-scans" });
  const findingsBox = h("div", { class: "card th-findings" });
  const protectionBox = h("div", { class: "card th-protection" });
  const modesBox = h("div", { class: "card th-modes" });
  const scheduleBox = h("div", { class: "card th-schedule" });
  const settingsBox = h("div", { class: "card th-settings" });
  const watchBox = h("div", { class: "card th-watch" });

  // --- timers --------------------------------------------------------------
  const every = (ms: number, tick: () => Promise<void>) => {
    let running = false;
    const id = setInterval(() => {
      if (running || state.disposed) return;
      running = true;
      tick()
        .catch(() => undefined)
        .finally(() => (running = false));
    }, ms);
    timers.add(id);
    return id;
  };

  const stopTimer = (id: ReturnType<typeof setInterval> | null) => {
    if (id !== null) {
      clearInterval(id);
      timers.delete(id);
    }
    return null;
  };

  // --- reads ---------------------------------------------------------------
  async function readEngine() {
    state.engine = await readOrNull(() => ipc.threatEngineStatus());
    if (state.engine) void logEntry({ module: MODULE, kind: "read", summary: state.engine.note, command: "threat_engine_status" });
    state.watch = await readOrNull(() => ipc.avServiceWatchStatus());
    state.esExtension = await readOrNull(() => ipc.avMacosEsExtensionStatus());
  }

  async function readQuarantine() {
    state.quarantine = (await readOrNull(() => ipc.threatListQuarantine())) ?? [];
  }

  async function readStoredFindings() {
    const stored = await readOrNull(() => ipc.securityFindingStoreLoad());
    visit.loadSecurityFindings(stored?.findings ?? []);
  }

  async function readCriteria() {
    state.criteria = await readOrNull(() => ipc.avCriteriaStatus());
    if (state.criteria) void logEntry({ module: MODULE, kind: "read", summary: plainStatement(state.criteria.statement, "Detection criteria read."), command: "av_criteria_status" });
  }

  async function readPending() {
    state.pending = await ipc.residentPendingFindings();
  }

  async function readRealtimeStatus() {
    const next = await ipc.antivirusRealtimeStatus();
    state.realtime = next;
    if (!coverageLogged) {
      coverageLogged = true;
      void logEntry({ module: MODULE, kind: "read", summary: plainStatement(next.coverageNote, PLAIN_COVERAGE_NOTE), command: "antivirus_realtime_status" });
    }
    hunt.syncRealtimeTimer();
  }

  async function readRealtimeFindings() {
    state.realtimeFindings = await ipc.antivirusRealtimeFindings();
    for (const f of state.realtimeFindings) {
      const id = str(f.id);
      if (id === "" || loggedFindings.has(id)) continue;
      loggedFindings.add(id);
      void logEntry({ module: MODULE, kind: "finding", summary: `${str(f.family)} — ${f.path}`, command: "antivirus_realtime_findings", result: str(f.rule) });
    }
  }

  async function readSettings() {
    state.prefs = await readOrNull(() => ipc.residentPrefsRead());
    state.scanSettings = await readOrNull(() => ipc.scanExtSettingsRead());
    state.schedule = await readOrNull(() => ipc.scanModeScheduleGet());
    state.idle = await readOrNull(() => ipc.scanModeIdleSample());
    state.job = await readOrNull(() => ipc.scanModeJobStatus());
    hunt.syncJobTimer();
  }

  async function readUndo() {
    state.undoList = (await readOrNull(() => ipc.removalListUndo())) ?? [];
    const notice = await readOrNull(() => ipc.removalUndoNotice());
    state.undoNotice = typeof notice === "string" && notice !== "" ? notice : null;
  }

  async function readAll() {
    show("");
    await Promise.all([
      readEngine(),
      readQuarantine(),
      readStoredFindings(),
      readCriteria(),
      readPending().catch(() => undefined),
      readOrNull(readRealtimeStatus).then(() => readOrNull(readRealtimeFindings)),
      readSettings(),
      readUndo(),
    ]);
    if (state.disposed) return;
    render();
    await maybeAutostart();
  }

  // Starts real-time protection once per panel life when the engine is ready.
  async function maybeAutostart() {
    const ready = state.engine?.rulesCompiled === true && state.engine?.ruleCount > 0;
    if (!ready || autostartTried || readKey(KEYS.realtimeAutostart) === "0" || state.realtime === null || state.realtime.running === true) return;
    autostartTried = true;
    try {
      const answer = await ipc.antivirusRealtimeStart();
      state.realtime = answer;
      void logEntry({ module: MODULE, kind: "action", summary: plainStatement(answer.detail, "Real-time protection started."), command: "antivirus_realtime_start", result: answer.state });
      hunt.syncRealtimeTimer();
      await readOrNull(readRealtimeFindings);
    } catch {
      // the panel stays usable; the switch offers the start again
    }
    if (!state.disposed) render();
  }

  function renderScanTab() {
    hunt.renderEngine();
    hunt.renderScans();
    hunt.renderFindings();
    hunt.renderProtection();
    hunt.renderModes();
    hunt.renderWatch();
    body.append(
      h("div", { class: "th-grid" },
        h("div", { class: "th-col" }, engineBox, scanBox, findingsBox),
        h("div", { class: "th-col" }, protectionBox, watchBox)),
      h("div", { class: "th-grid" }, h("div", { class: "th-col" }, modesBox, scheduleBox), h("div", { class: "th-col" }, settingsBox)));
  }

  function renderTab() {
    if (state.disposed) return;
    for (const [t, b] of tabButtons) {
      b.classList.toggle("on", t === state.tab);
      b.setAttribute("aria-selected", t === state.tab ? "true" : "false");
    }
    state.findingsScrollTop = state.findingsViewport?.scrollTop ?? state.findingsScrollTop;
    clear(body);
    if (state.tab === "scan") renderScanTab();
    else if (state.tab === "xprotect") hunt.renderHistoryTab();
    else if (state.tab === "quarantine") hunt.renderQuarantineTab();
    else hunt.renderEvidenceTab();
  }

  function render() {
    hunt.renderSchedule();
    hunt.renderSettings();
    renderTab();
  }

  function selectTab(t: Tab) {
    state.tab = t;
    renderTab();
  }

  // The sections reach each other through the hunt, complete before anything runs.
  const base: HuntBase = { ctx, ipc, visit, easy, windows, guard, show, body, every, stopTimer, timers,
    engineBox, scanBox, findingsBox, protectionBox, modesBox, scheduleBox, settingsBox, watchBox, state };
  const hunt = base as Hunt;
  const calls: Omit<Hunt, keyof HuntBase> = {
    readQuarantine, readRealtimeStatus, readRealtimeFindings, readUndo, renderTab, render, selectTab,
    ...createCheckSection(hunt),
    ...createProtectionSection(hunt),
    ...createScanModesSection(hunt),
    ...createHistorySection(hunt),
    ...createQuarantineSection(hunt),
    ...createEvidenceSection(hunt),
  };
  Object.assign(hunt, calls);

  // --- life ----------------------------------------------------------------------
  render();
  void readAll();
  every(3000, async () => {
    await readPending();
    hunt.renderFindings();
  });

  return {
    el,
    dispose: () => {
      state.disposed = true;
      for (const id of timers) clearInterval(id);
      timers.clear();
      state.realtimeTimer = null;
      state.jobTimer = null;
    },
  };
}
