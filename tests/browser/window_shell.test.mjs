// The window shell of the real `ostel` against Debian's chromium (driven by
// playwright-core): served pages and their content-security policy, the
// launch-token session, the permission gate of the shell's own commands, the
// invoke key, and the start-up self-test with the main page held back.
//
// ostel runs with VELK_SHELL_PRINT_URLS=1: it starts no browser of its own and
// prints each window's launch URL, which the test opens as that window.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, openContext, openWindow, sleep, startOstel, until } from "./harness.mjs";

function count(text, needle) {
  return text.split(needle).length - 1;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("ostel window shell", () => {
  let ostel, context, main, splash, mainKey, origin;

  before(async () => {
    ostel = startOstel();
    context = await openContext(browser);
    main = await context.newPage();
    mainKey = await openWindow(main, ostel);
    origin = new URL(main.url()).origin;
    splash = await context.newPage();
    await splash.goto(await ostel.url("splash"));
    await until("main_ready", () => ostel.log().includes("] main_ready\n"));
  });
  after(async () => {
    await context?.close();
    ostel?.stop();
  });

  test("the page carries one CSP hash per served script, each the script's SHA-256", async () => {
    const response = await fetch(`${origin}/`);
    assert.equal(response.status, 200);
    const csp = response.headers.get("content-security-policy");
    assert.ok(csp, "no Content-Security-Policy header");
    const scriptSrc = csp.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src "));
    const hashes = scriptSrc.split(/\s+/).filter((s) => s.startsWith("'sha256-"));
    // Every script the pages load, from both pages.
    const scripts = new Set();
    for (const html of [await response.text(), await (await fetch(`${origin}/splash.html`)).text()]) {
      for (const m of html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g)) scripts.add(m[1]);
      for (const m of html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) scripts.add(m[1]);
    }
    assert.ok(scripts.size > 0);
    // The panels' chunks, which the scripts import when a panel first opens.
    const expected = [];
    const pending = [...scripts];
    while (pending.length > 0) {
      const src = pending.shift();
      const r = await fetch(new URL(src, origin));
      assert.equal(r.status, 200, src);
      const body = Buffer.from(await r.arrayBuffer());
      expected.push(`'sha256-${createHash("sha256").update(body).digest("base64")}'`);
      // Chunks name each other as "assets/X.js" from the pages and as "./X.js" among themselves.
      for (const m of body.toString("utf8").matchAll(/["'`](assets\/|\.\/)([A-Za-z0-9_-]+\.js)["'`]/g)) {
        const chunk = `/assets/${m[2]}`;
        if (!scripts.has(chunk)) {
          scripts.add(chunk);
          pending.push(chunk);
        }
      }
    }
    assert.deepEqual([...hashes].sort(), expected.sort(), `${[...scripts]} against ${scriptSrc}`);
  });

  test('"/", "/settings" and "/index.html/" serve index.html', async () => {
    const index = await (await fetch(`${origin}/index.html`)).text();
    assert.match(index, /<html/);
    for (const path of ["/", "/settings", "/index.html/"]) {
      const r = await fetch(`${origin}${path}`);
      assert.equal(r.status, 200, path);
      assert.match(r.headers.get("content-type"), /^text\/html/, path);
      assert.equal(await r.text(), index, path);
    }
  });

  test("a shell command the window may not call is refused with the ACL text", async () => {
    const splashKey = mainKey; // one invoke key per run
    const answer = await splash.evaluate(async (key) => {
      const r = await fetch("/__velk/invoke/" + encodeURIComponent("plugin:window|show"), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Key": key, "X-Velk-Window": "splash" },
        body: "{}",
      });
      return { status: r.status, outcome: r.headers.get("X-Velk-Outcome"), body: await r.json() };
    }, splashKey);
    assert.deepEqual(answer, { status: 200, outcome: "rejected", body: "Command plugin:window|show not allowed by ACL" });
  });

  test("an unknown command is rejected as not found", async () => {
    const answer = await main.evaluate(async (key) => {
      const r = await fetch("/__velk/invoke/nope", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Key": key, "X-Velk-Window": "main" },
        body: "{}",
      });
      return { outcome: r.headers.get("X-Velk-Outcome"), body: await r.json() };
    }, mainKey);
    assert.deepEqual(answer, { outcome: "rejected", body: "Command nope not found" });
  });

  test("a call without the invoke key never settles and never reaches the dispatcher", async () => {
    assert.equal(count(ostel.log(), "] main_ready\n"), 1);
    await main.evaluate(() => {
      window.__keyless = "pending";
      fetch("/__velk/invoke/main_ready", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Window": "main" },
        body: "{}",
      }).then(() => (window.__keyless = "settled"), () => (window.__keyless = "failed"));
    });
    // The same command with the key reaches the dispatcher and is logged;
    // by then the keyless call, sent first, is still open and unlogged.
    const withKey = await main.evaluate(async (key) => {
      const r = await fetch("/__velk/invoke/main_ready", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Key": key, "X-Velk-Window": "main" },
        body: "{}",
      });
      return r.headers.get("X-Velk-Outcome");
    }, mainKey);
    assert.equal(withKey, "resolved");
    await until("the keyed main_ready in the log", () => count(ostel.log(), "] main_ready\n") === 2);
    await sleep(2000);
    assert.equal(await main.evaluate(() => window.__keyless), "pending");
    assert.equal(count(ostel.log(), "] main_ready\n"), 2);
  });
});

describe("start-up self-test with the main page held back", () => {
  test("the splash fallback reveals main: ok with usedFallback true", async () => {
    const out = join(mkdtempSync("/tmp/velk-bt-out-"), "nested", "result.json");
    const selftest = startOstel(["--startup-selftest", out]);
    const context = await openContext(browser);
    try {
      const main = await context.newPage();
      // The page loads and holds its event stream, but its ready report is lost.
      await main.route("**/__velk/invoke/main_ready", (route) => route.abort());
      await main.goto(await selftest.url("main"));
      const splash = await context.newPage();
      await splash.goto(await selftest.url("splash"));
      let timer;
      const code = await Promise.race([
        selftest.exited,
        new Promise((resolve) => (timer = setTimeout(() => resolve("still running"), 120_000))),
      ]);
      clearTimeout(timer);
      assert.equal(code, 0, selftest.log());
      const record = JSON.parse(readFileSync(out, "utf8"));
      assert.deepEqual(Object.keys(record), ["ok", "msToVisible", "usedFallback", "webview2", "version", "contract"]);
      assert.equal(record.ok, true);
      assert.equal(record.usedFallback, true);
      assert.ok(Number.isInteger(record.msToVisible), String(record.msToVisible));
      assert.match(selftest.log(), /\] fallback fired\n/);
      assert.doesNotMatch(selftest.log(), /\] main_ready\n/);
    } finally {
      await context.close();
      selftest.stop();
      rmSync(join(out, "..", ".."), { recursive: true, force: true });
    }
  });
});
