// Scan modes and their schedule: quick, deep and extensive scans run as a job
// the panel follows, the nightly and idle schedule, and the scan settings.

import { append, clear, h } from "../../lib/dom";
import { errorText, formatBytes, plural, readOrNull, type ActionResult } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { EXTENSIVE_ACK, FAILED_EXTENSIVE_CODES, scanModeSentence, scheduleArgs } from "../../lib/threatHunter";
import { MODULE, SETTINGS_MODULE, type Json, num, type Hunt } from "./shared";

export function createScanModesSection(hunt: Hunt) {
  const { ipc, easy, guard, show, every, stopTimer, modesBox, scheduleBox, settingsBox, state } = hunt;

  let scanModeMessage = "";

  function syncJobTimer() {
    if (state.job?.running === true && state.jobTimer === null) {
      state.jobTimer = every(2000, async () => {
        state.job = await ipc.scanModeJobStatus();
        if (state.job?.running !== true) scanModeMessage = scanModeSentence(state.job?.messageCode);
        syncJobTimer();
        renderModes();
      });
    } else if (state.job?.running !== true) {
      state.jobTimer = stopTimer(state.jobTimer);
    }
  }

  async function startMode(kind: "quick" | "deep") {
    try {
      state.job = kind === "quick" ? await ipc.scanModeQuick() : await ipc.scanModeDeepStart();
      scanModeMessage = scanModeSentence(state.job?.messageCode);
      if (kind === "deep" || state.job?.running === true) state.job = await readOrNull(() => ipc.scanModeJobStatus());
      syncJobTimer();
    } catch (e) {
      scanModeMessage = errorText(e);
    }
    renderModes();
  }

  async function startExtensive() {
    const saved = num(state.schedule?.checkpointFiles) > 0;
    const run = (resume: boolean) => async (): Promise<ActionResult> => {
      const answer = await ipc.scanModeExtensiveStart({ confirmed: true, acknowledgement: EXTENSIVE_ACK, resume });
      const code = answer.messageCode;
      state.job = answer;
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
    state.job = await readOrNull(() => ipc.scanModeJobStatus());
    syncJobTimer();
    renderModes();
  }

  async function stopMode() {
    try {
      state.job = await ipc.scanModeCancel();
      scanModeMessage = scanModeSentence(state.job?.messageCode);
    } catch (e) {
      scanModeMessage = errorText(e);
    }
    syncJobTimer();
    renderModes();
  }

  async function saveSchedule(form: { nightlyEnabled: boolean; hour: number; minute: number; whenIdle: boolean }) {
    const args = scheduleArgs(form);
    const send = async (): Promise<ActionResult> => {
      const answer = await ipc.scanModeScheduleSet({ ...args });
      const code = answer.messageCode;
      if (code !== "schedule_needs_confirm") state.schedule = answer;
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
      state.scanSettings = await ipc.scanExtSettingsUpdate({ settings: next });
      void logEntry({ module: SETTINGS_MODULE, kind: "action", summary: "Harmful software scan settings updated.", command: "scan_ext_settings_update", result: JSON.stringify(state.scanSettings) });
      show("Scan settings saved.");
    } catch (e) {
      show(errorText(e), true);
      state.scanSettings = await readOrNull(() => ipc.scanExtSettingsRead());
    }
    renderSettings();
  }

  function renderModes() {
    if (state.tab !== "scan") return;
    clear(modesBox);
    const running = state.job?.running === true;
    append(modesBox,
      h("p", { class: "card-title" }, "Scan modes"),
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startMode("quick") }, "Quick scan"),
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startMode("deep") }, "Deep scan"),
        h("button", { class: "btn btn-ghost", type: "button", disabled: running, onclick: () => void startExtensive() }, "Extensive scan"),
        running ? h("button", { class: "btn btn-danger", type: "button", onclick: () => void stopMode() }, "Stop scan") : null),
      running
        ? h("div", { class: "th-job" },
            h("div", { class: "progress progress-indeterminate", role: "progressbar", "aria-label": "Scan progress", "aria-valuetext": `${num(state.job?.filesScanned)} files` }, h("div", { class: "progress-fill" })),
            h("p", { class: "small" }, `${scanModeSentence(state.job?.messageCode)} ${plural(num(state.job?.filesScanned), "file")} checked · ${formatBytes(num(state.job?.bytesStreamed))} read`))
        : null,
      scanModeMessage ? h("p", { class: "small th-mode-message", role: "status" }, scanModeMessage) : null,
      state.idle === null || state.idle.idle === null || state.idle.idle === undefined
        ? h("p", { class: "muted small" }, "This computer cannot tell when it is not in use, so idle-time scans run slowly to stay out of the way.")
        : null);
  }

  function renderSchedule() {
    clear(scheduleBox);
    const s = state.schedule;
    const nightly = h("input", { type: "checkbox", id: "th-nightly", checked: s?.nightlyEnabled === true });
    const whenIdle = h("input", { type: "checkbox", id: "th-idle", checked: s?.whenIdle === true });
    const time = h("input", { type: "time", id: "th-time", class: "text-field", value: `${String(s?.hour ?? 2).padStart(2, "0")}:${String(s?.minute ?? 0).padStart(2, "0")}` });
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
      state.schedule === null ? h("p", { class: "muted small" }, "The saved schedule could not be read.") : null);
  }

  function renderSettings() {
    clear(settingsBox);
    if (state.scanSettings === null) {
      append(settingsBox, h("p", { class: "card-title" }, "Scan settings"), h("p", { class: "muted small" }, "Scan settings could not be read."));
      return;
    }
    const s = state.scanSettings;
    const box = (id: string, key: "scanArchives" | "scanScriptsMacros" | "scanRemovable" | "memoryScan", label: string) => {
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
    exclusions.value = s.exclusionPaths.join("\n");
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

  return { syncJobTimer, renderModes, renderSchedule, renderSettings };
}
