// Peripheral Verifier: PASS, FAIL and NOT-TESTED evidence per hands-on test,
// the counts and the system's peripheral inventory from the report. A result
// is recorded without a confirmation and logged as an action; the
// microphone level meter runs in the page with the web view's own media.

import "./toolPanels.css";
import { card, panelFrame, replace, scanner, tile } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { errorText } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { technicalNote } from "../lib/technicalNote";
import { shownTime } from "../lib/format";
import type { PeripheralInventory } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Peripheral Verifier";

export type ResultWord = "pass" | "fail" | "notTested";
export const RESULT_LABEL: Record<ResultWord, string> = { pass: "PASS", fail: "FAIL", notTested: "NOT-TESTED" };
const TONE: Record<ResultWord, string> = { pass: "sev-pass", fail: "sev-fail", notTested: "" };

export interface EvidenceRow { testId: string; label: string; result: ResultWord; note: string; updatedAt: string; requiresPermission: string | null }

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function resultWord(v: unknown): ResultWord {
  return v === "pass" || v === "fail" ? v : "notTested";
}

export function evidenceRows(answer: unknown): EvidenceRow[] {
  const a = (answer ?? {}) as Json;
  return (Array.isArray(a.evidence) ? a.evidence : []).filter((r): r is Json => typeof (r as Json)?.testId === "string").map((r) => ({
    testId: str(r.testId),
    label: str(r.label) || str(r.testId),
    result: resultWord(r.result),
    note: str(r.note),
    updatedAt: str(r.updatedAt),
    requiresPermission: typeof r.requiresPermission === "string" ? r.requiresPermission : null,
  }));
}

/** The session-log summary of a recorded result. */
export function recordedSummary(label: string, result: ResultWord): string {
  return `${label}: ${RESULT_LABEL[result]} recorded`;
}

export default function createPeripheralVerifier(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  const frame = panelFrame({
    className: "peripheral-verifier",
    intro: "Hands-on checks of the camera, microphone, speakers, keyboard, display, ports, Bluetooth and battery. Record each result as you go.",
    onRefresh: () => void read(),
  });
  const countsBox = h("div", {});
  const rowsBox = h("div", {});
  const inventoryBox = h("div", {});
  const meter = micMeter();
  // Notes typed but not yet recorded survive the re-render after another row's result.
  const drafts = new Map<string, string>();
  replace(frame.body, countsBox, rowsBox, meter.el, inventoryBox);

  const scan = scanner(frame, {
    module: MODULE,
    command: "peripheral_verifier_report",
    read: () => ipc.peripheralVerifierReport(),
    busyLabel: "Reading the evidence…",
  });

  async function read(quiet = false) {
    const answer = await scan.run(quiet);
    if (disposed || answer === null) return;
    replace(countsBox, h("div", { class: "tiles" },
      tile("PASS", String(answer.passCount)),
      tile("FAIL", String(answer.failCount)),
      tile("NOT-TESTED", String(answer.notTestedCount))));
    renderRows(evidenceRows(answer));
    renderInventory(answer.inventory, answer.platformNote);
  }

  function renderRows(rows: EvidenceRow[]) {
    replace(rowsBox, card("Tests",
      rows.length === 0 ? h("p", { class: "muted small" }, "No evidence could be read.") : h("ul", { class: "pv-rows" }, ...rows.map((r) => {
        const note = h("input", {
          class: "pv-note", type: "text", value: drafts.get(r.testId) ?? r.note, maxlength: "500", "aria-label": `Note for ${r.label}`, placeholder: "Note (optional)",
          oninput: (e: Event) => drafts.set(r.testId, (e.target as HTMLInputElement).value),
        });
        const record = (result: ResultWord) => h("button", {
          class: `btn btn-sm ${r.result === result && result !== "notTested" ? "btn-primary" : "btn-ghost"}`,
          type: "button",
          "aria-label": `${RESULT_LABEL[result]} for ${r.label}`,
          onclick: () => void setResult(r, result, note.value),
        }, RESULT_LABEL[result]);
        return h("li", { class: "pv-row" },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name" }, r.label),
            r.updatedAt ? h("span", { class: "muted small" }, `Recorded ${shownTime(r.updatedAt)}`) : h("span", { class: "muted small" }, "Not recorded yet")),
          h("span", { class: `sev-tag pv-result ${TONE[r.result]}` }, RESULT_LABEL[r.result]),
          note,
          h("div", { class: "tool-row-actions" }, record("pass"), record("fail"), record("notTested")));
      }))));
  }

  function renderInventory(inv: PeripheralInventory, platformNote: string) {
    const usb = inv.usb.filter(Boolean);
    const bt = inv.bluetooth.filter(Boolean);
    if (!inv.ok) {
      replace(inventoryBox, card("System inventory",
        h("p", { class: "small" }, "The system's own list of connected devices is not available on this computer. The hands-on results above are recorded all the same."),
        technicalNote(ctx.level, inv.summary, inv.platformNote, platformNote)));
      return;
    }
    replace(inventoryBox, card("System inventory",
      inv.summary ? h("p", { class: "small" }, inv.summary) : null,
      h("dl", { class: "fleet-facts small" },
        h("dt", {}, "Displays"), h("dd", {}, inv.displaySummary || "—"),
        h("dt", {}, "Audio"), h("dd", {}, inv.audioSummary || "—"),
        h("dt", {}, "Battery"), h("dd", {}, inv.batterySummary || "—"),
        h("dt", {}, "USB"), h("dd", {}, usb.length > 0 ? usb.join(" · ") : "None listed"),
        h("dt", {}, "Bluetooth"), h("dd", {}, bt.length > 0 ? bt.join(" · ") : "None listed")),
      technicalNote(ctx.level, inv.platformNote, platformNote)));
  }

  async function setResult(r: EvidenceRow, result: ResultWord, note: string) {
    frame.status.show("");
    try {
      const row = await ipc.peripheralVerifierSetResult({ testId: r.testId, result, note });
      drafts.delete(r.testId);
      void logEntry({ module: MODULE, kind: "action", summary: recordedSummary(r.label, resultWord(row.result)), command: "peripheral_verifier_set_result", result: note.trim() === "" ? null : note });
      await read(true);
      if (!disposed) frame.status.show(`${r.label}: ${RESULT_LABEL[result]} recorded.`);
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  void read();
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      meter.stop();
    },
  };
}

/** The microphone level meter: the web view's own microphone through an analyser, drawn as a bar. */
function micMeter() {
  const fill = h("div", { class: "pv-meter-fill" });
  const bar = h("div", { class: "pv-meter", role: "meter", "aria-label": "Microphone level", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, fill);
  const message = h("p", { class: "tool-note", "aria-live": "polite" }, "Speak or clap near the computer: the bar moves with the sound the microphone hears.");
  let stream: MediaStream | null = null;
  let audio: AudioContext | null = null;
  let frameId = 0;
  const toggle = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void (stream ? stop() : start()) }, "Start microphone meter");

  async function start() {
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error("no media");
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
    } catch {
      message.textContent = "The microphone could not be opened: no microphone is connected, or permission to use it was not given.";
      return;
    }
    audio = new AudioContext();
    const analyser = audio.createAnalyser();
    analyser.fftSize = 1024;
    audio.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const tick = () => {
      analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const s of samples) sum += s * s;
      const rms = Math.sqrt(sum / samples.length);
      const level = Math.min(100, Math.round(rms * 300));
      fill.style.width = `${level}%`;
      bar.setAttribute("aria-valuenow", String(level));
      frameId = requestAnimationFrame(tick);
    };
    tick();
    toggle.textContent = "Stop microphone meter";
    message.textContent = "Listening. Speak or clap near the computer, then record the result above.";
  }

  function stop() {
    cancelAnimationFrame(frameId);
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    void audio?.close();
    audio = null;
    fill.style.width = "0";
    bar.setAttribute("aria-valuenow", "0");
    toggle.textContent = "Start microphone meter";
  }

  return { el: card("Microphone level meter", message, bar, h("div", { class: "tool-actions" }, toggle)), stop };
}
