// What the browser tests share: the chromium they drive and its contexts,
// generous waits, the local storage a run starts from, where screenshots are
// kept, and one ostel process with its own per-user folders that prints its
// windows' launch URLs instead of opening a browser, opened as a window.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync }
  from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";

export const OSTEL = process.env.VELK_OSTEL_PATH;
export const CHROMIUM = "/usr/bin/chromium";
export const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];
// The machine may be loaded: waits are generous, and nothing is timed.
export const WAIT_MS = 60_000;
// Screenshots and other pictures a run keeps.
export const ARTEFACTS = process.env.VELK_TEST_ARTEFACTS ?? join(tmpdir(), "velk-ui-artefacts");

// The local storage of a page past its first run: consent given, a level
// chosen, the tour seen.
export const PRESET = {
  "ostel-consent-v1": "1",
  "velk-user-mode-configured-v1": "1",
  "ostel.firstRunTour.dismissed": "1",
  // The harmful-software panel would otherwise start real-time protection on its own.
  "velk-antivirus-realtime-autostart-v1": "0",
};

/** The chromium of one test file, started with `args`. */
export function launchBrowser(args = FLAGS) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args, timeout: WAIT_MS });
}

/** A browser context (`options` as playwright takes them) with the tests' generous waits. */
export async function openContext(browser, options = undefined) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(WAIT_MS);
  return context;
}

/** Opens the launch URL of the window `label` in `page`; resolves with the session key the page is given. */
export async function openWindow(page, ostel, label = "main") {
  const session = page.waitForResponse((r) => r.url().endsWith("/__velk/session"));
  await page.goto(await ostel.url(label));
  return (await (await session).json()).key;
}

/**
 * Answers the page's start of real-time protection (on `target`, a page or a
 * context) in ostel's place: its full mode watches the machine's shared
 * temporary folders, and the run stays inside its own.
 */
export function answerRealtimeStart(target) {
  return target.route("**/__velk/invoke/antivirus_realtime_start", (route) =>
    route.fulfill({ status: 200, headers: { "X-Velk-Outcome": "resolved", "Content-Type": "application/json" }, body: JSON.stringify({ running: false }) }));
}

/** Closes what a test file started: its context, its browser and its ostel. */
export async function closeRun(context, browser, ostel) {
  await context?.close();
  await browser?.close();
  ostel?.stop();
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function until(what, check, limitMs = WAIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// One ostel process with its own per-user folders.
export function startOstel(args = [], extraEnv = {}) {
  const root = mkdtempSync("/tmp/velk-bt-");
  mkdirSync(join(root, "run"), { recursive: true });
  mkdirSync(join(root, "tmp"), { recursive: true });
  chmodSync(join(root, "run"), 0o700);
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(LOCALAPPDATA|APPDATA|HOME|USERPROFILE|TEMP|TMP|TMPDIR|XDG_.*|DISPLAY|WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|VELK_.*)$/.test(k)) continue;
    env[k] = v;
  }
  Object.assign(env, {
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "appdata"),
    HOME: join(root, "home"),
    XDG_RUNTIME_DIR: join(root, "run"),
    // The profile and temporary folders, where a real-time watcher the page
    // starts looks, are the run's own: never the machine's shared ones.
    USERPROFILE: join(root, "home"),
    TEMP: join(root, "tmp"),
    TMP: join(root, "tmp"),
    TMPDIR: join(root, "tmp"),
    VELK_RESIDENT_RUNTIME: join(root, "resident"),
    // Accepting the disclosure would start the background resident, which
    // outlives the window: these runs never start one.
    VELK_RESIDENT_DISABLE: "1",
    VELK_SHELL_HEADLESS: "1",
    VELK_SHELL_PRINT_URLS: "1",
  });
  // Values may name folders under the run's root as "{root}/…".
  for (const [k, v] of Object.entries(extraEnv)) env[k] = String(v).replaceAll("{root}", root);
  // Realtime scanning switched off, as a user can, in the file the window
  // reads (beside the resident preferences): it would otherwise watch the
  // shared temporary folders, where other tests write their samples.
  const choiceDir = env.VELK_RESIDENT_PREFS ? dirname(env.VELK_RESIDENT_PREFS) : env.VELK_RESIDENT_RUNTIME;
  mkdirSync(choiceDir, { recursive: true });
  writeFileSync(join(choiceDir, "realtime-protection.json"), '{\n  "enabled": false\n}');
  const child = spawn(OSTEL, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  const urls = new Map();
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    for (const m of stderr.matchAll(/VELK: open the window "([^"]+)" at (\S+)/g)) urls.set(m[1], m[2]);
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const log = () => {
    try {
      return readFileSync(join(root, "local", "VELK", "logs", "startup.log"), "utf8");
    } catch {
      return "";
    }
  };
  return {
    root,
    pid: child.pid,
    log,
    exited,
    url: (label) => until(`the launch URL of ${label}`, () => urls.get(label)),
    // Ends the process and removes its folders; throws when it was watching
    // a folder outside its own tree (its run's root).
    stop() {
      const outside = child.exitCode === null && child.signalCode === null ? watchesOutside(child.pid, root) : [];
      child.kill("SIGKILL");
      rmSync(root, { recursive: true, force: true });
      if (outside.length > 0) {
        throw new Error(`ostel watched folders outside ${root}: ${outside.join("; ")}`);
      }
    },
  };
}


// The kernel's own device number (as /proc's fdinfo prints it) of a stat's dev.
function kernelDevice(dev) {
  const major = Number(((dev >> 8n) & 0xfffn) | ((dev >> 32n) & ~0xfffn));
  const minor = Number((dev & 0xffn) | ((dev >> 12n) & ~0xffn));
  return ((major << 20) | minor) >>> 0;
}

// Every file and folder under `root` (links not followed) as "device:inode".
function inodesUnder(root) {
  const seen = new Set();
  const walk = (path) => {
    let st;
    try {
      st = statSync(path, { bigint: true, throwIfNoEntry: false });
    } catch {
      return;
    }
    if (!st) return;
    seen.add(`${kernelDevice(st.dev).toString(16)}:${st.ino.toString(16)}`);
    if (!st.isDirectory()) return;
    let names = [];
    try {
      names = readdirSync(path, { withFileTypes: true });
    } catch {
      return;
    }
    for (const d of names) {
      if (d.isDirectory()) walk(join(path, d.name));
      else seen.add(inodeKey(join(path, d.name)));
    }
  };
  walk(root);
  seen.delete(undefined);
  return seen;
}

function inodeKey(path) {
  try {
    const st = statSync(path, { bigint: true, throwIfNoEntry: false });
    return st ? `${kernelDevice(st.dev).toString(16)}:${st.ino.toString(16)}` : undefined;
  } catch {
    return undefined;
  }
}

/**
 * The inotify and fanotify marks process `pid` holds on anything outside
 * `root`, each as "device:inode" (hex, as the kernel prints them) or as the
 * mark line for a whole mount or file system. Empty when none is outside or
 * the process is gone.
 */
export function watchesOutside(pid, root) {
  const marks = [];
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return [];
  }
  for (const fd of fds) {
    let target = "";
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    if (target !== "anon_inode:inotify" && target !== "anon_inode:[fanotify]") continue;
    let info = "";
    try {
      info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, "utf8");
    } catch {
      continue;
    }
    for (const line of info.split("\n")) {
      if (!/^(inotify|fanotify) /.test(line)) continue;
      const ino = /\bino:([0-9a-f]+)/.exec(line);
      const dev = /\bsdev:([0-9a-f]+)/.exec(line);
      marks.push(ino && dev ? `${dev[1]}:${ino[1]}` : line);
    }
  }
  if (marks.length === 0) return [];
  const inside = inodesUnder(root);
  return marks.filter((m) => !inside.has(m));
}
