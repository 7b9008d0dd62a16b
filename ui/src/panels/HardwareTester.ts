// Hardware Tester: the peripheral inventory (displays, audio, USB, battery)
// and the tests that run in the page itself: full-screen display patterns,
// a keyboard view lit by key events, and the camera and microphone through
// the web view's own media devices, with a live level meter. Each finished
// in-page test is written to the session log.

import { card, panelFrame, replace, scanner } from "../lib/careKit";
import { detailAndNote, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { plural } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { factRows, localTime } from "../lib/systemTools";
import type { PeripheralRow } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Hardware Tester";

export const PATTERNS: ReadonlyArray<{ id: string; label: string; background: string }> = [
  { id: "white", label: "White", background: "#ffffff" },
  { id: "black", label: "Black", background: "#000000" },
  { id: "red", label: "Red", background: "#ff0000" },
  { id: "green", label: "Green", background: "#00ff00" },
  { id: "blue", label: "Blue", background: "#0000ff" },
  { id: "gradient", label: "Gradient", background: "linear-gradient(90deg, #000000, #ffffff)" },
  { id: "grid", label: "Grid", background: "repeating-linear-gradient(0deg, #ffffff 0 1px, #000000 1px 32px), repeating-linear-gradient(90deg, #ffffff 0 1px, transparent 1px 32px)" },
];

/** The keyboard view: rows of key codes with the legend printed on the key. */
export const KEY_ROWS: ReadonlyArray<ReadonlyArray<[code: string, legend: string]>> = [
  [["Escape", "Esc"], ["F1", "F1"], ["F2", "F2"], ["F3", "F3"], ["F4", "F4"], ["F5", "F5"], ["F6", "F6"], ["F7", "F7"], ["F8", "F8"], ["F9", "F9"], ["F10", "F10"], ["F11", "F11"], ["F12", "F12"]],
  [["Backquote", "`"], ["Digit1", "1"], ["Digit2", "2"], ["Digit3", "3"], ["Digit4", "4"], ["Digit5", "5"], ["Digit6", "6"], ["Digit7", "7"], ["Digit8", "8"], ["Digit9", "9"], ["Digit0", "0"], ["Minus", "-"], ["Equal", "="], ["Backspace", "Backspace"]],
  [["Tab", "Tab"], ["KeyQ", "Q"], ["KeyW", "W"], ["KeyE", "E"], ["KeyR", "R"], ["KeyT", "T"], ["KeyY", "Y"], ["KeyU", "U"], ["KeyI", "I"], ["KeyO", "O"], ["KeyP", "P"], ["BracketLeft", "["], ["BracketRight", "]"], ["Backslash", "\\"]],
  [["CapsLock", "Caps"], ["KeyA", "A"], ["KeyS", "S"], ["KeyD", "D"], ["KeyF", "F"], ["KeyG", "G"], ["KeyH", "H"], ["KeyJ", "J"], ["KeyK", "K"], ["KeyL", "L"], ["Semicolon", ";"], ["Quote", "'"], ["Enter", "Enter"]],
  [["ShiftLeft", "Shift"], ["KeyZ", "Z"], ["KeyX", "X"], ["KeyC", "C"], ["KeyV", "V"], ["KeyB", "B"], ["KeyN", "N"], ["KeyM", "M"], ["Comma", ","], ["Period", "."], ["Slash", "/"], ["ShiftRight", "Shift"]],
  [["ControlLeft", "Ctrl"], ["MetaLeft", "Win"], ["AltLeft", "Alt"], ["Space", "Space"], ["AltRight", "Alt"], ["ControlRight", "Ctrl"], ["ArrowLeft", "←"], ["ArrowUp", "↑"], ["ArrowDown", "↓"], ["ArrowRight", "→"]],
];

/** The level of a block of audio samples (bytes around 128) from 0 to 100, by its root mean square. */
export function levelOf(samples: Uint8Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) {
    const v = (s - 128) / 128;
    sum += v * v;
  }
  return Math.min(100, Math.round(Math.sqrt(sum / samples.length) * 100 * 2));
}

/** The overview's camera note without the name of the browser interface it uses. */
export function cameraNote(note: string): string {
  return note.replace(/ in the UI via getUserMedia\b/g, " here").replace(/ via getUserMedia\b/g, "");
}

/** A media failure in plain words, by the error's name. */
export function mediaFailure(device: "camera" | "microphone", error: unknown): string {
  const name = (error as { name?: string } | null)?.name ?? "";
  const settings = device === "camera" ? "Camera" : "Microphone";
  if (name === "NotAllowedError" || name === "SecurityError") return `Access to the ${device} was refused. Allow it for VELK in Settings → Privacy & security → ${settings}, then try again.`;
  if (name === "NotFoundError" || name === "OverconstrainedError") return `No ${device} was found on this computer.`;
  if (name === "NotReadableError" || name === "AbortError") return `The ${device} is in use by another app or could not be started. Close other apps that use it and try again.`;
  return `The ${device} could not be started on this computer.`;
}

export default function createHardwareTester(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  const frame = panelFrame({
    className: "hardware-tester",
    intro: "Displays, audio, USB and the battery as the system reports them, and hands-on tests of the screen, keyboard, camera and microphone.",
    onRefresh: () => void read(),
  });
  const inventory = h("div", { class: "hw-inventory" });
  const batteryBox = h("div", {});
  const display = displayTest();
  const keyboard = keyboardTest();
  const camera = cameraTest();
  const microphone = microphoneTest();
  replace(frame.body,
    card("Devices", inventory),
    card("Battery", batteryBox),
    card("Display", display.el),
    card("Keyboard", keyboard.el),
    card("Camera", camera.el),
    card("Microphone", microphone.el));

  const scan = scanner(frame, {
    module: MODULE,
    command: "peripheral_overview",
    busyLabel: "Reading displays, audio, USB and battery…",
    read: () => ipc.peripheralOverview(),
    summary: (r) => `Peripheral overview — ${plural(known(r.displays).length, "display")}, ${plural(known(r.audio).length, "audio device")}, ${plural(known(r.usb).length, "USB device")}`,
  });

  /** Rows that name a device; a section's own row says why it is empty. */
  function known(rows: PeripheralRow[] | undefined): PeripheralRow[] {
    return (rows ?? []).filter((r) => !["Displays", "Audio", "USB", "Thunderbolt"].includes(r.label));
  }

  function section(title: string, rows: PeripheralRow[] | undefined): HTMLElement {
    const list = rows ?? [];
    return h("div", { class: "hw-section" },
      h("p", { class: "hw-section-title" }, title),
      h("ul", { class: "care-rows" }, ...list.map((r) => {
        const value = plainDetail(r.value.replace(/^NotApplicable \/ Unavailable\b/, "Not available"));
        const own = ["Displays", "Audio", "USB", "Thunderbolt"].includes(r.label);
        return h("li", { class: "care-row" }, h("div", { class: "care-row-main" },
          own ? h("span", { class: "muted small care-wrap" }, value) : h("span", { class: "care-name", title: r.label }, r.label),
          own || value === "" ? null : h("span", { class: "muted small care-wrap" }, value)));
      })));
  }

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    replace(inventory,
      h("div", { class: "hw-sections" }, section("Displays", r.displays), section("Audio", r.audio), section("USB", r.usb), section("Thunderbolt", r.thunderbolt)),
      h("p", { class: "muted small" }, `Read ${localTime(r.scannedAt) || "just now"}.`));
    const b = r.battery;
    const text = (v: string) => (v === "\u2014" ? "" : plainDetail(v));
    replace(batteryBox, b.present
      ? factRows([["Charge", text(b.percent)], ["Condition", text(b.condition)], ["Cycle count", text(b.cycleCount)], ["Maximum capacity", text(b.maxCapacity)]])
      : h("p", { class: "muted small" }, /^no battery/i.test(b.condition) ? "No battery: this computer runs on mains power." : detailAndNote(b.condition, b.detail ?? "")[0] || "The battery could not be read."));
    camera.note(cameraNote(r.cameraNote));
  }

  function displayTest() {
    let overlay: HTMLElement | null = null;
    const shown = new Set<string>();
    const close = () => {
      if (!overlay) return;
      overlay.remove();
      overlay = null;
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
    };
    const show = (i: number) => {
      close();
      const p = PATTERNS[i]!;
      shown.add(p.label);
      const next = () => (i + 1 < PATTERNS.length ? show(i + 1) : finish());
      overlay = h("div", {
        class: "hw-pattern", role: "dialog", "aria-label": `Display pattern: ${p.label}`, tabindex: "-1",
        style: { background: p.background },
        onclick: next,
        onkeydown: (e: KeyboardEvent) => {
          e.preventDefault();
          if (e.key === "Escape") finish();
          else next();
        },
      }, h("span", { class: "hw-pattern-hint" }, `${p.label} · click or press a key for the next pattern · Esc ends`));
      document.body.append(overlay);
      overlay.focus();
      void overlay.requestFullscreen?.().catch(() => undefined);
    };
    const finish = () => {
      close();
      if (shown.size === 0) return;
      const names = [...shown];
      shown.clear();
      status.textContent = `Shown: ${names.join(", ")}. Ask the client whether any dead pixels, lines or colour faults were visible.`;
      void logEntry({ module: MODULE, kind: "read", summary: `Display test — ${plural(names.length, "pattern")} shown`, result: names.join(", ") });
    };
    const status = h("p", { class: "muted small" }, "Each pattern fills the screen. Look for dead or stuck pixels, lines and uneven colour.");
    const el = h("div", {},
      h("div", { class: "row hw-patterns" },
        h("button", { class: "btn btn-primary", type: "button", onclick: () => show(0) }, "Start display test"),
        ...PATTERNS.map((p, i) => h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Show ${p.label} pattern`, onclick: () => show(i) },
          h("span", { class: "hw-swatch", style: { background: p.background }, "aria-hidden": "true" }), p.label))),
      status);
    return { el, dispose: close };
  }

  function keyboardTest() {
    const pressed = new Set<string>();
    const keys = new Map<string, HTMLElement>();
    const others = h("p", { class: "muted small" });
    const last = h("p", { class: "small hw-last-key", "aria-live": "polite" }, "Click here, then press every key.");
    const board = h("div", {
      class: "hw-keyboard", tabindex: "0", role: "group", "aria-label": "Keyboard test area",
      onkeydown: (e: KeyboardEvent) => {
        e.preventDefault();
        pressed.add(e.code);
        keys.get(e.code)?.classList.add("hw-key-down", "hw-key-seen");
        last.textContent = `Last key: ${e.key === " " ? "Space" : e.key} (${e.code}) · ${plural(pressed.size, "key")} pressed`;
        const extra = [...pressed].filter((c) => !keys.has(c));
        others.textContent = extra.length > 0 ? `Other keys: ${extra.join(", ")}` : "";
      },
      onkeyup: (e: KeyboardEvent) => keys.get(e.code)?.classList.remove("hw-key-down"),
    }, ...KEY_ROWS.map((row) => h("div", { class: "hw-key-row" }, ...row.map(([code, legend]) => {
      const key = h("span", { class: `hw-key hw-key-${code}`, "data-code": code }, legend);
      keys.set(code, key);
      return key;
    }))));
    const record = () => {
      const covered = [...keys.keys()].filter((c) => pressed.has(c)).length;
      const missing = [...keys.keys()].filter((c) => !pressed.has(c));
      void logEntry({
        module: MODULE, kind: "read",
        summary: `Keyboard test — ${covered} of ${keys.size} keys registered`,
        result: missing.length === 0 ? "Every key of the view registered." : `Not pressed: ${missing.join(", ")}`,
      });
      last.textContent = `Recorded: ${covered} of ${keys.size} keys registered.`;
    };
    const reset = () => {
      pressed.clear();
      for (const k of keys.values()) k.classList.remove("hw-key-down", "hw-key-seen");
      others.textContent = "";
      last.textContent = "Click here, then press every key.";
    };
    const el = h("div", {}, board, last, others,
      h("div", { class: "row" },
        h("button", { class: "btn btn-ghost", type: "button", onclick: record }, "Record keyboard result"),
        h("button", { class: "btn btn-ghost", type: "button", onclick: reset }, "Clear keys")));
    return { el };
  }

  function cameraTest() {
    let stream: MediaStream | null = null;
    const video = h("video", { class: "hw-video", autoplay: true, muted: true, playsInline: true, hidden: true, "aria-label": "Camera picture" });
    const status = h("p", { class: "small", "aria-live": "polite" });
    const noteLine = h("p", { class: "muted small" });
    const start = h("button", { class: "btn btn-primary", type: "button", onclick: () => void open() }, "Start camera");
    const stopBtn = h("button", { class: "btn btn-ghost", type: "button", disabled: true, onclick: () => stop() }, "Stop camera");
    async function open() {
      if (stream) return;
      start.disabled = true;
      status.textContent = "Opening the camera…";
      try {
        const s = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
        if (disposed) return s.getTracks().forEach((t) => t.stop());
        stream = s;
        video.srcObject = s;
        video.hidden = false;
        const track = s.getVideoTracks()[0];
        const settings = track?.getSettings() ?? {};
        const name = track?.label || "the camera";
        const size = settings.width && settings.height ? ` at ${settings.width}×${settings.height}` : "";
        status.textContent = `Live picture from ${name}${size}. Check focus, colour and that the client's face is lit.`;
        stopBtn.disabled = false;
        void logEntry({ module: MODULE, kind: "read", summary: `Camera test — live picture from ${name}${size}` });
      } catch (e) {
        status.textContent = mediaFailure("camera", e);
        start.disabled = false;
        void logEntry({ module: MODULE, kind: "read", summary: "Camera test — no picture", result: mediaFailure("camera", e) });
      }
    }
    function stop() {
      stream?.getTracks().forEach((t) => t.stop());
      stream = null;
      video.srcObject = null;
      video.hidden = true;
      start.disabled = false;
      stopBtn.disabled = true;
      status.textContent = "Camera stopped.";
    }
    const el = h("div", {}, h("div", { class: "row" }, start, stopBtn), status, video, noteLine);
    return { el, dispose: stop, note: (text: string) => (noteLine.textContent = text) };
  }

  function microphoneTest() {
    let stream: MediaStream | null = null;
    let audio: AudioContext | null = null;
    let frameId = 0;
    let peak = 0;
    let name = "";
    const fill = h("div", { class: "hw-meter-fill" });
    const meter = h("div", { class: "hw-meter", role: "meter", "aria-label": "Microphone level", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, fill);
    const status = h("p", { class: "small", "aria-live": "polite" }, "Speak or tap near the microphone: the bar follows the sound.");
    const start = h("button", { class: "btn btn-primary", type: "button", onclick: () => void open() }, "Start microphone");
    const stopBtn = h("button", { class: "btn btn-ghost", type: "button", disabled: true, onclick: () => stop(true) }, "Stop microphone");
    async function open() {
      if (stream) return;
      start.disabled = true;
      try {
        const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        if (disposed) return s.getTracks().forEach((t) => t.stop());
        stream = s;
        name = s.getAudioTracks()[0]?.label || "the microphone";
        audio = new AudioContext();
        const analyser = audio.createAnalyser();
        analyser.fftSize = 1024;
        audio.createMediaStreamSource(s).connect(analyser);
        const buffer = new Uint8Array(analyser.fftSize);
        peak = 0;
        const tick = () => {
          analyser.getByteTimeDomainData(buffer);
          const level = levelOf(buffer);
          peak = Math.max(peak, level);
          fill.style.width = `${level}%`;
          meter.setAttribute("aria-valuenow", String(level));
          meter.dataset.peak = String(peak);
          frameId = requestAnimationFrame(tick);
        };
        frameId = requestAnimationFrame(tick);
        status.textContent = `Listening to ${name}.`;
        stopBtn.disabled = false;
      } catch (e) {
        status.textContent = mediaFailure("microphone", e);
        start.disabled = false;
        void logEntry({ module: MODULE, kind: "read", summary: "Microphone test — no sound input", result: mediaFailure("microphone", e) });
      }
    }
    function stop(record: boolean) {
      if (!stream) return;
      cancelAnimationFrame(frameId);
      stream.getTracks().forEach((t) => t.stop());
      stream = null;
      void audio?.close().catch(() => undefined);
      audio = null;
      start.disabled = false;
      stopBtn.disabled = true;
      fill.style.width = "0%";
      meter.setAttribute("aria-valuenow", "0");
      if (!record) return;
      status.textContent = peak > 0 ? `Stopped. Highest level: ${peak} %.` : "Stopped. No sound reached the microphone.";
      void logEntry({ module: MODULE, kind: "read", summary: `Microphone test — highest level ${peak} % from ${name}`, result: peak > 0 ? "Sound input works." : "No sound reached the microphone." });
    }
    const el = h("div", {}, h("div", { class: "row" }, start, stopBtn), meter, status);
    return { el, dispose: () => stop(false) };
  }

  void read();
  return {
    el: frame.el,
    dispose: () => {
      disposed = true;
      display.dispose();
      camera.dispose();
      microphone.dispose();
    },
  };
}
