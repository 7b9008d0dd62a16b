// The main page: gates, then the easy home or the full layout with sidebar,
// header and the active module.

import { append, h, clear } from "../lib/dom";
import { setGuardedDeps } from "../lib/guarded";
import { ipc } from "../lib/ipc";
import { plural } from "../lib/format";
import { EASY_AREAS, LEVELS, LEVEL_TITLE, MODULES, isExpertLocked, moduleBlurb, moduleById, readStoredLevel, storeLevel, type EasyArea, type Level } from "../lib/modules";
import { isWindows } from "../lib/platform";
import { createVisitSession, onPendingNav, pendingNav } from "../lib/session";
import { logEntry, setLogAppender } from "../lib/sessionLog";
import { hostPlatform } from "../lib/hostPlatform";
import { openAbout, startupUpdateCheck, websiteLink } from "./about";
import { consentGate, levelChooser, residentDisclosure } from "./gates";
import { hostModule, type HostedModule } from "./moduleHost";
import { postureRing } from "../lib/ring";
import type { PageContext } from "../panels/types";
import { showTour, tourDismissed } from "./tour";

interface MachineIdentity {
  model?: string;
  chip?: string;
  serial?: string;
  osVersion?: string;
  osBuild?: string;
  hostName?: string;
}

// What the core answers for a reading it could not take.
const UNKNOWN_VALUE = new Set(["", "—", "-", "Unknown"]);

function known(value: string | undefined): string {
  const v = (value ?? "").trim();
  return UNKNOWN_VALUE.has(v) ? "" : v;
}

// The header's two lines; a part the core could not read is left out, never
// shown as a dash. `system` is the running system's name as the core reports
// it ("" while it is not known); a version that already names it
// ("Debian GNU/Linux 12", "Microsoft Windows 11 Pro") is not prefixed again.
export function machineLines(m: MachineIdentity, system: string): [string, string] {
  const model = [known(m.model), known(m.chip)].filter(Boolean).join(" · ") || "This computer";
  const build = known(m.osBuild);
  const version = known(m.osVersion);
  const named = system !== "" && version.toLowerCase().includes(system.toLowerCase());
  const osLine = [named ? "" : system, version, build ? `(${build})` : ""].filter(Boolean).join(" ");
  return [model, [known(m.serial), osLine, known(m.hostName)].filter(Boolean).join(" · ")];
}

/**
 * What the whole page shares, made once as it starts: the command client and
 * the visit session, with the session log and the guarded action's restore
 * point wired to the command client. The shell hands both to every panel.
 */
export function createPageContext(): PageContext {
  setLogAppender((entry) => ipc.logAppend({ ...entry }));
  const visit = createVisitSession({
    persistSecurityFinding: (finding) => ipc.securityFindingStorePersist({ finding }),
  });
  setGuardedDeps({
    createSnapshot: (note) => ipc.diskCreateSnapshot({ note }),
    log: logEntry,
    windows: isWindows(),
  });
  return { ipc, visit };
}

export function startApp(root: HTMLElement): void {
  const page = createPageContext();
  const { visit } = page;
  const stored = readStoredLevel();
  const state = {
    level: stored.level as Level,
    configured: stored.configured,
    choosing: !stored.configured,
    active: "fieldcare",
    easyArea: null as EasyArea | null,
    easyModule: null as string | null,
    easyTab: "home" as "home" | "settings",
    catchUpDone: false,
    tourShown: false,
    starting: false,
  };
  const windows = isWindows();
  let hosted: HostedModule | null = null;
  let layoutShown = false;
  let hostedKey = "";

  const screen = h("div", { class: "app" });
  root.append(screen);

  const setLevel = (level: Level) => {
    state.level = level;
    state.configured = true;
    state.choosing = false;
    storeLevel(level);
    void logEntry({ module: "system", kind: "action", summary: `VELK experience set to ${LEVEL_TITLE[level]}`, result: "Interface mode only — same engines." });
    render();
  };

  const select = (id: string) => {
    state.active = moduleById(id).id;
    render();
  };

  onPendingNav(() => {
    if (!pendingNav.pendingModuleNav) return;
    const target = pendingNav.pendingModuleNav;
    pendingNav.pendingModuleNav = null;
    if (state.level === "easy") {
      state.easyModule = target;
      state.easyArea = EASY_AREAS.find((a) => a.primary === target || a.tabs.some((t) => t.module === target)) ?? null;
    }
    select(target);
  });

  const startFullScan = () => {
    if (visit.state.pendingFieldCareRun) return;
    state.starting = true;
    visit.update({ pendingFieldCareRun: true });
    if (state.level === "easy") {
      state.easyModule = "fieldcare";
      state.easyArea = null;
    }
    state.active = "fieldcare";
    render();
    hosted?.requestRun();
    state.starting = false;
    renderHeaderOnly();
  };

  // ---- module content -------------------------------------------------
  function moduleContent(id: string): HTMLElement {
    const m = moduleById(id);
    const key = `${m.id}|${state.level}`;
    if (!hosted || hostedKey !== key) {
      hosted?.dispose();
      hosted = hostModule({
        module: m,
        level: state.level,
        page,
        onSwitchExpert: () => setLevel("expert"),
        onStayPro: () => select("fieldcare"),
      });
      hostedKey = key;
      if (m.id === "fieldcare" && visit.state.pendingFieldCareRun) hosted.requestRun();
    }
    return h("div", { class: "content-inner" },
      h("p", { class: "eyebrow" }, moduleBlurb(m, windows)),
      h("h1", { class: "module-title" }, m.name),
      hosted.el);
  }

  function dropHosted() {
    hosted?.dispose();
    hosted = null;
    hostedKey = "";
  }

  // ---- header -----------------------------------------------------------
  let machine: { state: "reading" | "ok" | "failed"; value: MachineIdentity | null } = { state: "reading", value: null };
  // The running system's name, as the core reports it (never the user agent's).
  let systemName = "";
  const headerSlot = h("header", { class: "header", "data-drag-region": "" });

  function readMachine() {
    machine = { state: "reading", value: null };
    ipc.machineIdentity().then(
      (m) => {
        machine = { state: "ok", value: m };
        visit.update({ machine: m });
        renderHeaderOnly();
      },
      () => {
        machine = { state: "failed", value: null };
        renderHeaderOnly();
      },
    );
  }

  function renderHeaderOnly() {
    clear(headerSlot);
    // A panel's later reading of the machine (Vitals' full refresh) replaces the header's.
    if (machine.state !== "reading" && visit.state.machine !== null && visit.state.machine !== machine.value) {
      machine = { state: "ok", value: visit.state.machine as MachineIdentity };
    }
    let identity: HTMLElement;
    if (machine.state === "reading") identity = h("p", { class: "machine-model" }, "Reading…");
    else if (machine.state === "failed") identity = h("p", { class: "machine-line" }, "This computer's details could not be read. Close VELK and open it again.");
    else {
      const [model, line] = machineLines(machine.value ?? {}, systemName);
      identity = h("div", {}, h("p", { class: "machine-model" }, model), h("p", { class: "machine-line" }, line));
    }
    const posture = visit.currentPosture();
    const critical = visit.state.findings.filter((f) => f.severity === "critical").length;
    const findings = visit.state.findings.length;
    const scanBtn = h("button", { class: "btn btn-primary", type: "button", onclick: startFullScan }, state.starting ? "Starting…" : "Full System Scan");
    const reportBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => select("reporter"), "aria-label": findings > 0 ? `Report, ${plural(findings, "finding")}` : "Report" },
      "Report", findings > 0 ? h("span", { class: "count-badge", "aria-hidden": "true" }, String(findings)) : null);
    append(headerSlot,
      h("div", { class: "machine" }, h("p", { class: "eyebrow" }, "Machine under service"), identity),
      posture
        ? h("div", { class: "header-posture" }, postureRing(posture.score, posture.verdict, "Host protection", 64),
            h("div", { class: "header-posture-text" },
              h("p", { class: "small muted" }, "This overall score is a mix. A single urgent item can still need action."),
              h("p", { class: "small" }, `${critical} urgent item${critical === 1 ? "" : "s"}`)))
        : null,
      h("div", { class: "header-actions" }, scanBtn, reportBtn));
  }

  // ---- sidebar --------------------------------------------------------
  function sidebar(): HTMLElement {
    const items = MODULES.map((m) => {
      const locked = isExpertLocked(state.level, m.id);
      return h("li", {},
        h("button", {
          class: `nav-item${m.id === state.active ? " active" : ""}${locked ? " locked" : ""}`,
          type: "button",
          "aria-current": m.id === state.active ? "page" : null,
          title: locked ? "Switch to Expert to use this feature" : null,
          onclick: () => select(m.id),
          "data-module": m.id,
        }, h("span", { class: `nav-icon icon-${m.icon}`, "aria-hidden": "true" }, m.name.charAt(0)), h("span", { class: "nav-label" }, m.name), locked ? h("span", { class: "tag" }, "Expert") : null));
    });
    return h("nav", { class: "sidebar", "aria-label": "Modules" },
      h("div", { class: "brand" }, h("span", { class: "brand-mark sm", "aria-hidden": "true" }, "V"), h("span", { class: "brand-name" }, "VELK"), h("span", { class: "badge" }, LEVEL_TITLE[state.level])),
      h("ul", { class: "nav" }, ...items),
      h("div", { class: "sidebar-foot" },
        h("p", { class: "eyebrow", id: "level-switch-label" }, "Level"),
        h("div", { class: "segmented", role: "group", "aria-labelledby": "level-switch-label" },
          ...LEVELS.map((l) => h("button", { type: "button", class: l === state.level ? "on" : "", "aria-pressed": String(l === state.level), onclick: () => setLevel(l) }, LEVEL_TITLE[l]))),
        state.level === "pro"
          ? h("p", { class: "small muted" }, "Some technician tools need Expert. ", h("button", { class: "link-btn", type: "button", onclick: () => setLevel("expert") }, "Switch to Expert"))
          : null,
        h("div", { class: "sidebar-links" },
          h("button", { class: "link-btn", type: "button", onclick: () => { state.choosing = true; render(); } }, "Change level"),
          h("button", { class: "link-btn", type: "button", onclick: openAbout }, "About VELK"),
          websiteLink()),
        h("p", { class: "privacy-note" }, "VELK stays on this device by default — the one exception is the update check, off unless you enable it.")));
  }

  // ---- easy home ------------------------------------------------------
  function easyHome(): HTMLElement {
    const header = h("header", { class: "easy-header" },
      h("div", { class: "brand" }, h("span", { class: "brand-mark sm", "aria-hidden": "true" }, "V"), h("span", { class: "brand-name" }, "VELK"), h("span", { class: "badge" }, LEVEL_TITLE[state.level])),
      h("button", { class: "link-btn", type: "button", onclick: () => { state.choosing = true; render(); } }, "Change level"));
    let body: HTMLElement;
    if (state.easyModule) {
      const area = state.easyArea;
      const tabs = area && area.tabs.length === 2
        ? h("div", { class: "tabs", role: "tablist" }, ...area.tabs.map((t) =>
            h("button", { type: "button", role: "tab", "aria-selected": String(t.module === state.easyModule), class: t.module === state.easyModule ? "on" : "", onclick: () => { state.easyModule = t.module; state.active = t.module; render(); } }, t.label)))
        : null;
      body = h("div", { class: "easy-tool" },
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => { state.easyModule = null; state.easyArea = null; dropHosted(); render(); } }, "Home"),
        tabs, moduleContent(state.easyModule));
    } else if (state.easyTab === "settings") {
      dropHosted();
      body = h("section", { class: "card easy-settings" },
        h("p", {}, `You are using: ${LEVEL_TITLE[state.level]}`),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => { state.choosing = true; render(); } }, "Change level"));
    } else {
      dropHosted();
      const m = visit.state.machine as MachineIdentity | null;
      body = h("div", { class: "easy-home" },
        h("h1", { class: "module-title" }, "What do you want to do?"),
        m && m.model ? h("p", { class: "muted" }, `${m.model} · ${m.hostName ?? ""}`) : null,
        h("button", { class: "btn btn-primary btn-lg", type: "button", onclick: () => { state.easyModule = "fieldcare"; state.easyArea = null; state.active = "fieldcare"; visit.update({ pendingFieldCareRun: true }); render(); } }, "Check this computer"),
        h("div", { class: "area-tiles" }, ...EASY_AREAS.map((a) =>
          h("button", { class: "area-tile", type: "button", onclick: () => { if (a.id === "results") state.active = "reporter"; state.easyArea = a; state.easyModule = a.primary; state.active = a.primary; render(); } },
            h("span", { class: `area-icon icon-${moduleById(a.primary).icon}`, "aria-hidden": "true" }, a.title.charAt(0)), h("span", { class: "area-title" }, a.title),
            h("span", { class: "small muted" }, moduleBlurb(moduleById(a.primary), windows))))));
    }
    const nav = h("nav", { class: "bottom-nav", "aria-label": "Easy navigation" },
      h("button", { type: "button", onclick: () => { state.easyTab = "home"; state.easyModule = null; state.easyArea = null; render(); } }, "Home"),
      h("button", { type: "button", onclick: () => { state.easyTab = "home"; state.easyArea = EASY_AREAS.find((a) => a.id === "results") ?? null; state.easyModule = "reporter"; state.active = "reporter"; render(); } }, "Summary"),
      h("button", { type: "button", onclick: () => { state.easyTab = "settings"; state.easyModule = null; render(); } }, "Settings"));
    return h("div", { class: "easy" }, header, h("main", { class: "easy-main" }, body), nav);
  }

  // ---- full layout ----------------------------------------------------
  function fullLayout(): HTMLElement {
    if (!state.catchUpDone) {
      state.catchUpDone = true;
      void launchCatchUp();
    }
    if (!layoutShown) {
      layoutShown = true;
      readMachine();
    }
    renderHeaderOnly();
    return h("div", { class: "layout" }, sidebar(), h("div", { class: "main-col" }, headerSlot, h("main", { class: "content", id: "content" }, moduleContent(state.active))));
  }

  function render() {
    const navScroll = screen.querySelector(".nav")?.scrollTop ?? 0;
    clear(screen);
    if (state.choosing || !state.configured || state.level === "easy") layoutShown = false;
    if (state.choosing || !state.configured) {
      dropHosted();
      screen.append(levelChooser({ configured: state.configured, onPick: setLevel, onKeep: () => { state.choosing = false; render(); } }));
      return;
    }
    if (state.level === "easy") {
      screen.append(easyHome());
      return;
    }
    const layout = fullLayout();
    screen.append(layout);
    const nav = layout.querySelector(".nav");
    if (nav) nav.scrollTop = navScroll;
    if (!state.tourShown && !tourDismissed()) {
      state.tourShown = true;
      showTour(root);
    }
  }

  visit.subscribe(() => {
    if (!state.choosing && state.level !== "easy" && headerSlot.isConnected) renderHeaderOnly();
  });

  void (async () => {
    void startupUpdateCheck();
    // The running system, asked once: its name words the texts written for another.
    void hostPlatform().then((p) => {
      systemName = p.name;
      if (!state.choosing && state.level !== "easy" && headerSlot.isConnected) renderHeaderOnly();
    });
    await consentGate(root, visit);
    render();
    await residentDisclosure(root);
  })();
}

async function launchCatchUp(): Promise<void> {
  try {
    const r = (await ipc.maintenanceRunDue({ trigger: "launch" })) as {
      ran?: unknown[];
      missed?: unknown[];
      notices?: Array<{ message?: string }>;
      summary?: string;
    };
    const ran = Array.isArray(r?.ran) ? r.ran : [];
    const missed = Array.isArray(r?.missed) ? r.missed : [];
    if (ran.length === 0 && missed.length === 0) return;
    const parts = [...missed.map(String), ...(r.notices ?? []).map((n) => String(n?.message ?? ""))].filter((s) => s !== "");
    void logEntry({ module: "Maintenance", kind: "read", summary: `Launch catch-up — ${r.summary ?? ""}`, result: parts.length ? parts.join("; ") : "All clear." });
  } catch {
    // the catch-up is best effort
  }
}
