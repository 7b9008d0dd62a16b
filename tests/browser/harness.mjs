// What the browser tests share: the chromium they drive, generous waits, and
// one ostel process with its own per-user folders that prints its windows'
// launch URLs instead of opening a browser.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const OSTEL = process.env.VELK_OSTEL_PATH;
export const CHROMIUM = "/usr/bin/chromium";
export const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];
// The machine may be loaded: waits are generous, and nothing is timed.
export const WAIT_MS = 60_000;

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
  // Realtime scanning switched off, as a user can: the window would otherwise
  // watch the shared temporary folders, where other tests write their samples.
  mkdirSync(join(root, "resident"), { recursive: true });
  writeFileSync(join(root, "resident", "realtime-protection.json"), '{\n  "enabled": false\n}');
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(LOCALAPPDATA|APPDATA|HOME|XDG_.*|DISPLAY|WAYLAND_DISPLAY|DBUS_SESSION_BUS_ADDRESS|VELK_.*)$/.test(k)) continue;
    env[k] = v;
  }
  Object.assign(env, {
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "appdata"),
    HOME: join(root, "home"),
    XDG_RUNTIME_DIR: join(root, "run"),
    VELK_RESIDENT_RUNTIME: join(root, "resident"),
    // Accepting the disclosure would start the background resident, which
    // outlives the window: these runs never start one.
    VELK_RESIDENT_DISABLE: "1",
    VELK_SHELL_HEADLESS: "1",
    VELK_SHELL_PRINT_URLS: "1",
  });
  // Values may name folders under the run's root as "{root}/…".
  for (const [k, v] of Object.entries(extraEnv)) env[k] = String(v).replaceAll("{root}", root);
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
    log,
    exited,
    url: (label) => until(`the launch URL of ${label}`, () => urls.get(label)),
    stop() {
      child.kill("SIGKILL");
      rmSync(root, { recursive: true, force: true });
    },
  };
}

