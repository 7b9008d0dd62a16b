// Harmful software scan: the engine's readiness, quick and folder scans, the
// merged findings list with "Set aside" and "Adapt", quarantine with restore
// and permanent delete, real-time and background protection, scan modes and
// their schedule, scan settings, protection history, the service watch,
// correlation with evidence-gated remediation, and startup entries turned off.

import { logEntry } from "../lib/sessionLog";
import { chooseFolder, chooseSaveLocation } from "../lib/dialogs";
import { append, clear, h } from "../lib/dom";
import { securityFindingToSessionSeverity, type SessionSeverity } from "../lib/ipc";
import {
  byLevel, byPlatform, errorText, formatBytes, moreDetail, plainStatement, plural, readOrNull, statusLine, switchControl,
  toActionResult, type ActionResult,
} from "../lib/panelKit";
import { useGuardedAction } from "../lib/guarded";
import {
  NOTHING_RESTORED, quarantineDisplayName, restoreQuestion, restoreQuestionText, restoreQuestionTitle,
} from "../lib/quarantineCopy";
import { readKey, KEYS } from "../lib/storage";
import type { SecurityFinding } from "../lib/session";
import {
  EXTENSIVE_ACK, FAILED_EXTENSIVE_CODES, PLAIN_COVERAGE_NOTE, PLAIN_ENGINE_STATEMENT, SCAN_SCOPE_TEXT, hitDisplayName, isRemediableEngine,
  mergeFindings, mergeScored, remediationBlock, remediationCountText, scanModeSentence, scheduleArgs,
  type Finding, type Hit, type ScoredObject,
} from "../lib/threatHunter";
import type { Panel, PanelContext } from "./types";
import { listOf, shownTime } from "../lib/format";

const MODULE = "Harmful software scan";
const SETTINGS_MODULE = "Harmful software";
const ROW_HEIGHT = 68;
const OVERSCAN = 6;

type Tab = "scan" | "xprotect" | "quarantine" | "evidence";

interface QuarantineRow {
  quarantineId: string;
  originalPath: string;
  quarantinedPath: string;
  quarantinedName: string;
  movedAt: string;
}

type Json = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function findingKey(f: Finding): string {
  return JSON.stringify([f.hit.path, str(f.hit.rule), str(f.hit.engine)]);
}

function severityClass(severity: unknown): string {
  const s = str(severity).toLowerCase();
  return s === "high" || s === "critical" ? "sev-critical" : s === "medium" ? "sev-warn" : "sev-info";
}

function severityWord(severity: unknown, easy: boolean): string {
  const s = str(severity).toLowerCase();
  if (easy) return s === "high" || s === "critical" ? "Serious" : s === "medium" ? "Worth a look" : s === "low" ? "Minor" : "Noted";
  return s === "" ? "unrated" : s;
}

function sourceWord(source: Finding["source"]): string {
  return source === "scan" ? "Found by scan" : source === "pending" ? "Found in the background" : "Found by real-time protection";
}

export default function createThreatHunter(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const windows = ctx.windows;
  const guard = useGuardedAction();
  const timers = new Set<ReturnType<typeof setInterval>>();
  let disposed = false;

  // --- state ---------------------------------------------------------------
  let tab: Tab = "scan";
  let engine: Json | null = null;
  let watch: Json | null = null;
  let esExtension: Json | null = null;
  let quarantine: QuarantineRow[] = [];
  let criteria: Json | null = null;
  let pending: Hit[] = [];
  let realtime: Json | null = null;
  let realtimeFindings: Hit[] = [];
  let prefs: Json | null = null;
  let scanSettings: Json | null = null;
  let schedule: Json | null = null;
  let idle: Json | null = null;
  let job: Json | null = null;
  let scanHits: Hit[] = [];
  // No scan has answered yet in this panel: an empty list is no all-clear.
  let scanned = false;
  let scanSummary = "";
  let scanning: "" | "quick" | "deep" = "";
  let scanModeMessage = "";
  let selection = new Set<string>();
  let history: Json | null = null;
  let historyLoading = false;
  let osStatus: Json | null = null;
  let undoList: Json[] = [];
  let undoNotice: string | null = null;
  let correlating = false;
  let autostartTried = false;
  let coverageLogged = false;
  const loggedFindings = new Set<string>();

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
      if (running || disposed) return;
      running = true;
      tick()
        .catch(() => undefined)
        .finally(() => (running = false));
    }, ms);
    timers.add(id);
    return id;
  };
  let realtimeTimer: ReturnType<typeof setInterval> | null = null;
  let jobTimer: ReturnType<typeof setInterval> | null = null;
  const stopTimer = (id: ReturnType<typeof setInterval> | null) => {
    if (id !== null) {
      clearInterval(id);
      timers.delete(id);
    }
    return null;
  };

  function syncRealtimeTimer() {
    if (realtime?.running === true && realtimeTimer === null) {
      realtimeTimer = every(2000, async () => {
        await Promise.all([readRealtimeStatus(), readRealtimeFindings()]);
        renderProtection();
        renderFindings();
      });
    } else if (realtime?.running !== true) {
      realtimeTimer = stopTimer(realtimeTimer);
    }
  }

  function syncJobTimer() {
    if (job?.running === true && jobTimer === null) {
      jobTimer = every(2000, async () => {
        job = await ipc.scanModeJobStatus<Json>();
        if (job?.running !== true) scanModeMessage = scanModeSentence(job?.messageCode);
        syncJobTimer();
        renderModes();
      });
    } else if (job?.running !== true) {
      jobTimer = stopTimer(jobTimer);
    }
  }

  // --- reads ---------------------------------------------------------------
  async function readEngine() {
    engine = await readOrNull(() => ipc.threatEngineStatus<Json>());
    if (engine) void logEntry({ module: MODULE, kind: "read", summary: str(engine.note), command: "threat_engine_status" });
    watch = await readOrNull(() => ipc.avServiceWatchStatus<Json>());
    esExtension = await readOrNull(() => ipc.avMacosEsExtensionStatus<Json>());
  }
  async function readQuarantine() {
    quarantine = listOf<QuarantineRow>(await readOrNull(() => ipc.threatListQuarantine()));
  }
  async function readStoredFindings() {
    const stored = await readOrNull(() => ipc.securityFindingStoreLoad<unknown>());
    const findings = Array.isArray(stored) ? stored : listOf((stored as Json | null)?.findings);
    visit.loadSecurityFindings(findings.filter((f): f is SecurityFinding => typeof (f as Json)?.id === "string"));
  }
  async function readCriteria() {
    criteria = await readOrNull(() => ipc.avCriteriaStatus<Json>());
    if (criteria) void logEntry({ module: MODULE, kind: "read", summary: plainStatement(criteria.statement, "Detection criteria read."), command: "av_criteria_status" });
  }
  async function readPending() {
    pending = listOf<Hit>(await ipc.residentPendingFindings());
  }
  async function readRealtimeStatus() {
    const next = await ipc.antivirusRealtimeStatus<Json>();
    realtime = next;
    if (!coverageLogged) {
      coverageLogged = true;
      void logEntry({ module: MODULE, kind: "read", summary: plainStatement(next.coverageNote, PLAIN_COVERAGE_NOTE), command: "antivirus_realtime_status" });
    }
    syncRealtimeTimer();
  }
  async function readRealtimeFindings() {
    realtimeFindings = listOf<Hit>(await ipc.antivirusRealtimeFindings());
    for (const f of realtimeFindings) {
      const id = str(f.id);
      if (id === "" || loggedFindings.has(id)) continue;
      loggedFindings.add(id);
      void logEntry({ module: MODULE, kind: "finding", summary: `${str(f.family)} — ${f.path}`, command: "antivirus_realtime_findings", result: str(f.rule) });
    }
  }
  async function readSettings() {
    prefs = await readOrNull(() => ipc.residentPrefsRead<Json>());
    scanSettings = await readOrNull(() => ipc.scanExtSettingsRead<Json>());
    schedule = await readOrNull(() => ipc.scanModeScheduleGet<Json>());
    idle = await readOrNull(() => ipc.scanModeIdleSample<Json>());
    job = await readOrNull(() => ipc.scanModeJobStatus<Json>());
    syncJobTimer();
  }
  async function readUndo() {
    undoList = listOf<Json>(await readOrNull(() => ipc.removalListUndo()));
    const notice = await readOrNull(() => ipc.removalUndoNotice<unknown>());
    undoNotice = typeof notice === "string" && notice !== "" ? notice : null;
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
    if (disposed) return;
    render();
    await maybeAutostart();
  }

  // Starts real-time protection once per panel life when the engine is ready.
  async function maybeAutostart() {
    const ready = engine?.rulesCompiled === true && num(engine?.ruleCount) > 0;
    if (!ready || autostartTried || readKey(KEYS.realtimeAutostart) === "0" || realtime === null || realtime.running === true) return;
    autostartTried = true;
    try {
      const answer = await ipc.antivirusRealtimeStart<Json>();
      realtime = answer;
      void logEntry({ module: MODULE, kind: "action", summary: plainStatement(answer.detail, "Real-time protection started."), command: "antivirus_realtime_start", result: str(answer.state) });
      syncRealtimeTimer();
      await readOrNull(readRealtimeFindings);
    } catch {
      // the panel stays usable; the switch offers the start again
    }
    if (!disposed) render();
  }

  // --- scans ---------------------------------------------------------------
  async function afterScan(report: Json, command: string) {
    scanHits = listOf<Hit>(report.hits);
    scanned = true;
    scanSummary = str(report.summary);
    if (report.engineStatus && typeof report.engineStatus === "object") engine = report.engineStatus as Json;
    selection = new Set();
    void logEntry({ module: MODULE, kind: "read", summary: scanSummary, command, result: str(report.methodology) });
    const paths = [...new Set(scanHits.filter((hit) => isRemediableEngine(hit.engine)).map((hit) => hit.path))];
    if (paths.length > 0) {
      try {
        const outcomes = listOf<Json>(await ipc.avRemediateDetections({ paths }));
        const moved = outcomes.filter((o) => o.quarantined === true).length;
        if (moved > 0) {
          show(remediationCountText(moved));
          await readQuarantine();
        }
      } catch (e) {
        show(`Found items could not be moved into quarantine: ${errorText(e)}`, true);
      }
    }
  }

  async function runScan(kind: "quick" | "deep") {
    if (scanning) return;
    let path = "";
    if (kind === "deep") {
      const chosen = await chooseFolder("Choose folder to scan");
      if (chosen === null) return;
      path = chosen;
    }
    scanning = kind;
    renderScans();
    show("");
    try {
      const report = kind === "quick" ? await ipc.threatQuickScan<Json>() : await ipc.threatDeepScan<Json>({ path });
      if (disposed) return;
      await afterScan(report, kind === "quick" ? "threat_quick_scan" : `threat_deep_scan ${path}`);
    } catch (e) {
      show(errorText(e), true);
    } finally {
      scanning = "";
    }
    if (!disposed) render();
  }

  // --- findings actions -----------------------------------------------------
  function currentFindings(): Finding[] {
    return mergeFindings(scanHits, pending, realtimeFindings);
  }

  async function setAside() {
    const chosen = currentFindings().filter((f) => selection.has(findingKey(f)));
    const paths = [...new Set(chosen.map((f) => f.hit.path))];
    if (paths.length === 0) return;
    void logEntry({ module: MODULE, kind: "read", summary: `Dry-run preview: would set aside ${paths.length}`, command: "threat_quarantine dry-run" });
    const result = await guard({
      module: MODULE,
      title: `Set aside ${plural(paths.length, "item")}`,
      description: byLevel(ctx.level,
        "The selected files are moved into VELK's secure quarantine, where they cannot run. You can put them back later.",
        `Moves ${paths.join(", ")} into the quarantine vault. Each item can be restored from the Set Aside tab.`),
      undoHint: "Restore the set from the Set Aside tab.",
      hideSessionLogHint: easy,
      confirmLabel: "Set Aside",
      run: async () => toActionResult(await ipc.threatQuarantine({ paths })),
    });
    if (result === null) return;
    const gone = new Set(paths);
    scanHits = scanHits.filter((hit) => !gone.has(hit.path));
    pending = pending.filter((hit) => !gone.has(hit.path));
    selection = new Set();
    await ipc.residentPendingClear({ paths }).catch(() => undefined);
    await readQuarantine();
    show(result.summary, !result.ok);
    selectTab("quarantine");
  }

  async function adapt(hit: Hit) {
    try {
      const finding = await ipc.securityAdaptThreatHit<Json>({ hit });
      if (typeof finding.id === "string") visit.addSecurityFinding(finding as SecurityFinding);
      visit.addFinding({
        module: MODULE,
        severity: securityFindingToSessionSeverity(str(finding.severity)) as SessionSeverity,
        title: str(finding.title) || hitDisplayName(hit),
        detail: str(finding.detail),
        action: str(finding.actionHint),
      });
      show(`Added to this visit's findings: ${str(finding.title) || hitDisplayName(hit)}.`);
    } catch (e) {
      show(errorText(e), true);
    }
  }

  // --- quarantine ------------------------------------------------------------
  async function askAgainAndRestore(first: ActionResult, quarantineId: string, name: string | null) {
    const question = restoreQuestion(first.detail);
    if (question === null) {
      show(first.summary, !first.ok);
      return;
    }
    const subject = name === null ? `restore:${quarantineId}` : `restore:${quarantineId}:${name}`;
    const second = await guard({
      module: MODULE,
      title: restoreQuestionTitle(question),
      description: restoreQuestionText(question),
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "Put it back anyway",
      run: async () => {
        const token = await ipc.confirmDelete(subject);
        return toActionResult(await ipc.threatRestore({ quarantineId, quarantinedName: name, restoreConfirmation: token.confirmationToken }));
      },
    });
    if (second) show(second.summary, !second.ok);
  }

  async function restore(quarantineId: string, item: QuarantineRow | null) {
    const name = item ? item.quarantinedName : null;
    let destination: string | null = null;
    if (item && str(item.originalPath) === "") {
      destination = await chooseSaveLocation("Choose where to put this item back", quarantineDisplayName(item));
      if (destination === null) {
        show(NOTHING_RESTORED);
        return;
      }
    }
    const label = item ? quarantineDisplayName(item) : "this set";
    const first = await guard({
      module: MODULE,
      title: item ? `Put back ${label}` : "Put back every item of this set",
      description: byLevel(ctx.level,
        "VELK checks the item again before putting it back.",
        "Each item is rescanned before it leaves the vault; a renewed match asks again."),
      hideSessionLogHint: easy,
      confirmLabel: "Put back",
      run: async () => {
        if (item && destination !== null) {
          await ipc.quarantineSetRestoreLocation({ batchId: quarantineId, quarantinedName: item.quarantinedName, destination });
        }
        return toActionResult(await ipc.threatRestore({ quarantineId, quarantinedName: name }));
      },
    });
    if (first === null) return;
    await askAgainAndRestore(first, quarantineId, name);
    await readQuarantine();
    render();
  }

  async function purgeEntry(item: QuarantineRow) {
    const result = await guard({
      module: MODULE,
      title: `Delete ${quarantineDisplayName(item)} permanently`,
      description: "The quarantined copy is erased. It cannot be put back afterwards.",
      irreversible: true,
      hideSessionLogHint: easy,
      confirmLabel: "Delete permanently",
      run: async () => {
        const consent = await ipc.confirmDelete(`purge-entry:${item.quarantineId}:${item.quarantinedName}`);
        return toActionResult(await ipc.quarantinePurgeEntry({ batchId: item.quarantineId, quarantinedName: item.quarantinedName, ...consent }));
      },
    });
    if (result === null) return;
    show(result.summary, !result.ok);
    await readQuarantine();
    render();
  }

  // --- protection switches ------------------------------------------------------
  async function toggleRealtime() {
    try {
      const answer = realtime?.running === true ? await ipc.antivirusRealtimeStop<Json>() : await ipc.antivirusRealtimeStart<Json>();
      realtime = answer;
      void logEntry({ module: MODULE, kind: "action", summary: plainStatement(answer.detail, realtime.running ? "Real-time protection started." : "Real-time protection stopped."), command: realtime.running ? "antivirus_realtime_start" : "antivirus_realtime_stop", result: str(answer.state) });
      syncRealtimeTimer();
    } catch (e) {
      show(errorText(e), true);
    }
    render();
  }

  async function configurePrefs(patch: Json): Promise<boolean> {
    try {
      prefs = await ipc.residentPrefsConfigure<Json>({ prefs: { ...(prefs ?? {}), ...patch } });
      return true;
    } catch (e) {
      show(errorText(e), true);
      prefs = await readOrNull(() => ipc.residentPrefsRead<Json>());
      return false;
    }
  }

  async function setStartAtLogin(on: boolean, remove: boolean) {
    if (on) {
      if (await configurePrefs({ disclosureAccepted: true, startAtLogin: true })) {
        void logEntry({ module: MODULE, kind: "action", summary: "Background protection: start at login enabled.", command: "resident_prefs_configure" });
      }
      render();
      return;
    }
    const result = await guard({
      module: MODULE,
      title: remove ? "Remove background protection" : "Stop starting at login",
      description: remove
        ? "Background protection stops starting when you sign in, and its login entry is removed."
        : "Background protection will no longer start when you sign in.",
      hideSessionLogHint: easy,
      destructive: remove,
      confirmLabel: remove ? "Remove" : "Turn off",
      run: async () => {
        prefs = await ipc.residentPrefsConfigure<Json>({ prefs: { ...(prefs ?? {}), startAtLogin: false } });
        let detail = "";
        if (remove) {
          try {
            detail = toActionResult(await ipc.residentRemovePersistence()).detail;
          } catch (e) {
            detail = errorText(e);
          }
        }
        await ipc.antivirusRealtimeStart().catch(() => undefined);
        return {
          ok: true,
          summary: remove ? "Remove background protection" : "Background protection: start at login disabled; login persistence removed.",
          detail,
          command: remove ? "resident_remove_persistence" : "resident_prefs_configure",
        };
      },
    });
    if (result === null) prefs = await readOrNull(() => ipc.residentPrefsRead<Json>());
    render();
  }

  async function toggleAutoQuarantine() {
    await configurePrefs({ backgroundAutoQuarantine: prefs?.backgroundAutoQuarantine !== true });
    render();
  }

  async function toggleServiceWatch() {
    try {
      if (watch?.running === true) {
        await ipc.avServiceWatchStop();
      } else {
        const roots = listOf<string>(await readOrNull(() => ipc.avServiceWatchLkgRoots())).slice(0, 4);
        await ipc.avServiceWatchStart({ roots: roots.length > 0 ? roots : ["/tmp"], intervalMs: 2000 });
      }
    } catch (e) {
      show(errorText(e), true);
    }
    watch = await readOrNull(() => ipc.avServiceWatchStatus<Json>());
    renderWatch();
  }

  async function esExtensionRequest(action: "activate" | "deactivate") {
    await guard({
      module: MODULE,
      title: action === "activate" ? "Turn on advanced protection" : "Turn off advanced protection",
      hideSessionLogHint: easy,
      run: async () => toActionResult(await ipc.avMacosEsExtensionRequest({ action })),
    });
    esExtension = await readOrNull(() => ipc.avMacosEsExtensionStatus<Json>());
    renderWatch();
  }

  // --- scan modes and schedule ----------------------------------------------------
  async function startMode(kind: "quick" | "deep") {
    try {
      job = kind === "quick" ? await ipc.scanModeQuick<Json>() : await ipc.scanModeDeepStart<Json>();
      scanModeMessage = scanModeSentence(job?.messageCode);
      if (kind === "deep" || job?.running === true) job = await readOrNull(() => ipc.scanModeJobStatus<Json>());
      syncJobTimer();
    } catch (e) {
      scanModeMessage = errorText(e);
    }
    renderModes();
  }

  async function startExtensive() {
    const saved = num(schedule?.checkpointFiles) > 0;
    const run = (resume: boolean) => async (): Promise<ActionResult> => {
      const answer = await ipc.scanModeExtensiveStart<Json>({ confirmed: true, acknowledgement: EXTENSIVE_ACK, resume });
      const code = str(answer.messageCode);
      job = answer;
      return { ok: !FAILED_EXTENSIVE_CODES.has(code), summary: scanModeSentence(code), detail: "", command: "scan_mode_extensive_start" };
    };
    const result = await guard({
      module: MODULE,
      title: "Run an extensive scan",
      description: "An extensive scan reads every file on every drive. It can take hours and makes the computer slower while it runs. Keep the charger plugged in.",
      hideSessionLogHint: easy,
      confirmLabel: saved ? "Continue from saved progress" : "Start extensive scan",
      run: run(saved),
      secondary: saved ? { label: "Start over", run: run(false) } : undefined,
    });
    if (result === null) return;
    scanModeMessage = result.summary;
    job = await readOrNull(() => ipc.scanModeJobStatus<Json>());
    syncJobTimer();
    renderModes();
  }

  async function stopMode() {
    try {
      job = await ipc.scanModeCancel<Json>();
      scanModeMessage = scanModeSentence(job?.messageCode);
    } catch (e) {
      scanModeMessage = errorText(e);
    }
    syncJobTimer();
    renderModes();
  }

  async function saveSchedule(form: { nightlyEnabled: boolean; hour: number; minute: number; whenIdle: boolean }) {
    const args = scheduleArgs(form);
    const send = async (): Promise<ActionResult> => {
      const answer = await ipc.scanModeScheduleSet<Json>({ ...args });
      const code = str(answer.messageCode);
      if (code !== "schedule_needs_confirm") schedule = answer;
      return { ok: code !== "schedule_needs_confirm", summary: scanModeSentence(code), detail: "", command: "scan_mode_schedule_set" };
    };
    let result: ActionResult | null;
    if (args.confirmed) {
      result = await guard({
        module: MODULE,
        title: "Schedule extensive scans",
        description: "Scheduled scans read every drive at the chosen time or while the computer is not in use, and slow it down while they run.",
        hideSessionLogHint: easy,
        confirmLabel: "Save schedule",
        run: send,
      });
    } else {
      try {
        result = await send();
      } catch (e) {
        result = { ok: false, summary: errorText(e), detail: "", command: "scan_mode_schedule_set" };
      }
    }
    if (result === null) return;
    scanModeMessage = result.summary;
    renderSchedule();
    renderModes();
  }

  async function saveScanSettings(next: Json) {
    try {
      scanSettings = await ipc.scanExtSettingsUpdate<Json>({ settings: next });
      void logEntry({ module: SETTINGS_MODULE, kind: "action", summary: "Harmful software scan settings updated.", command: "scan_ext_settings_update", result: JSON.stringify(scanSettings) });
      show("Scan settings saved.");
    } catch (e) {
      show(errorText(e), true);
      scanSettings = await readOrNull(() => ipc.scanExtSettingsRead<Json>());
    }
    renderSettings();
  }

  // --- history, correlation, undo ----------------------------------------------------
  async function readHistory() {
    if (historyLoading) return;
    historyLoading = true;
    renderTab();
    history = await readOrNull(() => ipc.threatXprotectHistory<Json>());
    if (windows) osStatus = await readOrNull(() => ipc.securityCentreWindowsStatus<Json>());
    historyLoading = false;
    if (history) void logEntry({ module: MODULE, kind: "read", summary: str(history.note) || `${listOf(history.events).length} protection events read.`, command: "threat_xprotect_history" });
    if (!disposed && tab === "xprotect") renderTab();
  }

  async function correlate() {
    if (correlating) return;
    correlating = true;
    renderTab();
    try {
      const report = await ipc.threatCorrelateSnapshot();
      const scored = await ipc.threatScoreCorrelationReport<Json>({ report });
      const merged = mergeScored(visit.state.scoredCorrelationReport, scored as Json & { objects?: ScoredObject[] });
      visit.update({ scoredCorrelationReport: { ...merged, remediations: visit.state.visitRemediations } });
      const count = listOf(scored.objects).length;
      void logEntry({ module: MODULE, kind: "read", summary: `Correlation: ${plural(count, "correlated object")} scored.`, command: "threat_score_correlation_report" });
    } catch (e) {
      show(errorText(e), true);
    } finally {
      correlating = false;
    }
    if (!disposed) renderTab();
  }

  async function remediate(o: ScoredObject) {
    void logEntry({ module: MODULE, kind: "read", summary: `Dry-run preview: evidence-gated remediate ${o.objectKey}`, command: "security_centre_remediate dry-run" });
    let answer: Json | null = null;
    const result = await guard({
      module: MODULE,
      title: "Remove what the evidence points to",
      description: `The files related to ${o.objectKey} are moved into secure quarantine. Nothing is deleted.`,
      undoHint: "Restore the set from the Set Aside tab.",
      hideSessionLogHint: easy,
      confirmLabel: "Move into secure quarantine",
      run: async () => {
        answer = await ipc.securityCentreRemediate<Json>({ request: { objectKey: o.objectKey, confirmed: true } });
        const a = answer;
        const r = toActionResult(a);
        return {
          ok: a.ok === true,
          summary: r.summary || (a.ok === true ? `Remediated ${o.objectKey}.` : str(a.refusalReason) || "Remediation refused."),
          detail: r.detail || `${num(a.relatedPathsActioned)} of ${num(a.relatedPathsReported)} related paths moved.`,
          command: "security_centre_remediate",
        };
      },
    });
    if (result === null) return;
    if (answer) visit.update({ visitRemediations: [...visit.state.visitRemediations, answer] });
    await correlate();
    await readQuarantine();
    show(result.summary, !result.ok);
    if (result.ok) selectTab("quarantine");
  }

  async function undoRemovals() {
    const result = await guard({
      module: MODULE,
      title: "Turn startup entries back on",
      description: "The startup entries that VELK turned off are put back as they were.",
      hideSessionLogHint: easy,
      confirmLabel: "Turn back on",
      run: async () => {
        const answer = await ipc.removalUndo<unknown>();
        const text = typeof answer === "string" ? answer : toActionResult(answer).summary || "Startup entries turned back on.";
        return { ok: true, summary: text, detail: typeof answer === "string" ? "" : toActionResult(answer).detail, command: "removal_undo" };
      },
    });
    if (result === null) return;
    show(result.summary);
    await readUndo();
    renderTab();
  }

  // --- rendering ---------------------------------------------------------------------
  function renderEngine() {
    clear(engineBox);
    const ready = engine?.rulesCompiled === true && num(engine?.ruleCount) > 0;
    const statement = plainStatement(engine?.note, ready ? PLAIN_ENGINE_STATEMENT : "The harmful-software checker is not ready.");
    append(engineBox,
      h("div", { class: "th-engine-head" },
        h("span", { class: `dot ${ready ? "dot-ok" : engine ? "dot-warn" : "dot-off"}`, "aria-hidden": "true" }),
        h("div", {},
          h("p", { class: "card-title" }, engine === null ? "Checker status unknown" : ready ? byLevel(ctx.level, "Ready to check", "Engine ready") : "Engine not ready"),
          h("p", { class: "muted small" }, engine === null ? "The checker's status could not be read. Use Refresh to try again." : statement))),
      engine && !easy
        ? h("dl", { class: "facts" },
            h("dt", {}, "Rules"), h("dd", {}, String(num(engine.ruleCount))),
            h("dt", {}, "Rule set"), h("dd", {}, str(engine.rulesetVersion) || "—"))
        : null,
      engine && easy
        ? moreDetail(ctx.level, h("dl", { class: "facts" },
            h("dt", {}, "Rules"), h("dd", {}, String(num(engine.ruleCount))),
            h("dt", {}, "Rule set"), h("dd", {}, str(engine.rulesetVersion) || "—")))
        : null);
  }

  function renderScans() {
    clear(scanBox);
    const quick = h("button", { class: "btn btn-primary", type: "button", "aria-busy": scanning === "quick" ? "true" : null, disabled: scanning !== "", onclick: () => void runScan("quick") },
      scanning === "quick" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null, scanning === "quick" ? "Checking…" : "Check Downloads and Temp");
    const deep = h("button", { class: "btn btn-ghost", type: "button", "aria-busy": scanning === "deep" ? "true" : null, disabled: scanning !== "", onclick: () => void runScan("deep") },
      scanning === "deep" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null, scanning === "deep" ? "Scanning folder…" : "Scan a Folder You Choose");
    append(scanBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Check for problems", "On-demand scan")),
      h("div", { class: "row" }, quick, deep),
      h("p", { class: "muted small" }, SCAN_SCOPE_TEXT),
      scanSummary ? h("p", { class: "th-summary" }, scanSummary) : null);
  }

  let findingsViewport: HTMLElement | null = null;
  let findingsScrollTop = 0;

  function findingRow(f: Finding, top: number): HTMLElement {
    const key = findingKey(f);
    const box = h("input", { type: "checkbox", "aria-label": `Select ${hitDisplayName(f.hit)}`, checked: selection.has(key) });
    box.addEventListener("change", () => {
      if (box.checked) selection.add(key);
      else selection.delete(key);
      renderFindingsHead();
    });
    return h("li", { class: `th-row finding ${severityClass(f.hit.severity)}`, style: { top: `${top}px`, height: `${ROW_HEIGHT - 6}px` }, "data-path": f.hit.path },
      box,
      h("div", { class: "th-row-main" },
        h("div", { class: "th-row-title" },
          h("span", { class: "th-name" }, hitDisplayName(f.hit)),
          h("span", { class: `sev-tag ${severityClass(f.hit.severity)}` }, severityWord(f.hit.severity, easy))),
        h("div", { class: "th-row-sub muted small", title: f.hit.path },
          easy ? `${str(f.hit.family) || "Suspicious file"} · ${sourceWord(f.source)}` : `${f.hit.path} · ${str(f.hit.rule) || str(f.hit.family)} · ${sourceWord(f.source)}`)),
      h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void adapt(f.hit) }, "Adapt"));
  }

  const findingsHead = h("div", { class: "th-findings-head" });
  function renderFindingsHead() {
    clear(findingsHead);
    const count = currentFindings().length;
    const chosen = currentFindings().filter((f) => selection.has(findingKey(f))).length;
    append(findingsHead,
      h("p", { class: "card-title" }, count > 0 ? `${plural(count, byLevel(ctx.level, "item", "finding"))} to review`
        : scanned ? byLevel(ctx.level, "Nothing harmful found", "No findings")
        : byLevel(ctx.level, "Not checked yet: run a scan", "No scan run yet")),
      h("button", { class: "btn btn-primary", type: "button", disabled: chosen === 0, onclick: () => void setAside() }, chosen > 0 ? `Set aside (${chosen})` : "Set aside"));
  }

  function renderVisibleRows() {
    if (!findingsViewport) return;
    const rows = currentFindings();
    const inner = findingsViewport.firstElementChild as HTMLElement;
    clear(inner);
    inner.style.height = `${rows.length * ROW_HEIGHT}px`;
    const height = findingsViewport.clientHeight || 400;
    const first = Math.max(0, Math.floor(findingsViewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(rows.length, Math.ceil((findingsViewport.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    for (let i = first; i < last; i++) inner.append(findingRow(rows[i]!, i * ROW_HEIGHT));
  }

  function renderFindings() {
    if (tab !== "scan") return;
    findingsScrollTop = findingsViewport?.scrollTop ?? findingsScrollTop;
    clear(findingsBox);
    renderFindingsHead();
    const rows = currentFindings();
    findingsBox.append(findingsHead);
    if (rows.length === 0) {
      findingsBox.append(h("p", { class: "muted small" }, scanSummary ? byLevel(ctx.level, "The last check found nothing to worry about.", "The last scan reported no hits.") : "Run a check to see results here."));
      findingsViewport = null;
      return;
    }
    const viewport = h("div", { class: "th-viewport", style: { maxHeight: `${Math.min(rows.length, 6) * ROW_HEIGHT + 4}px` } }, h("ul", { class: "th-rows" }));
    viewport.addEventListener("scroll", () => renderVisibleRows(), { passive: true });
    findingsViewport = viewport;
    findingsBox.append(viewport);
    viewport.scrollTop = findingsScrollTop;
    renderVisibleRows();
  }

  function renderProtection() {
    if (tab !== "scan") return;
    clear(protectionBox);
    const running = realtime?.running === true;
    append(protectionBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Protection", "Protection switches")),
      switchControl("Real-time protection", running, () => void toggleRealtime(), realtime === null),
      h("p", { class: "muted small" }, realtime === null ? "Real-time status could not be read." : plainStatement(realtime.coverageNote, PLAIN_COVERAGE_NOTE)),
      realtime && !easy ? h("p", { class: "muted small" }, `${num(realtime.filesScanned)} files checked · ${num(realtime.hitCount)} found`) : null,
      prefs
        ? h("div", { class: "th-switches" },
            switchControl("Start background protection at login", prefs.startAtLogin === true, () => void setStartAtLogin(prefs?.startAtLogin !== true, false)),
            switchControl("Set aside background findings automatically", prefs.backgroundAutoQuarantine === true, () => void toggleAutoQuarantine()),
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void setStartAtLogin(false, true) }, "Remove background protection"))
        : h("p", { class: "muted small" }, "Background protection settings could not be read."));
  }

  function renderModes() {
    if (tab !== "scan") return;
    clear(modesBox);
    const running = job?.running === true;
    append(modesBox,
      h("p", { class: "card-title" }, "Scan modes"),
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startMode("quick") }, "Quick scan"),
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startMode("deep") }, "Deep scan"),
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startExtensive() }, "Extensive scan"),
        running ? h("button", { class: "btn btn-danger", type: "button", onclick: () => void stopMode() }, "Stop scan") : null),
      running
        ? h("div", { class: "th-job" },
            h("div", { class: "progress progress-indeterminate", role: "progressbar", "aria-label": "Scan progress", "aria-valuetext": `${num(job?.filesScanned)} files` }, h("div", { class: "progress-fill" })),
            h("p", { class: "small" }, `${scanModeSentence(job?.messageCode)} ${plural(num(job?.filesScanned), "file")} checked · ${formatBytes(num(job?.bytesStreamed))} read`))
        : null,
      scanModeMessage ? h("p", { class: "small th-mode-message", role: "status" }, scanModeMessage) : null,
      idle === null || idle.idle === null || idle.idle === undefined
        ? h("p", { class: "muted small" }, "This computer cannot tell when it is not in use, so idle-time scans run slowly to stay out of the way.")
        : null);
  }

  function renderSchedule() {
    clear(scheduleBox);
    const s = schedule ?? {};
    const nightly = h("input", { type: "checkbox", id: "th-nightly", checked: s.nightlyEnabled === true });
    const whenIdle = h("input", { type: "checkbox", id: "th-idle", checked: s.whenIdle === true });
    const time = h("input", { type: "time", id: "th-time", class: "text-field", value: `${String(num(s.hour ?? 2)).padStart(2, "0")}:${String(num(s.minute)).padStart(2, "0")}` });
    const form = () => {
      const [hh, mm] = time.value.split(":").map((v) => Number.parseInt(v, 10));
      return { nightlyEnabled: nightly.checked, hour: Number.isFinite(hh) ? hh! : 2, minute: Number.isFinite(mm) ? mm! : 0, whenIdle: whenIdle.checked };
    };
    append(scheduleBox,
      h("p", { class: "card-title" }, "Scheduled extensive scans"),
      h("label", { class: "check", for: "th-nightly" }, nightly, "Every night at"),
      h("label", { class: "field field-inline", for: "th-time" }, h("span", { class: "field-label" }, "Start time"), time),
      h("label", { class: "check", for: "th-idle" }, whenIdle, "When the computer is not in use"),
      h("div", { class: "row" },
        h("button", { class: "btn btn-primary", type: "button", onclick: () => void saveSchedule(form()) }, "Save schedule"),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void saveSchedule({ ...form(), nightlyEnabled: false, whenIdle: false }) }, "Turn off scheduled scans")),
      schedule === null ? h("p", { class: "muted small" }, "The saved schedule could not be read.") : null);
  }

  function renderSettings() {
    clear(settingsBox);
    if (scanSettings === null) {
      append(settingsBox, h("p", { class: "card-title" }, "Scan settings"), h("p", { class: "muted small" }, "Scan settings could not be read."));
      return;
    }
    const s = scanSettings;
    const box = (id: string, key: string, label: string) => {
      const input = h("input", { type: "checkbox", id, checked: s[key] === true });
      return { input, key, label: h("label", { class: "check", for: id }, input, label) };
    };
    const boxes = [
      box("th-archives", "scanArchives", "Look inside archives (zip, tar)"),
      box("th-scripts", "scanScriptsMacros", "Check scripts and document macros"),
      box("th-removable", "scanRemovable", "Check removable drives"),
      box("th-memory", "memoryScan", "Check running programs' memory"),
    ];
    const exclusions = h("textarea", { id: "th-exclusions", class: "text-field", rows: 3, spellcheck: "false" });
    exclusions.value = listOf<string>(s.exclusionPaths).join("\n");
    append(settingsBox,
      h("p", { class: "card-title" }, "Scan settings"),
      ...boxes.map((b) => b.label),
      h("label", { class: "field", for: "th-exclusions" }, h("span", { class: "field-label" }, "Folders never to scan (one per line)"), exclusions),
      h("div", { class: "row" },
        h("button", { class: "btn btn-primary", type: "button", onclick: () => {
          const next: Json = { ...s };
          for (const b of boxes) next[b.key] = b.input.checked;
          next.exclusionPaths = exclusions.value.split("\n").map((l) => l.trim()).filter((l) => l !== "");
          void saveScanSettings(next);
        } }, "Save settings")));
  }

  function renderWatch() {
    if (tab !== "scan") return;
    clear(watchBox);
    const mac = !windows && /mac os|macintosh/i.test(globalThis.navigator?.userAgent ?? "");
    append(watchBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Service check", "Service watch")),
      switchControl("Watch system services", watch?.running === true, () => void toggleServiceWatch(), watch === null),
      h("p", { class: "muted small" }, watch === null
        ? "The service watch status could not be read."
        : watch.running === true
          ? `Watching ${plural(listOf(watch.roots).length, "folder")} · ${num(watch.filesSeen)} files seen · ${num(watch.blocks)} blocked`
          : "Off. When on, VELK checks programs in the system's service folders every two seconds."),
      mac
        ? h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void esExtensionRequest("activate") }, "Turn on advanced protection"),
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void esExtensionRequest("deactivate") }, "Turn off advanced protection"),
            esExtension ? h("span", { class: "muted small" }, str(esExtension.summary) || str(esExtension.state)) : null)
        : null);
  }

  function renderScanTab() {
    renderEngine();
    renderScans();
    renderFindings();
    renderProtection();
    renderModes();
    renderWatch();
    body.append(
      h("div", { class: "th-grid" },
        h("div", { class: "th-col" }, engineBox, scanBox, findingsBox),
        h("div", { class: "th-col" }, protectionBox, watchBox)),
      h("div", { class: "th-grid" }, h("div", { class: "th-col" }, modesBox, scheduleBox), h("div", { class: "th-col" }, settingsBox)));
  }

  function renderHistoryTab() {
    const events = listOf<Json>(history?.events);
    body.append(h("div", { class: "card" },
      h("div", { class: "th-card-head" },
        h("p", { class: "card-title" }, byPlatform("Windows protection history", "Protection history")),
        h("button", { class: "btn btn-ghost btn-sm", type: "button", disabled: historyLoading, onclick: () => { history = null; void readHistory(); } }, historyLoading ? "Reading…" : "Read again")),
      historyLoading && history === null ? h("p", { class: "muted", role: "status" }, "Reading the protection history…") : null,
      !historyLoading && history === null ? h("p", { class: "muted small" }, "The protection history could not be read.") : null,
      history
        ? events.length === 0
          ? h("p", { class: "muted small" }, plainStatement(history.note, "No protection events were recorded on this computer."))
          : h("ul", { class: "findings" }, ...events.map((e) => h("li", { class: "finding" },
              h("span", { class: "th-name" }, str(e.family) || "Protection event"),
              h("span", { class: "muted small" }, `${str(e.when)} · ${str(e.detail)}`))))
        : null,
      osStatus ? moreDetail(ctx.level, h("p", { class: "small" }, str(osStatus.summary) || str(osStatus.detail))) : null));
    if (history === null && !historyLoading) void readHistory();
  }

  function quarantineGroups(): Map<string, QuarantineRow[]> {
    const groups = new Map<string, QuarantineRow[]>();
    for (const row of quarantine) {
      const g = groups.get(row.quarantineId) ?? [];
      g.push(row);
      groups.set(row.quarantineId, g);
    }
    return groups;
  }

  function renderQuarantineTab() {
    const groups = quarantineGroups();
    const card = h("div", { class: "card" },
      h("p", { class: "card-title" }, byLevel(ctx.level, "Set aside safely", "Quarantine")),
      h("p", { class: "muted small" }, byLevel(ctx.level,
        "These files were moved where they cannot run. Put one back only if you are sure it is safe.",
        "Items held in the vault, grouped by quarantine set. Restore rescans each item first.")));
    if (groups.size === 0) card.append(h("p", { class: "muted small" }, "Nothing is set aside."));
    for (const [id, rows] of groups) {
      const when = rows[0]?.movedAt ?? "";
      card.append(h("div", { class: "q-set", "data-quarantine-id": id },
        h("div", { class: "q-set-head" },
          h("div", {},
            h("p", { class: "q-set-title" }, `Set aside ${when ? shownTime(when) : ""}`.trim()),
            easy ? null : h("p", { class: "muted small mono" }, id)),
          rows.length > 1 ? h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restore(id, null) }, "Put back all") : null),
        h("ul", { class: "q-items" }, ...rows.map((row) => h("li", { class: "q-item", "data-name": row.quarantinedName },
          h("div", { class: "q-item-main" },
            h("span", { class: "th-name" }, quarantineDisplayName(row)),
            h("span", { class: "muted small", title: row.originalPath }, row.originalPath || "Original location unknown — you choose where it goes back")),
          h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restore(id, row) }, "Put back"),
            h("button", { class: "btn btn-danger btn-sm", type: "button", onclick: () => void purgeEntry(row) }, "Delete permanently")))))));
    }
    body.append(card);
    body.append(h("div", { class: "card" },
      h("p", { class: "card-title" }, "Startup entries turned off"),
      undoNotice ? h("p", { class: "small" }, undoNotice) : null,
      undoList.length === 0
        ? h("p", { class: "muted small" }, "VELK has not turned off any startup entries.")
        : h("ul", { class: "plain" }, ...undoList.map((u) => h("li", { class: "small" }, `${str(u.location)}${easy ? "" : ` · ${str(u.kind)}`}`))),
      undoList.length > 0 ? h("div", { class: "row" }, h("button", { class: "btn btn-ghost", type: "button", onclick: () => void undoRemovals() }, "Turn them back on")) : null));
  }

  function renderEvidenceTab() {
    const scored = visit.state.scoredCorrelationReport as { objects?: ScoredObject[] } | null;
    const objects = scored?.objects ?? [];
    body.append(h("div", { class: "card" },
      h("div", { class: "th-card-head" },
        h("p", { class: "card-title" }, byLevel(ctx.level, "How sure are we?", "Evidence correlation")),
        h("button", { class: "btn btn-primary btn-sm", type: "button", disabled: correlating, "aria-busy": correlating ? "true" : null, onclick: () => void correlate() }, correlating ? "Correlating…" : "Correlate evidence")),
      h("p", { class: "muted small" }, byLevel(ctx.level,
        "VELK compares what each check found before it offers to remove anything.",
        "Signals from the rule engine, persistence and signatures are scored per object; removal is offered only on complete, present evidence.")),
      objects.length === 0 ? h("p", { class: "muted small" }, scored ? "No correlated objects." : "Not correlated yet in this visit.") : null,
      objects.length > 0
        ? h("ul", { class: "findings" }, ...objects.map((o) => {
            const block = remediationBlock(o);
            return h("li", { class: "finding" },
              h("div", { class: "th-row-title" },
                h("span", { class: "th-name" }, fileNameOrKey(o.objectKey)),
                h("span", { class: "sev-tag" }, `${o.score ?? "—"} · ${str(o.verdict)}`)),
              easy ? null : h("span", { class: "muted small mono" }, o.objectKey),
              moreDetail(ctx.level, h("p", { class: "small" }, str(o.howCalculated))),
              block === null
                ? h("div", { class: "row" }, h("button", { class: "btn btn-primary btn-sm", type: "button", onclick: () => void remediate(o) }, "Remediate"))
                : h("p", { class: "muted small" }, block));
          }))
        : null));
    if (criteria) {
      const yesNo = (v: unknown) => (v === true ? "Yes" : v === false ? "No" : str(v) || "—");
      body.append(h("div", { class: "card" },
        h("p", { class: "card-title" }, "What this computer's protection can do"),
        h("p", { class: "small" }, plainStatement(criteria.statement, "Files found harmful are held in a secure vault and can be put back later.")),
        moreDetail(ctx.level, h("dl", { class: "facts" },
          h("dt", {}, "Secure vault"), h("dd", {}, str(criteria.vault) !== "" ? "Yes" : "No"),
          h("dt", {}, "Full scan available"), h("dd", {}, yesNo(criteria.fullScanAvailable)),
          h("dt", {}, "Scheduled scans"), h("dd", {}, yesNo(criteria.scheduledScan)),
          h("dt", {}, "Definition updates verified"), h("dd", {}, yesNo(criteria.definitionKeyInstalled))))));
    }
    const sessionFindings = visit.state.findings.filter((f) => f.module === MODULE);
    if (sessionFindings.length > 0) {
      body.append(h("div", { class: "card" },
        h("p", { class: "card-title" }, "Added to this visit"),
        h("ul", { class: "findings" }, ...sessionFindings.map((f) => h("li", { class: `finding sev-${f.severity}` },
          h("span", { class: "th-name" }, f.title), h("span", { class: "muted small" }, f.detail))))));
    }
  }

  function renderTab() {
    if (disposed) return;
    for (const [t, b] of tabButtons) {
      b.classList.toggle("on", t === tab);
      b.setAttribute("aria-selected", t === tab ? "true" : "false");
    }
    findingsScrollTop = findingsViewport?.scrollTop ?? findingsScrollTop;
    clear(body);
    if (tab === "scan") renderScanTab();
    else if (tab === "xprotect") renderHistoryTab();
    else if (tab === "quarantine") renderQuarantineTab();
    else renderEvidenceTab();
  }

  function render() {
    renderSchedule();
    renderSettings();
    renderTab();
  }

  function selectTab(t: Tab) {
    tab = t;
    renderTab();
  }

  // --- life ----------------------------------------------------------------------
  render();
  void readAll();
  every(3000, async () => {
    await readPending();
    renderFindings();
  });

  return {
    el,
    dispose: () => {
      disposed = true;
      for (const id of timers) clearInterval(id);
      timers.clear();
      realtimeTimer = null;
      jobTimer = null;
    },
  };
}

function fileNameOrKey(key: string): string {
  return hitDisplayName({ path: key });
}
