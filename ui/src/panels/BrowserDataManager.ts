// Browser Data: a selective purge of browser data. Passwords stay off unless
// the user turns them on, bookmarks are never offered, closing a running
// browser is off by default, and every browser that is not a remnant starts
// selected. The purge cannot be undone.

import { card, irreversibleAction, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { byLevel, formatBytes, plural, switchControl, toActionResult } from "../lib/panelKit";
import type { Availability, BrowserInstall } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Browser Data";

/** A browser's version where it could be read, else nothing. */
export const versionText = (version: Availability): string => (version.state === "available" ? (version.value ?? "") : "");

export const CATEGORIES: ReadonlyArray<{ id: string; label: string }> = [
  { id: "history", label: "History" },
  { id: "cache", label: "Cache" },
  { id: "cookies", label: "Cookies" },
  { id: "downloadHistory", label: "Download history" },
  { id: "autofill", label: "Form autofill" },
];

/** The purge request as the page sends it, and the words its log entry carries. */
export function purgeRequest(browsers: string[], categories: string[], passwords: boolean, forceQuit: boolean) {
  const all = passwords ? [...categories, "passwords"] : categories;
  return {
    request: { browsers, categories: all, confirmed: true, passwordEscalation: passwords, forceQuit },
    words: `browsers: ${browsers.join(", ")}; categories: ${all.join(", ")}; passwords: ${passwords ? "on" : "off"}`,
    command: `browser_data_purge browsers=${browsers.join(",")} categories=${all.join(",")} passwordEscalation=${passwords}`,
  };
}

export default function createBrowserDataManager(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  let disposed = false;
  let browsers: BrowserInstall[] = [];
  const chosenBrowsers = new Set<string>();
  const chosenCats = new Set(["history", "cache", "cookies"]);
  let passwords = false;
  let forceQuit = false;
  const frame = panelFrame({
    className: "browser-data",
    intro: byLevel(ctx.level, "Clear browsing traces. Passwords and bookmarks stay unless you say otherwise.",
      "Selective purge inside each browser's own data; passwords off by default, bookmarks never touched."),
    onRefresh: () => void read(),
  });
  const browserBox = h("ul", { class: "care-rows" });
  const optionsBox = h("div", { class: "care-options" });
  const purgeBtn = h("button", { class: "btn btn-danger", type: "button", onclick: () => void purge() }, "Clear selected data");
  replace(frame.body, card("Browsers", browserBox), card("What to clear", optionsBox, h("div", { class: "row" }, purgeBtn)));

  const scan = scanner(frame, { module: MODULE, command: "browser_data_scan", read: () => ipc.browserDataScan() });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    frame.status.show(r.summary);
    browsers = r.browsers;
    chosenBrowsers.clear();
    for (const b of browsers) if (!b.remnantOnly) chosenBrowsers.add(b.id);
    render();
  }

  function check(id: string, label: string, on: boolean, toggle: (on: boolean) => void, sub?: string): HTMLElement {
    const box = h("input", { type: "checkbox", id, checked: on, onchange: (e: Event) => { toggle((e.target as HTMLInputElement).checked); render(); } });
    return h("label", { class: "check care-check", for: id }, box, h("span", {}, label), sub ? h("span", { class: "muted small" }, ` ${sub}`) : null);
  }

  function render() {
    replace(browserBox, ...browsers.map((b) => {
      const size = b.profiles.reduce((n, p) => n + p.dataSizes.totalClearableBytes, 0);
      const sub = [b.remnantOnly ? "leftover data only" : versionText(b.version), b.isRunning ? "open now" : "", formatBytes(size)].filter(Boolean).join(" · ");
      return h("li", { class: "care-row" }, check(`bd-b-${b.id}`, b.displayName, chosenBrowsers.has(b.id), (on) => (on ? chosenBrowsers.add(b.id) : chosenBrowsers.delete(b.id)), sub));
    }));
    if (browsers.length === 0) browserBox.append(h("li", { class: "muted small" }, "No browsers were found."));
    replace(optionsBox,
      h("div", { class: "care-checks" }, ...CATEGORIES.map((c) => check(`bd-c-${c.id}`, c.label, chosenCats.has(c.id), (on) => (on ? chosenCats.add(c.id) : chosenCats.delete(c.id))))),
      switchControl("Also clear saved passwords", passwords, () => { passwords = !passwords; render(); }),
      switchControl("Close open browsers first", forceQuit, () => { forceQuit = !forceQuit; render(); }),
      h("p", { class: "muted small" }, "Bookmarks are never cleared."));
    purgeBtn.disabled = chosenBrowsers.size === 0 || (chosenCats.size === 0 && !passwords);
  }

  async function purge() {
    const ids = browsers.filter((b) => chosenBrowsers.has(b.id)).map((b) => b.id);
    const names = browsers.filter((b) => chosenBrowsers.has(b.id)).map((b) => b.displayName);
    const cats = CATEGORIES.filter((c) => chosenCats.has(c.id)).map((c) => c.id);
    const req = purgeRequest(ids, cats, passwords, forceQuit);
    const result = await irreversibleAction({
      module: MODULE,
      title: `Clear browser data in ${plural(ids.length, "browser")}`,
      description: `${names.join(", ")}: ${req.words.split("; ").slice(1).join("; ")}. ${forceQuit
        ? "Open browsers are closed first."
        : "Open browsers are not closed; their data is left as it is until they are closed."}`,
      hideSessionLogHint: easy,
      confirmLabel: "Clear permanently",
      subject: () => "browser-purge",
      run: async (consent) => {
        const r = toActionResult(await ipc.browserDataPurge(req.request, consent));
        return { ...r, summary: `${r.summary} — ${req.words}`, command: req.command };
      },
    });
    showResult(frame, result);
    if (result) await read();
  }

  render();
  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
