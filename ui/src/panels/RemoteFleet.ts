// Remote & Fleet: this device's remote access, the local site fleet (capture,
// import, export, remove), the fleet agent (started only on an explicit,
// confirmed request), host isolation, process kill and snapshot restore, and
// turning on remote sign-in over SSH. Every change goes through the guarded
// action; the commands that need it are sent `confirmed` true only after it.

import { ipc } from "../shell/context";
import { panelFrame, replace, showResult } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { downloadText } from "../lib/dialogs";
import { h } from "../lib/dom";
import { useGuardedAction, type GuardedRequest } from "../lib/guarded";
import { byPlatform, errorText, readEntry, readOrNull, toActionResult } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Remote & Fleet";
export const EXPORT_FILE = "velk-fleet-export.json";

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "");

/** A process id as typed: a whole number above 0, else null. */
export function parsePid(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

/** The plain facts of an answer: its text, number and yes/no fields, by name. */
function facts(answer: unknown): HTMLElement {
  const a = (answer ?? {}) as Json;
  const rows = Object.entries(a).filter(([k, v]) => k !== "command" && (typeof v === "string" || typeof v === "number" || typeof v === "boolean") && str(v) !== "");
  return h("dl", { class: "fleet-facts small" }, ...rows.flatMap(([k, v]) => [
    h("dt", {}, k.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/^./, (c) => c.toUpperCase())),
    h("dd", {}, typeof v === "boolean" ? (v ? "Yes" : "No") : plainDetail(str(v))),
  ]));
}

function labelled(id: string, label: string, input: HTMLElement): HTMLElement {
  return h("div", { class: "field-row" }, h("label", { for: id }, label), input);
}

export default function createRemoteFleet(_ctx: PanelContext): Panel {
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
      h("div", { class: "row" }, btn("Open sharing settings", () => void change("Open sharing settings", "Opens the sharing and remote-access settings.", () => ipc.fleetOpenSharingSettings())),
        btn("Turn on SSH", () => void change("Turn on SSH", byPlatform("Turns on the OpenSSH server of this PC.", "Turns on remote sign-in over SSH."), () => ipc.helperRun({ actionId: "ssh_on" }))))),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Site fleet"), fleet,
      labelled("fleet-site", "Site", site), labelled("fleet-notes", "Notes", notesField),
      h("div", { class: "row" }, btn("Capture this device", () => void change("Capture this device", "Adds this device to the site fleet on this computer.",
        () => ipc.fleetCaptureThisDevice({ site: site.value.trim(), notes: notesField.value.trim() }))),
        btn("Export fleet", () => void exportFleet())),
      labelled("fleet-import", "Fleet JSON to import", importField),
      h("div", { class: "row" }, btn("Import", () => void importFleet()))),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Fleet agent and host response"), agent,
      h("div", { class: "row" },
        btn("Start fleet agent", () => void change("Start the fleet agent", "Starts the fleet agent on this device until it is stopped.", () => ipc.fleetAgentStart())),
        btn("Stop fleet agent", () => void change("Stop the fleet agent", "Stops the fleet agent.", () => ipc.fleetAgentStop())),
        btn("Isolate this host", () => void change("Isolate this host", "Cuts this computer off the network except for VELK.", () => ipc.fleetTriggerLocalIsolate({ confirmed: true }), { destructive: true }), "btn btn-danger"),
        btn("Restore snapshot", () => void change("Restore the latest snapshot", "Puts this computer back to its latest local snapshot.", () => ipc.fleetRestoreSnapshot({ snapshotPath: null, confirmed: true }), { destructive: true }), "btn btn-danger")),
      labelled("fleet-pid", "Process id", pidField),
      h("div", { class: "row" }, btn("End process", () => void killPid(), "btn btn-danger"))));

  async function read() {
    frame.busy(true, "Reading fleet status…");
    const [remote, overview, status] = await Promise.all([
      readAnswer("fleet_remote_status", () => ipc.fleetRemoteStatus()),
      readAnswer("fleet_overview", () => ipc.fleetOverview()),
      readAnswer("fleet_get_status", () => ipc.fleetGetStatus()),
    ]);
    frame.busy(false);
    if (disposed) return;
    replace(device, remote ? facts(remote) : h("p", { class: "muted small" }, "The remote-access status could not be read."));
    const devices = Array.isArray((overview as Json | null)?.devices) ? ((overview as Json).devices as Json[]) : Array.isArray(overview) ? (overview as Json[]) : [];
    replace(fleet, overview === null ? h("p", { class: "muted small" }, "The site fleet could not be read.")
      : devices.length === 0 ? h("p", { class: "muted small" }, "No devices are in the site fleet yet.")
      : h("ul", { class: "care-rows" }, ...devices.map((d) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, str(d.hostName) || str(d.name) || str(d.id)), h("span", { class: "muted small care-sub" }, [str(d.site), str(d.capturedAt)].filter(Boolean).join(" · "))),
        btn("Remove", () => void change(`Remove ${str(d.hostName) || str(d.id)}`, "Removes this device from the site fleet list.", () => ipc.fleetRemoveDevice({ id: str(d.id) })))))));
    replace(agent, status ? facts(status) : h("p", { class: "muted small" }, "The fleet agent's status could not be read."));
  }

  async function readAnswer(command: string, call: () => Promise<unknown>): Promise<unknown | null> {
    try {
      const answer = await call();
      void readEntry(MODULE, answer, command);
      return answer;
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
      return null;
    }
  }

  async function change(title: string, description: string, call: () => Promise<unknown>, extra: Partial<GuardedRequest> = {}) {
    const result = await guard({ module: MODULE, title, description, confirmLabel: title.split(" ").slice(0, 2).join(" "), ...extra, run: async () => toActionResult(await call()) });
    if (!result || disposed) return;
    showResult(frame, result);
    await read();
    showResult(frame, result);
  }

  async function killPid() {
    const pid = parsePid(str(pidField.value));
    if (pid === null) {
      frame.status.show("Enter a process id: a whole number above 0.", true);
      return;
    }
    await change(`End process ${pid}`, "Ends this process at once; unsaved work in it is lost.", () => ipc.fleetKillPid({ pid, confirmed: true }), { destructive: true });
  }

  async function exportFleet() {
    const answer = await readOrNull(() => ipc.fleetBulkExport());
    if (answer === null) {
      frame.status.show("The fleet could not be exported.", true);
      return;
    }
    const a = answer as Json;
    downloadText(EXPORT_FILE, typeof a.json === "string" ? a.json : typeof answer === "string" ? answer : JSON.stringify(answer, null, 2));
    frame.status.show("Fleet exported.");
  }

  async function importFleet() {
    const json = str(importField.value).trim();
    if (json === "") {
      frame.status.show("Import cancelled.");
      return;
    }
    await change("Import fleet", "Adds the devices in this JSON to the site fleet.", () => ipc.fleetImportJson({ json }));
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
