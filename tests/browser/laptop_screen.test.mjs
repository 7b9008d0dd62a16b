// The panels a technician shows a client most, on a 1366×768 laptop screen at
// easy and pro (and at expert for the modules pro keeps locked): each opened
// in the real ostel against this machine once its reads have answered, with a
// screenshot kept as a test artefact. Nothing may run off the side of the
// window, no step or check that read nothing is drawn as passed, and no
// developer text shows below expert.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { developerMarkers } from "../../ui/src/lib/developerMarkers.js";
import { CHROMIUM, FLAGS, WAIT_MS, until } from "./harness.mjs";
import { closePanelRun, openCalls, openModule, openPanelPage, restartPanelOstel, settled, shoot } from "./panels.mjs";

const SCREEN = { width: 1366, height: 768 };
const PRO = ["smartscan", "cleanup", "runbooks", "spacemap", "vitals", "performance", "valueledger", "reporter"];
const EXPERT = ["toolbox", "monitor"];
const EASY = {
  cleanup: { area: "Space", tab: "Free up space" },
  performance: { area: "Speed", tab: "Running apps" },
};

/** What runs off the window's right edge: the page itself, or a visible element of the main area. */
function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
    for (const el of document.querySelectorAll("main *, header *, .modal *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === "hidden") continue;
      // Inside a scrolling box the overflow is the box's to show.
      let clipped = false;
      for (let p = el.parentElement; p && !clipped; p = p.parentElement) clipped = /auto|scroll|hidden/.test(getComputedStyle(p).overflowX);
      if (!clipped && r.right > width + 1) out.push(`${el.tagName.toLowerCase()}.${el.className} ends at ${Math.round(r.right)}px`);
    }
    return out.slice(0, 5);
  });
}

/** Steps drawn as done although their summary says nothing was read. */
function falseGreens(page) {
  return page.evaluate(() => [...document.querySelectorAll(".step.status-passed, .step-ok.status-passed")]
    .map((s) => s.textContent ?? "")
    .filter((t) => /not measured|could not|unavailable|not available|no check could run/i.test(t)));
}

async function check(page, name, expert = false) {
  assert.deepEqual(await overflow(page), [], name);
  assert.deepEqual(await falseGreens(page), [], name);
  // The expert level may show a command's own text.
  if (expert) return;
  // The reporter comes last: its session log then holds what every other panel logged.
  const text = await page.evaluate(() => (document.querySelector("main") ?? document.body).innerText);
  assert.deepEqual(text.split("\n").filter((l) => developerMarkers(l).length > 0), [], name);
}

describe("panels on a 1366×768 screen", () => {
  let browser, ostel, view;
  before(async () => {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: WAIT_MS });
  });
  after(() => closePanelRun(view, browser, ostel));

  // Each level in a window of its own ostel.
  async function openLevel(level, contextOptions = {}) {
    ostel = await restartPanelOstel(ostel);
    view = await openPanelPage(browser, ostel, level, SCREEN, contextOptions);
    return view;
  }

  test("with a Windows user agent, the header names the system the core runs on", async () => {
    await openLevel("pro", { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36" });
    const { page } = view;
    const host = (await view.shell("platform_host")).value;
    const identity = (await view.shell("machine_identity")).value;
    const line = page.locator(".machine-line");
    await line.waitFor();
    const names = { windows: "Windows", linux: "Linux", macos: "macOS" };
    const version = ["", "—", "-", "Unknown"].includes(String(identity.osVersion ?? "").trim()) ? "" : String(identity.osVersion).trim();
    // The version names the system already ("Debian GNU/Linux 12"), or the core's name stands before it.
    const expected = version.toLowerCase().includes(names[host.os].toLowerCase()) ? version : `${names[host.os]} ${version}`.trim();
    await until("the system's name", async () => (await line.innerText()).includes(expected));
    if (host.os !== "windows") assert.doesNotMatch(await line.innerText(), /\bWindows\b/);
    await shoot(view, "header-pro-windows-agent-1366x768", "main .panel");
    await view.context.close();
    view = null;
  });

  test("at pro, the full scan and the client-facing panels", async () => {
    await openLevel("pro");
    const { page } = view;
    const open = openCalls(page);
    const fieldcare = page.locator(".panel.fieldcare");
    await fieldcare.getByRole("button", { name: "Start Full System Scan" }).click();
    await fieldcare.locator(".fc-result .fc-summary").waitFor({ timeout: 4 * WAIT_MS });
    await check(page, "fieldcare");
    await shoot(view, "fieldcare-pro-1366x768", ".panel.fieldcare");
    for (const id of PRO) {
      await openModule(view, id);
      if (id === "smartscan") {
        await until("the smart scan", async () => (await page.locator(".smart-scan .step-ok, .smart-scan .step-fail, .smart-scan .step-skip").count()) === 5, 4 * WAIT_MS);
      }
      await settled(open);
      await check(page, id);
      await shoot(view, `${id}-pro-1366x768`, "main .panel");
    }
    await page.getByRole("button", { name: "About VELK" }).click();
    await page.locator(".modal").waitFor();
    await settled(open);
    await check(page, "about");
    await shoot(view, "about-pro-1366x768", ".modal");
    await page.keyboard.press("Escape");
    await view.context.close();
    view = null;
  });

  test("at expert, the modules pro keeps locked", async () => {
    await openLevel("expert");
    const { page } = view;
    const open = openCalls(page);
    for (const id of EXPERT) {
      await openModule(view, id);
      await settled(open);
      await check(page, id, true);
      await shoot(view, `${id}-expert-1366x768`, "main .panel");
    }
    await view.context.close();
    view = null;
  });

  test("at easy, the home, the full check, the space and speed areas and the summary", async () => {
    await openLevel("easy");
    const { page } = view;
    const open = openCalls(page);
    await settled(open);
    await check(page, "home");
    await shoot(view, "home-easy-1366x768", ".easy-home");
    await page.getByRole("button", { name: "Check this computer" }).first().click();
    await page.locator(".panel.fieldcare .fc-result .fc-summary").waitFor({ timeout: 4 * WAIT_MS });
    await check(page, "fieldcare");
    await shoot(view, "fieldcare-easy-1366x768", ".panel.fieldcare");
    for (const [id, easy] of Object.entries(EASY)) {
      await openModule(view, id, easy);
      await settled(open);
      await check(page, id);
      await shoot(view, `${id}-easy-1366x768`, "main .panel");
    }
    await page.locator(".easy-tool > button", { hasText: "Home" }).click();
    await page.locator(".area-tile", { hasText: "Summary" }).click();
    await settled(open);
    await check(page, "reporter");
    await shoot(view, "reporter-easy-1366x768", "main .panel");
  });
});
