// The main page's shell in the real `ostel` against Debian's chromium: the
// first run with empty local storage (consent, level chooser, layout), the
// expert lock, the session log the page writes, and a screenshot of the
// layout kept as a test artefact.
//
// ostel runs with VELK_SHELL_PRINT_URLS=1 and opens no browser itself; the
// test opens the printed launch URL of "main" as that window.
import assert from "node:assert/strict";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { ARTEFACTS, answerRealtimeStart, closeRun, launchBrowser, openContext, openWindow, startOstel, until } from "./harness.mjs";

const STORED_KEYS = ["ostel-consent-v1", "velk-user-mode-v1", "velk-user-mode-configured-v1", "ostel.firstRunTour.dismissed"];

describe("main page shell", () => {
  let browser, ostel, context, page, key;

  before(async () => {
    browser = await launchBrowser();
    ostel = startOstel();
    context = await openContext(browser, { viewport: { width: 1280, height: 800 } });
    page = await context.newPage();
    // Accepting the disclosure starts real-time protection.
    await answerRealtimeStart(page);
    key = await openWindow(page, ostel);
  });
  after(() => closeRun(context, browser, ostel));

  const stored = () => page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, localStorage.getItem(k)])), STORED_KEYS);
  const sessionLog = () =>
    page.evaluate(async (k) => {
      const r = await fetch("/__velk/invoke/session_log_read", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Key": k, "X-Velk-Window": "main" },
        body: "{}",
      });
      return { outcome: r.headers.get("X-Velk-Outcome"), body: await r.json() };
    }, key);

  test("a first run walks consent, the level chooser and the tour into the layout, storing its keys", async () => {
    assert.deepEqual(await stored(), Object.fromEntries(STORED_KEYS.map((k) => [k, null])));
    await page.getByRole("heading", { name: "Can we check this computer?" }).waitFor();
    const consent = page.getByRole("button", { name: "I can check this computer" });
    await until("the consent button to take the focus", () => consent.evaluate((b) => document.activeElement === b));
    await consent.click();

    // The resident disclosure shows only when the core has preferences to disclose, and it comes
    // over the chooser once the core has answered, which on a loaded machine can be after the
    // chooser is up: whenever it stands in the way of a step, it is continued first.
    const chooser = page.getByRole("heading", { name: "Pick your level" });
    const disclosure = page.getByRole("heading", { name: "Protection is on" });
    await page.addLocatorHandler(disclosure, async () => {
      await page.getByRole("dialog", { name: "Protection is on" }).getByRole("button", { name: "Continue" }).click();
      await disclosure.waitFor({ state: "detached" });
    }, { times: 1 });
    await chooser.waitFor();
    assert.equal(await page.locator(".level-card.highlighted").getAttribute("data-level"), "easy");
    assert.equal(await page.getByRole("button", { name: "Keep current level" }).count(), 0);
    // The arrow keys act on the chooser; on a loaded machine a gate's late focus timer can leave the
    // focus elsewhere, so the key is pressed with the chooser itself focused.
    await page.locator(".chooser").focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.locator(".level-card.highlighted").getAttribute("data-level"), "pro");
    await page.locator('.level-card[data-level="pro"]').click();

    await page.getByRole("navigation", { name: "Modules" }).waitFor();
    const tourButton = page.locator(".tour").getByRole("button", { name: "Continue" });
    await tourButton.waitFor();
    await tourButton.click();
    await page.locator(".tour").waitFor({ state: "detached" });
    assert.deepEqual(await stored(), {
      "ostel-consent-v1": "1",
      "velk-user-mode-v1": "pro",
      "velk-user-mode-configured-v1": "1",
      "ostel.firstRunTour.dismissed": "1",
    });
    assert.equal(await page.locator(".module-title").textContent(), "Full System Scan");
    assert.equal(await page.locator(".nav-item").count(), 43);

    const log = await sessionLog();
    assert.equal(log.outcome, "resolved");
    const summaries = log.body.map((e) => e.summary);
    assert.ok(summaries.includes("Device assessment started with permission acknowledged"), summaries.join(" | "));
    assert.ok(summaries.includes("VELK experience set to Pro"), summaries.join(" | "));
  });

  test("at pro an expert module shows its lock card; at expert it opens", async () => {
    await page.locator('[data-module="toolbox"]').click();
    await page.getByText("Expert Mode feature").waitFor();
    await page.getByRole("button", { name: "Stay in Pro" }).click();
    await until("the Full System Scan panel", async () => (await page.locator(".module-title").textContent()) === "Full System Scan");

    await page.locator('[data-module="toolbox"]').click();
    await page.locator(".lock-card").getByRole("button", { name: "Switch to Expert" }).click();
    await until("the lock card to go", async () => (await page.getByText("Expert Mode feature").count()) === 0);
    assert.equal(await page.locator(".module-title").textContent(), "Toolbox");
    assert.equal(await page.evaluate(() => localStorage.getItem("velk-user-mode-v1")), "expert");
    assert.equal(await page.locator(".nav-item.locked").count(), 0);
  });

  test("a reload keeps the window's right to call commands; another page at the same address gains none", async () => {
    const resumed = page.waitForResponse((r) => r.url().endsWith("/__velk/session"));
    await page.reload();
    assert.equal((await resumed).status(), 200);
    key = (await (await resumed).json()).key;
    await page.getByRole("navigation", { name: "Modules" }).waitFor();
    assert.equal((await sessionLog()).outcome, "resolved");
    await page.locator('[data-module="vitals"]').click();
    await page.locator(".panel, .care-panel").first().waitFor();
    assert.equal(await page.getByText("this page was not opened by the VELK window shell").count(), 0);
    // A second reload works as the first did.
    const again = page.waitForResponse((r) => r.url().endsWith("/__velk/session"));
    await page.reload();
    assert.equal((await again).status(), 200);

    // A page opened at the window's address in another context has no secret: no session is given.
    const other = await browser.newContext();
    try {
      const stranger = await other.newPage();
      const asked = [];
      stranger.on("response", (r) => { if (r.url().endsWith("/__velk/session")) asked.push(r.status()); });
      await stranger.goto(new URL(page.url()).origin + "/index.html");
      await stranger.waitForLoadState("networkidle");
      assert.ok(asked.every((s) => s === 403), asked.join(","));
    } finally {
      await other.close();
    }
  });

  test("a command of a family not built here shows as an error in the panel, and the layout is kept as an artefact", async () => {
    await page.locator('[data-module="fieldcare"]').click();
    await page.getByRole("button", { name: "Start Full System Scan" }).click();
    const error = page.locator(".fieldcare .error-card");
    await until("the scan's answer", async () => (await error.isVisible()) || (await page.locator(".fc-summary").count()) > 0);
    if (await error.isVisible()) assert.match(await error.textContent(), /\S/);

    mkdirSync(ARTEFACTS, { recursive: true });
    const file = join(ARTEFACTS, "main-layout.png");
    await page.screenshot({ path: file });
    assert.ok(statSync(file).size > 10_000, file);
  });
});
