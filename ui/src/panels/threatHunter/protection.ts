// The protection switches: real-time protection, background protection at
// login and its automatic set-aside, the service watch and, on a Mac, the
// advanced protection extension.

import { append, clear, h } from "../../lib/dom";
import { listOf } from "../../lib/format";
import { byLevel, errorText, plainStatement, plural, readOrNull, switchControl, toActionResult } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { PLAIN_COVERAGE_NOTE } from "../../lib/threatHunter";
import { MODULE, type Json, type Hunt } from "./shared";

export function createProtectionSection(hunt: Hunt) {
  const { ctx, ipc, easy, windows, guard, show, every, stopTimer, protectionBox, watchBox, state } = hunt;

  function syncRealtimeTimer() {
    if (state.realtime?.running === true && state.realtimeTimer === null) {
      state.realtimeTimer = every(2000, async () => {
        await Promise.all([hunt.readRealtimeStatus(), hunt.readRealtimeFindings()]);
        renderProtection();
        hunt.renderFindings();
      });
    } else if (state.realtime?.running !== true) {
      state.realtimeTimer = stopTimer(state.realtimeTimer);
    }
  }

  async function toggleRealtime() {
    try {
      const answer = state.realtime?.running === true ? await ipc.antivirusRealtimeStop() : await ipc.antivirusRealtimeStart();
      state.realtime = answer;
      void logEntry({ module: MODULE, kind: "action", summary: plainStatement(answer.detail, state.realtime.running ? "Real-time protection started." : "Real-time protection stopped."), command: state.realtime.running ? "antivirus_realtime_start" : "antivirus_realtime_stop", result: answer.state });
      syncRealtimeTimer();
    } catch (e) {
      show(errorText(e), true);
    }
    hunt.render();
  }

  async function configurePrefs(patch: Json): Promise<boolean> {
    try {
      state.prefs = await ipc.residentPrefsConfigure({ prefs: { ...(state.prefs ?? {}), ...patch } });
      return true;
    } catch (e) {
      show(errorText(e), true);
      state.prefs = await readOrNull(() => ipc.residentPrefsRead());
      return false;
    }
  }

  async function setStartAtLogin(on: boolean, remove: boolean) {
    if (on) {
      if (await configurePrefs({ disclosureAccepted: true, startAtLogin: true })) {
        void logEntry({ module: MODULE, kind: "action", summary: "Background protection: start at login enabled.", command: "resident_prefs_configure" });
      }
      hunt.render();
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
        state.prefs = await ipc.residentPrefsConfigure({ prefs: { ...(state.prefs ?? {}), startAtLogin: false } });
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
    if (result === null) state.prefs = await readOrNull(() => ipc.residentPrefsRead());
    hunt.render();
  }

  async function toggleAutoQuarantine() {
    await configurePrefs({ backgroundAutoQuarantine: state.prefs?.backgroundAutoQuarantine !== true });
    hunt.render();
  }

  async function toggleServiceWatch() {
    try {
      if (state.watch?.running === true) {
        await ipc.avServiceWatchStop();
      } else {
        const roots = ((await readOrNull(() => ipc.avServiceWatchLkgRoots())) ?? []).slice(0, 4);
        await ipc.avServiceWatchStart({ roots: roots.length > 0 ? roots : ["/tmp"], intervalMs: 2000 });
      }
    } catch (e) {
      show(errorText(e), true);
    }
    state.watch = await readOrNull(() => ipc.avServiceWatchStatus());
    renderWatch();
  }

  async function esExtensionRequest(action: "activate" | "deactivate") {
    await guard({
      module: MODULE,
      title: action === "activate" ? "Turn on advanced protection" : "Turn off advanced protection",
      hideSessionLogHint: easy,
      run: async () => toActionResult(await ipc.avMacosEsExtensionRequest({ action })),
    });
    state.esExtension = await readOrNull(() => ipc.avMacosEsExtensionStatus());
    renderWatch();
  }

  function renderProtection() {
    if (state.tab !== "scan") return;
    clear(protectionBox);
    const running = state.realtime?.running === true;
    append(protectionBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Protection", "Protection switches")),
      switchControl("Real-time protection", running, () => void toggleRealtime(), state.realtime === null),
      h("p", { class: "muted small" }, state.realtime === null ? "Real-time status could not be read." : plainStatement(state.realtime.coverageNote, PLAIN_COVERAGE_NOTE)),
      state.realtime && !easy ? h("p", { class: "muted small" }, `${state.realtime.filesScanned} files checked · ${state.realtime.hitCount} found`) : null,
      state.prefs
        ? h("div", { class: "th-switches" },
            switchControl("Start background protection at login", state.prefs.startAtLogin === true, () => void setStartAtLogin(state.prefs?.startAtLogin !== true, false)),
            switchControl("Set aside background findings automatically", state.prefs.backgroundAutoQuarantine === true, () => void toggleAutoQuarantine()),
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void setStartAtLogin(false, true) }, "Remove background protection"))
        : h("p", { class: "muted small" }, "Background protection settings could not be read."));
  }

  function renderWatch() {
    if (state.tab !== "scan") return;
    clear(watchBox);
    const mac = !windows && /mac os|macintosh/i.test(globalThis.navigator?.userAgent ?? "");
    append(watchBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Service check", "Service watch")),
      switchControl("Watch system services", state.watch?.running === true, () => void toggleServiceWatch(), state.watch === null),
      h("p", { class: "muted small" }, state.watch === null
        ? "The service watch status could not be read."
        : state.watch.running === true
          ? `Watching ${plural(listOf(state.watch.roots).length, "folder")} · ${state.watch.filesSeen} files seen · ${state.watch.blocks} blocked`
          : "Off. When on, VELK checks programs in the system's service folders every two seconds."),
      mac
        ? h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void esExtensionRequest("activate") }, "Turn on advanced protection"),
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void esExtensionRequest("deactivate") }, "Turn off advanced protection"),
            state.esExtension ? h("span", { class: "muted small" }, state.esExtension.statement) : null)
        : null);
  }

  return { syncRealtimeTimer, renderProtection, renderWatch };
}
