// Remote & Fleet: this device's remote access, the local site fleet (capture,
// import, export, remove), the fleet agent (started only on an explicit,
// confirmed request), host isolation, process kill and snapshot restore, and
// turning on remote sign-in over SSH. Every change goes through the guarded
// action; the commands that need it are sent `confirmed` true only after it.

import { panelFrame, replace, showResult } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { logEntry } from "../lib/sessionLog";
import { useGuardedAction, type GuardedRequest } from "../lib/guarded";
import { byPlatform, errorText, labelledField, readEntry, readOrNull, toActionResult } from "../lib/panelKit";
import type { FleetDevice, FleetRemoteStatus, FleetStatus } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Remote & Fleet";

type Json = Record<string, unknown>;

/** A process id as typed: a whole number above 0, else null. */
export function parsePid(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

const known = (v: string): string => (v === "\u2014" ? "" : v);
const deviceName = (d: FleetDevice): string => known(d.hostName) || known(d.model) || "Unnamed device";

function factList(rows: Array<[string, string]>): HTMLElement {
  return h("dl", { class: "fleet-facts small" }, ...rows.filter(([, v]) => v !== "").flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

/** The device's name and each remote-access service, on or off, in plain words. */
function remoteFacts(remote: FleetRemoteStatus): HTMLElement {
  const name = remote.hostName;
  return h("div", {},
    factList([["Device name", name === "\u2014" ? "Not known" : plainDetail(name)], ...remote.services.map((s): [string, string] => [s.label || s.id, s.enabled ? "On" : /failed|error|not found|timed out/i.test(s.detail) ? "Could not be read" : "Off"])]),
    remote.note ? h("p", { class: "muted small" }, remote.note) : null);
}

/** The agent's state and the isolation state; internal notes and rule lists stay out. */
function agentFacts(status: FleetStatus): HTMLElement {
  const isolation = status.isolation;
  return factList([
    ["Fleet agent", status.agent.running ? "Running" : "Stopped"],
    ["Agent id", status.agent.agentId],
    ["Network isolation", ({ open: "Not isolated", isolated: "Isolated", unavailable: "Not available on this computer" } as Record<string, string>)[isolation] ?? plainDetail(isolation)],
  ]);
}

export default function createRemoteFleet(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "remote-fleet",
    intro: "This device, the site fleet and the remote tools. Nothing starts or stops without your confirmation.",
    onRefresh: () => void read(),
  });
  const device = h("div", {});
  const fleet = h("div", {});
  const agent = h("div", {});
  const site = h("input", { id: "fleet-site", type: "text", placeholder: "Main office" });
  const notesField = h("input", { id: "fleet-notes", type: "text" });
  const importField = h("textarea", { id: "fleet-import", rows: 3 });
  const pidField = h("input", { id: "fleet-pid", type: "text", inputmode: "numeric" });
  const btn = (label: string, onclick: () => void, cls = "btn btn-ghost") => h("button", { class: cls, type: "button", onclick }, label);

  replace(frame.body,
    h("div", { class: "card" }, h("p", { class: "card-title" }, "This device"), device,
      h("div", { class: "row" }, btn("Open sharing settings", () => void change("Open sharing settings", "Opens the sharing and remote-access settings.", () => ipc.fleetOpenSharingSettings(), { confirmLabel: "Open settings" })),
        btn("Turn on SSH", () => void change("Turn on SSH", byPlatform("Turns on the OpenSSH server of this PC.", "Turns on remote sign-in over SSH."), () => ipc.helperRun({ actionId: "ssh_on" }))))),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Site fleet"), fleet,
      labelledField("fleet-site", "Site", site), labelledField("fleet-notes", "Notes", notesField),
      h("div", { class: "row" }, btn("Capture this device", () => void change("Capture this device", "Adds this device to the site fleet on this computer.",
        () => ipc.fleetCaptureThisDevice({ site: site.value.trim(), notes: notesField.value.trim() }), { confirmLabel: "Capture" })),
        btn("Export fleet", () => void exportFleet())),
      labelledField("fleet-import", "Fleet JSON to import", importField),
      h("div", { class: "row" }, btn("Import", () => void importFleet()))),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Fleet agent and host response"), agent,
      h("div", { class: "row" },
        btn("Start fleet agent", () => void change("Start the fleet agent", "Starts the fleet agent on this device until it is stopped.", () => ipc.fleetAgentStart(), { confirmLabel: "Start agent" })),
        btn("Stop fleet agent", () => void change("Stop the fleet agent", "Stops the fleet agent.", () => ipc.fleetAgentStop(), { confirmLabel: "Stop agent" })),
        btn("Isolate this host", () => void change("Isolate this host", "Cuts this computer off the network except for VELK.", () => ipc.fleetTriggerLocalIsolate({ confirmed: true }), { destructive: true, confirmLabel: "Isolate" }), "btn btn-danger"),
        btn("Restore snapshot", () => void change("Restore the latest snapshot", "Puts this computer back to its latest local snapshot.", () => ipc.fleetRestoreSnapshot({ snapshotPath: null, confirmed: true }), { destructive: true, confirmLabel: "Restore" }), "btn btn-danger")),
      labelledField("fleet-pid", "Process id", pidField),
      h("div", { class: "row" }, btn("End process", () => void killPid(), "btn btn-danger"))));

  async function read() {
    frame.busy(true, "Reading fleet status…");
    const [remote, overview, status] = await Promise.all([
      readAnswer("fleet_remote_status", () => ipc.fleetRemoteStatus(), () => "Remote-access status read"),
      readAnswer("fleet_overview", () => ipc.fleetOverview(), (a) => a.complianceSummary || "Site fleet read"),
      readAnswer("fleet_get_status", () => ipc.fleetGetStatus(), (a) => (a.agent.running ? "Fleet agent running" : "Fleet agent stopped")),
    ]);
    frame.busy(false);
    if (disposed) return;
    replace(device, remote ? remoteFacts(remote) : h("p", { class: "muted small" }, "The remote-access status could not be read."));
    const devices = overview?.devices ?? [];
    replace(fleet, overview === null ? h("p", { class: "muted small" }, "The site fleet could not be read.")
      : devices.length === 0 ? h("p", { class: "muted small" }, "No devices are in the site fleet yet.")
      : h("ul", { class: "care-rows" }, ...devices.map((d) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, deviceName(d)), h("span", { class: "muted small care-sub" }, [known(d.site), known(d.notes), d.capturedAt.replace("T", " ").replace(/:\d\dZ$/, " UTC")].filter(Boolean).join(" · "))),
        btn("Remove", () => void change(`Remove ${deviceName(d)}`, "Removes this device from the site fleet list.", () => ipc.fleetRemoveDevice({ id: d.id }), { confirmLabel: "Remove" }))))));
    replace(agent, status ? agentFacts(status) : h("p", { class: "muted small" }, "The fleet agent's status could not be read."));
  }

  // None of these answers has a summary of its own: the session log gets one made from it.
  async function readAnswer<T extends Json>(command: string, call: () => Promise<T>, summary: (a: T) => string): Promise<T | null> {
    try {
      const answer = await call();
      void readEntry(MODULE, { ...answer, summary: summary(answer) }, command);
      return answer;
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
      return null;
    }
  }

  async function change(title: string, description: string, call: () => Promise<unknown>, extra: Partial<GuardedRequest> = {}) {
    const result = await guard({ module: MODULE, title, description, confirmLabel: title, ...extra, run: async () => toActionResult(await call()) });
    if (!result || disposed) return;
    showResult(frame, result);
    await read();
    showResult(frame, result);
  }

  async function killPid() {
    const pid = parsePid(pidField.value);
    if (pid === null) {
      frame.status.show("Enter a process id: a whole number above 0.", true);
      return;
    }
    await change(`End process ${pid}`, "Ends this process at once; unsaved work in it is lost.", () => ipc.fleetKillPid({ pid, confirmed: true }), { destructive: true, confirmLabel: "End process" });
  }

  // The core writes the export into Downloads and answers what it wrote.
  async function exportFleet() {
    const answer = await readOrNull(() => ipc.fleetBulkExport());
    if (answer === null || disposed) {
      if (!disposed) frame.status.show("The fleet could not be exported.", true);
      return;
    }
    const result = toActionResult(answer);
    void logEntry({ module: MODULE, kind: "action", summary: result.summary, command: result.command || "fleet_bulk_export", result: result.detail || null });
    showResult(frame, result);
  }

  async function importFleet() {
    const json = importField.value.trim();
    if (json === "") {
      frame.status.show("Import cancelled.");
      return;
    }
    await change("Import fleet", "Adds the devices in this JSON to the site fleet.", () => ipc.fleetImportJson({ json }), { confirmLabel: "Import" });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
