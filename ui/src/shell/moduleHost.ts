// Hosts the active module's panel: loading, render failures with "Try
// again", and the expert lock card.

import { h, clear } from "../lib/dom";
import { errorText } from "../lib/format";
import { isExpertLocked, type Level, type ModuleInfo } from "../lib/modules";
import { isWindows } from "../lib/platform";
import { createFieldCarePanel } from "../panels/fieldcare";
import { loadPanel } from "../panels/registry";
import type { PageContext, Panel, PanelFactory } from "../panels/types";

export interface HostOptions {
  module: ModuleInfo;
  level: Level;
  /** What the page shares with the panel. */
  page: PageContext;
  onSwitchExpert: () => void;
  onStayPro: () => void;
}

export interface HostedModule {
  el: HTMLElement;
  dispose: () => void;
  requestRun: () => void;
}

export function hostModule(options: HostOptions): HostedModule {
  const el = h("div", { class: "module-host" });
  let panel: Panel | null = null;
  let disposed = false;
  let wantRun = false;

  const dropPanel = () => {
    try {
      panel?.dispose?.();
    } catch {
      // a panel that fails while closing must not keep the shell from moving on
    }
    panel = null;
  };

  const failure = (detail: string) => {
    dropPanel();
    clear(el);
    const retry = h("button", { class: "btn btn-ghost", type: "button" }, "Try again");
    retry.addEventListener("click", () => void mount());
    el.append(h("section", { class: "card error-card-block", role: "alert" },
      h("p", { class: "eyebrow" }, "Module"),
      h("p", { class: "card-title" }, "This module could not be loaded."),
      h("p", { class: "muted small" }, detail),
      retry));
  };

  async function mount() {
    clear(el);
    if (isExpertLocked(options.level, options.module.id)) {
      el.append(h("section", { class: "card lock-card" },
        h("p", { class: "eyebrow" }, "Expert Mode feature"),
        h("h3", { class: "card-title" }, options.module.name),
        h("p", { class: "muted" }, "This tool is meant for technicians. Switch to Expert to use it."),
        h("div", { class: "row" },
          h("button", { class: "btn btn-primary", type: "button", onclick: () => options.onSwitchExpert() }, "Switch to Expert"),
          h("button", { class: "btn btn-ghost", type: "button", onclick: () => options.onStayPro() }, "Stay in Pro"))));
      return;
    }
    let factory: PanelFactory;
    if (options.module.id === "fieldcare") {
      factory = createFieldCarePanel;
    } else {
      el.append(h("p", { class: "loading", role: "status" }, "Loading module"));
      try {
        factory = await loadPanel(options.module.id);
      } catch (e) {
        if (!disposed) failure(errorText(e));
        return;
      }
    }
    if (disposed) return;
    try {
      dropPanel();
      panel = factory({ module: options.module, level: options.level, windows: isWindows(), ...options.page });
      clear(el);
      el.append(panel.el);
      if (wantRun) {
        wantRun = false;
        panel.requestRun?.();
      }
    } catch (e) {
      failure(errorText(e));
    }
  }

  void mount();
  return {
    el,
    dispose: () => {
      disposed = true;
      dropPanel();
    },
    requestRun: () => {
      if (panel?.requestRun) panel.requestRun();
      else wantRun = true;
    },
  };
}
