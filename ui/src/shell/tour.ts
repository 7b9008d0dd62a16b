// The first-run tour over the full layout: reads the host once, then lets
// the user continue.

import { h } from "../lib/dom";
import { ipc } from "../lib/ipc";
import { isWindows } from "../lib/platform";
import { logEntry } from "../lib/sessionLog";
import type { PlatformHost } from "../lib/records";
import { KEYS, readKey, storageAvailable, writeKey } from "../lib/storage";

type HostRecord = PlatformHost;

export function tourDismissed(): boolean {
  // Without storage the tour could never be closed for good: it reads as dismissed.
  return !storageAvailable() || readKey(KEYS.tourDismissed) === "1";
}

export function fallbackHost(windows: boolean): HostRecord {
  return {
    label: windows ? "Windows Intel" : "macOS Intel",
    os: windows ? "windows" : "macos",
    arch: "x86_64",
    detail: "fallback: platform_host unavailable",
  };
}

export function showTour(root: HTMLElement): void {
  const fill = h("div", { class: "progress-fill" });
  const bar = h("div", { class: "progress", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0", "aria-label": "Preparing" }, fill);
  const headline = h("h2", { id: "tour-title", class: "modal-title" }, "Getting ready");
  const hostLine = h("p", { class: "muted" }, "");
  const button = h("button", { class: "btn btn-primary", type: "button", disabled: true }, "Preparing…");
  const layer = h("div", { class: "overlay" },
    h("div", { class: "modal tour", role: "dialog", "aria-modal": "true", "aria-labelledby": "tour-title" },
      h("p", { class: "eyebrow" }, "Welcome to VELK"),
      headline,
      h("ul", { class: "plain tour-points" },
        h("li", {}, "Start with Full System Scan: it checks health, space, protection and startup in one pass."),
        h("li", {}, "Every change asks you first and is written to the session log."),
        h("li", {}, "Report collects this visit's findings for the customer.")),
      hostLine, bar,
      h("div", { class: "modal-actions" }, button)));
  const set = (pct: number) => {
    fill.style.width = `${pct}%`;
    bar.setAttribute("aria-valuenow", String(pct));
    if (pct >= 100) {
      button.disabled = false;
      button.textContent = "Continue";
      button.focus();
    }
  };
  const finish = (host: HostRecord) => {
    headline.textContent = host.os === "windows" ? "Ready for this PC" : "Ready for this device";
    hostLine.textContent = `${host.label} · ${host.arch}`;
  };
  button.addEventListener("click", () => {
    writeKey(KEYS.tourDismissed, "1");
    layer.remove();
  });
  root.append(layer);
  set(8);
  setTimeout(async () => {
    set(25);
    let host: HostRecord;
    try {
      host = await ipc.platformHost();
      if (!host || typeof host.label !== "string") throw new Error("no host record");
    } catch {
      const fallback = fallbackHost(isWindows());
      finish(fallback);
      set(100);
      return;
    }
    set(55);
    void logEntry({ module: "Launch", kind: "read", summary: `Host label ${host.label} (${host.detail})` });
    finish(host);
    setTimeout(() => {
      set(75);
      setTimeout(() => set(100), 250);
    }, 250);
  }, 250);
}
