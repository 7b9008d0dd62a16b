// Software Manager: installed applications, available updates and developer
// tools. Uninstall is confirmed first and sends `confirmed` only from inside
// the confirmed action; off Windows "Completely Delete" is its irreversible
// second choice.

import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { osName } from "../lib/platform";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, errorText, plural, toActionResult } from "../lib/panelKit";
import type { InstalledApp, SoftwareOverview } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Software Manager";
/** A failed inventory, in words for the person at the machine. */
export const APPS_UNREAD = "The list of installed applications could not be read completely on this computer.";

export type { InstalledApp };
export type Overview = SoftwareOverview;

export default function createSoftwareManager(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const filter = h("input", { type: "search", id: "sw-filter", class: "text-field", placeholder: "Name", oninput: () => render() });
  const frame = panelFrame({
    className: "software-manager",
    intro: byLevel(ctx.level, "The apps on this computer.", "Installed applications, available updates and developer tools."),
    onRefresh: () => void read(),
  });
  const apps = h("ul", { class: "care-rows" });
  const extras = h("div", {});
  const countLine = h("p", { class: "muted small" });
  replace(frame.body,
    card(byLevel(ctx.level, "Installed apps", "Applications"),
      h("label", { class: "field field-inline", for: "sw-filter" }, h("span", { class: "field-label" }, "Find an app"), filter), countLine, apps),
    extras);
  let data: Overview | null = null;

  const scan = scanner(frame, {
    module: MODULE,
    command: "software_overview",
    read: () => ipc.softwareOverview(),
    summary: (r) => `Software — ${plural(r.apps.length, "application")}`,
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    data = r;
    if (r.discoveryError) frame.status.show(APPS_UNREAD, true);
    render();
  }

  function render() {
    if (!data) return;
    const q = filter.value.trim().toLowerCase();
    const shown = data.apps.filter((a) => q === "" || a.name.toLowerCase().includes(q));
    countLine.textContent = `${plural(shown.length, "app")} shown`;
    replace(apps, ...shown.slice(0, 200).map((a) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, a.name),
        h("span", { class: "muted small care-sub" }, easy ? a.version : [a.version, a.path].filter(Boolean).join(" · "))),
      h("div", { class: "care-row-end" },
        a.sizeMb > 0 ? h("span", { class: "care-size" }, `${a.sizeMb.toFixed(0)} MB`) : null,
        osName() === "macOS" && !easy ? h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Allow ${a.name} to open`, onclick: () => void allow(a) }, "Allow to open") : null,
        h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Uninstall ${a.name}`, onclick: () => void uninstall(a) }, "Uninstall")))));
    if (shown.length === 0) apps.append(h("li", { class: "muted small" }, "No applications match."));
    const brew = data.homebrew;
    replace(extras,
      typeof data.updates === "string" && data.updates !== "" && !easy ? card("Updates", h("p", { class: "muted small" }, data.updates)) : null,
      !easy && brew && brew.installed ? card("Developer tools",
        h("p", { class: "muted small" }, brew.note || `Homebrew at ${brew.prefix}`),
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void doctor() }, "Check developer tools")) : null);
  }

  async function uninstall(a: InstalledApp) {
    const result = await guard({
      module: MODULE,
      title: `Uninstall ${a.name}`,
      description: byLevel(ctx.level, "The app's own uninstaller removes it.", `The application's own uninstaller runs for ${a.path}.`),
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "Uninstall",
      run: async () => toActionResult(await ipc.softwareUninstallApp({ path: a.path, confirmed: true })),
      secondary: ctx.windows ? undefined : {
        label: "Completely Delete",
        irreversible: true,
        run: async () => {
          const consent = await ipc.confirmDelete(`software-delete:${a.path}`);
          return toActionResult(await ipc.softwareDeleteApp({ path: a.path }, consent));
        },
      },
    });
    showResult(frame, result);
    if (result) await read();
  }

  async function allow(a: InstalledApp) {
    const result = await guard({
      module: MODULE,
      title: `Allow ${a.name} to open`,
      description: "The system's download check is lifted for this application only.",
      confirmLabel: "Allow",
      run: async () => toActionResult(await ipc.softwareGatekeeperAllow({ path: a.path })),
    });
    showResult(frame, result);
  }

  async function doctor() {
    try {
      const r = toActionResult(await ipc.softwareBrewDoctor());
      frame.status.show(r.summary || r.detail, !r.ok);
    } catch (e) {
      frame.status.show(errorText(e), true);
    }
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
