// What the panel browser tests share: one page of the real `ostel` with its
// local storage preset to a level, every command call the page makes (name
// and body), the session-log entries it appends, opening a module from the
// sidebar or through its easy area and tab, the guarded-action dialog,
// scripted answers for commands that would touch this machine, and
// screenshots kept as test artefacts.
import assert from "node:assert/strict";
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { ARTEFACTS, PRESET, openContext, sleep, startOstel, until } from "./harness.mjs";

export { ARTEFACTS, PRESET };

// The two window sizes the panels' screenshots are taken at.
export const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }];

/**
 * One ostel whose temporary folders and profile lie under its run's root, with
 * the protection disclosure accepted and nothing started at sign-in, so no
 * real-time watcher runs over the machine's shared folders during a test.
 * Its Downloads and Desktop folders (where the shell's file commands may
 * write) are the run's own, `downloadsDir` and `desktopDir`.
 */
export function startPanelOstel(extraEnv = {}) {
  const ostel = startOstel([], {
    USERPROFILE: "{root}/home",
    TEMP: "{root}/tmp",
    TMP: "{root}/tmp",
    TMPDIR: "{root}/tmp",
    XDG_DOWNLOAD_DIR: "{root}/home/Downloads",
    XDG_DESKTOP_DIR: "{root}/home/Desktop",
    VELK_RESIDENT_PREFS: "{root}/prefs/resident-prefs.json",
    ...extraEnv,
  });
  mkdirSync(join(ostel.root, "prefs"), { recursive: true });
  writeFileSync(join(ostel.root, "prefs", "resident-prefs.json"),
    JSON.stringify({ disclosureAccepted: true, startAtLogin: false, backgroundAutoQuarantine: false }));
  ostel.downloadsDir = join(ostel.root, "home", "Downloads");
  ostel.desktopDir = join(ostel.root, "home", "Desktop");
  mkdirSync(ostel.downloadsDir, { recursive: true });
  mkdirSync(ostel.desktopDir, { recursive: true });
  return ostel;
}

/**
 * A fresh panel ostel in place of `ostel` (stopped first, when there is one):
 * a window's launch is used once, so each new page needs its own window.
 */
export async function restartPanelOstel(ostel) {
  if (ostel) {
    ostel.stop();
    await ostel.exited;
  }
  return startPanelOstel();
}

/** The page's command calls still open, kept up to date as they start and end. */
export function openCalls(page) {
  const open = new Set();
  page.on("request", (r) => { if (r.url().includes("/__velk/invoke/")) open.add(r); });
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  return open;
}

/**
 * Waits until no command call of `open` has been open for a while: a module's
 * reads have answered. A read still running after the limit is left as it stands.
 */
export async function settled(open, limitMs = 45_000) {
  const end = Date.now() + limitMs;
  let quietSince = Date.now();
  while (Date.now() < end) {
    if (open.size > 0) quietSince = Date.now();
    else if (Date.now() - quietSince >= 700) return;
    await sleep(100);
  }
}

/**
 * Answers the page's typed-path fallback (shown where the desktop has no file
 * chooser, as in these tests): types `path` and confirms, or cancels when
 * `path` is null. Returns the value the field held first (a save offers
 * <Downloads>/<default name>).
 */
export async function answerPathAsk(page, path) {
  const form = page.locator(".modal form.path-ask");
  await form.waitFor();
  const field = form.locator("input.text-field");
  const offered = await field.inputValue();
  if (path === null) {
    await form.getByRole("button", { name: "Cancel", exact: true }).click();
  } else {
    await field.fill(path);
    await form.locator("button[type=submit]").click();
  }
  await form.waitFor({ state: "detached" });
  return offered;
}

/**
 * Opens the main page at `level` (`contextOptions` such as a user agent go to
 * the browser context; `clock: true` puts the page on the test's clock; `host`
 * answers platform_host, the system the page is told it runs on). The returned record keeps every command call;
 * `intervals()` lists the intervals the page has running.
 */
export async function openPanelPage(browser, ostel, level, viewport = { width: 1280, height: 800 }, contextOptions = {}) {
  const { clock = false, host = null, ...options } = contextOptions;
  const context = await openContext(browser, { viewport, ...options });
  // The system the page is told it runs on (the page asks once, at its start).
  if (host) {
    await context.route("**/__velk/invoke/platform_host", (route) =>
      route.fulfill({ status: 200, headers: { "X-Velk-Outcome": "resolved", "Content-Type": "application/json" }, body: JSON.stringify(host) }));
  }
  // The page clock, installed before the page loads, for tests of time limits and timers.
  if (clock) await context.clock.install();
  await context.addInitScript(({ preset, level }) => {
    if (sessionStorage.getItem("velk-test-preset") === null) {
      for (const [k, v] of Object.entries(preset)) localStorage.setItem(k, v);
      localStorage.setItem("velk-user-mode-v1", level);
      sessionStorage.setItem("velk-test-preset", "1");
    }
    const live = new Set();
    const set = window.setInterval.bind(window);
    const clear = window.clearInterval.bind(window);
    window.setInterval = (...a) => {
      const id = set(...a);
      live.add(id);
      return id;
    };
    window.clearInterval = (id) => {
      live.delete(id);
      clear(id);
    };
    window.__liveIntervals = () => [...live];
  }, { preset: PRESET, level });
  const page = await context.newPage();
  const calls = [];
  const byRequest = new Map();
  page.on("request", (r) => {
    const m = /\/__velk\/invoke\/([^/?]+)$/.exec(r.url());
    if (!m) return;
    let body = null;
    try {
      body = r.postDataJSON();
    } catch {
      body = r.postData();
    }
    const call = { name: decodeURIComponent(m[1]), body, answer: undefined };
    byRequest.set(r, call);
    calls.push(call);
  });
  // The answers of the confirmation tokens, to compare with what the page sends next.
  page.on("response", async (r) => {
    const call = byRequest.get(r.request());
    byRequest.delete(r.request());
    if (call?.name !== "issue_purge_confirmation") return;
    try {
      call.answer = await r.json();
    } catch {
      call.answer = null;
    }
  });
  // The page's session with the shell, for calls the test makes itself (view.shell).
  let shellSession = null;
  page.on("response", async (r) => {
    if (!r.url().endsWith("/__velk/session")) return;
    try {
      shellSession = await r.json();
    } catch {
      shellSession = null;
    }
  });
  await page.goto(await ostel.url("main"));
  const disclosure = page.getByRole("heading", { name: "Protection is on" });
  const ready = level === "easy" ? page.locator(".easy-home, .easy-tool") : page.getByRole("navigation", { name: "Modules" });
  await until("the layout", async () => (await ready.count()) > 0 || (await disclosure.isVisible()));
  if (await disclosure.isVisible()) await page.getByRole("button", { name: "Continue" }).click();
  await ready.first().waitFor();
  const view = {
    context,
    page,
    calls,
    mark: () => calls.length,
    since: (mark, name) => calls.slice(mark).filter((c) => c.name === name),
    /** Session-log entries appended since `mark`. */
    entries: (mark = 0) => calls.slice(mark).filter((c) => c.name === "session_log_append").map((c) => c.body),
    intervals: () => page.evaluate(() => window.__liveIntervals().length),
    dialog: () => page.locator(".modal"),
    /**
     * Calls a command from the page exactly as its client does, in the page's
     * session: JSON arguments, or `bytes` (an array of byte values) as the raw
     * body with the arguments beside it. Resolves to { outcome, value }.
     */
    shell: async (name, args = {}, bytes = null) => {
      const session = await until("the page's shell session", () => shellSession);
      return page.evaluate(async ({ name, args, bytes, session }) => {
        const headers = { "X-Velk-Key": session.key, "X-Velk-Window": session.label };
        const init = bytes === null
          ? { method: "POST", headers: { ...headers, "Content-Type": "application/json" }, body: JSON.stringify(args) }
          : { method: "POST", headers: { ...headers, "Content-Type": "application/octet-stream", "X-Velk-Args": encodeURIComponent(JSON.stringify(args)) },
              body: new Uint8Array(bytes) };
        const r = await fetch(`/__velk/invoke/${encodeURIComponent(name)}`, { ...init, cache: "no-store" });
        const text = await r.text();
        return { outcome: r.headers.get("X-Velk-Outcome"), value: text === "" ? null : JSON.parse(text) };
      }, { name, args, bytes, session });
    },
  };
  return view;
}

/** Opens a module: at easy through its area tile and tab, else from the sidebar. */
export async function openModule(view, id, easy = null) {
  const { page } = view;
  if (easy) {
    const home = page.locator(".easy-tool > button", { hasText: "Home" });
    if ((await home.count()) > 0) await home.click();
    await page.locator(".area-tile", { hasText: easy.area }).click();
    await page.getByRole("tab", { name: easy.tab, exact: true }).click();
  } else {
    await page.locator(`[data-module="${id}"]`).click();
  }
}

/** Waits for a "read" entry of `command` after `mark`. */
export async function readEntry(view, mark, command) {
  return until(`the read entry of ${command}`, () => view.entries(mark).find((e) => e.kind === "read" && e.command === command));
}

/** Waits for the guarded dialog to close; a failed action keeps it open with its error, which is reported. */
export async function dialogClosed(view) {
  const error = view.dialog().locator(".guard-error");
  await until("the dialog to close", async () => (await view.dialog().count()) === 0 || (await error.isVisible()));
  if ((await view.dialog().count()) > 0) throw new Error(`the action failed: ${await error.textContent()}`);
}

/** Confirms the open dialog with `label`, leaving a restore point or snapshot out. */
export async function confirmDialog(view, label, { snapshot = false } = {}) {
  const box = view.dialog().getByLabel(/Create a (restore point|local snapshot) first/);
  if ((await box.count()) > 0 && !snapshot) await box.uncheck();
  await view.dialog().getByRole("button", { name: label, exact: true }).click();
  await dialogClosed(view);
}

/** Answers `command` with `answer` (or, given a function, its return for the request body) instead of the core. */
export async function script(view, command, answer, outcome = "resolved") {
  await view.page.route(`**/__velk/invoke/${command}`, (route) => {
    let body = null;
    try {
      body = route.request().postDataJSON();
    } catch {
      body = null;
    }
    const value = typeof answer === "function" ? answer(body) : answer;
    return route.fulfill({ status: 200, headers: { "X-Velk-Outcome": outcome, "Content-Type": "application/json" }, body: JSON.stringify(value) });
  });
}

export async function unscript(view, command) {
  await view.page.unroute(`**/__velk/invoke/${command}`);
}

/** A screenshot of the page, and one scrolled to the last card of `panel` when the panel runs below the fold. */
export async function shoot(view, name, panel) {
  const { page } = view;
  mkdirSync(ARTEFACTS, { recursive: true });
  const file = join(ARTEFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  assert.ok(statSync(file).size > 10_000, file);
  const last = page.locator(`${panel} .card`).last();
  if ((await last.count()) > 0 && !(await last.isVisible().catch(() => false) && await inView(last))) {
    await last.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTEFACTS, `${name}-lower.png`) });
    await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: "start" }), panel);
  }
}

async function inView(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.bottom <= window.innerHeight;
  });
}

/** Switches the page to `level` ("easy", "pro" or "expert") with the sidebar's level buttons. */
export function chooseLevel(view, level) {
  return view.page.locator(".segmented button", { hasText: { easy: "Easy", pro: "Pro", expert: "Expert" }[level] }).click();
}

/**
 * Screenshots of `panel` at both sizes, named "<name>-<width>x<height>", with
 * `target` (a locator) brought to the middle of the view at each; the page is
 * left at the first size.
 */
export async function shootSizes(view, name, panel, target = null) {
  for (const viewport of VIEWPORTS) {
    await view.page.setViewportSize(viewport);
    if (target) await target.evaluate((el) => el.scrollIntoView({ block: "center" }));
    await shoot(view, `${name}-${viewport.width}x${viewport.height}`, panel);
  }
  await view.page.setViewportSize(VIEWPORTS[0]);
}

/** Closes what a test of several pages started: its pages, its browser and its ostels (waiting for each to end). */
export async function closePanelRuns(views, browser, ostels) {
  for (const v of views) await v.context.close();
  await browser?.close();
  for (const o of ostels) {
    if (!o) continue;
    o.stop();
    await o.exited;
  }
}

/** Closes what a panel test started: its page, its browser and its ostel (waiting for it to end). */
export async function closePanelRun(view, browser, ostel) {
  await view?.context.close();
  await browser?.close();
  if (ostel) {
    ostel.stop();
    await ostel.exited;
  }
}
