// What a client sees on the easy and pro pages: every module opened in the
// real ostel against this machine, and the text each one shows once its reads
// have answered scanned for developer remarks, design references, source
// paths, internal ids and raw operating-system errors. The expert level may
// fold such text under "Technical note"; folded text is not shown and not
// scanned.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { developerMarkers } from "../../ui/src/lib/developerMarkers.js";
import { launchBrowser, sleep } from "./harness.mjs";
import { closePanelRun, openPanelPage, startPanelOstel } from "./panels.mjs";

// A module's reads have answered when no command call has been open for a
// while; a read still running after the limit is scanned as it stands.
const QUIET_MS = 700;
const SETTLE_LIMIT_MS = 45_000;

async function settled(page, open) {
  const end = Date.now() + SETTLE_LIMIT_MS;
  let quietSince = Date.now();
  while (Date.now() < end) {
    if (open.size > 0) quietSince = Date.now();
    else if (Date.now() - quietSince >= QUIET_MS) return;
    await sleep(100);
  }
}

/** The shown text of the page's main area, without what is folded or hidden. */
const shownText = (page) => page.evaluate(() => (document.querySelector("main") ?? document.body).innerText);

function tracked(page) {
  const open = new Set();
  page.on("request", (r) => { if (r.url().includes("/__velk/invoke/")) open.add(r); });
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  return open;
}

describe("client-facing text of every page", () => {
  let browser, ostel, view;
  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel();
  });
  after(() => closePanelRun(view, browser, ostel));

  test("no pro module shows developer text or a raw error", async () => {
    view = await openPanelPage(browser, ostel, "pro");
    const { page } = view;
    const open = tracked(page);
    // The modules pro opens (the expert ones show their lock card instead).
    assert.equal(await page.locator(".nav-item[data-module]").count(), 43);
    const ids = await page.locator(".nav-item[data-module]:not(.locked)").evaluateAll((els) => els.map((e) => e.getAttribute("data-module")));
    assert.ok(ids.length > 20, ids.join(" "));
    const found = [];
    for (const id of ids) {
      await page.locator(`.nav-item[data-module="${id}"]`).click();
      await settled(page, open);
      const text = await shownText(page);
      const markers = developerMarkers(text);
      if (markers.length > 0) found.push(`${id}: ${markers.join(", ")}\n${text.split("\n").filter((l) => developerMarkers(l).length > 0).join("\n")}`);
    }
    assert.deepEqual(found, []);
    await view.context.close();
    view = null;
  });

  test("no easy area or tab shows developer text or a raw error", async () => {
    view = await openPanelPage(browser, ostel, "easy");
    const { page } = view;
    const open = tracked(page);
    const areas = await page.locator(".area-tile").count();
    assert.ok(areas > 0);
    const found = [];
    for (let i = 0; i < areas; i += 1) {
      const home = page.locator(".easy-tool > button", { hasText: "Home" });
      if ((await home.count()) > 0) await home.click();
      const tile = page.locator(".area-tile").nth(i);
      const area = (await tile.innerText()).split("\n")[0];
      await tile.click();
      const tabs = page.getByRole("tab");
      const count = Math.max(1, await tabs.count());
      for (let t = 0; t < count; t += 1) {
        if ((await tabs.count()) > 0) await tabs.nth(t).click();
        await settled(page, open);
        const text = await shownText(page);
        const markers = developerMarkers(text);
        if (markers.length > 0) found.push(`${area} #${t}: ${markers.join(", ")}\n${text.split("\n").filter((l) => developerMarkers(l).length > 0).join("\n")}`);
      }
    }
    assert.deepEqual(found, []);
  });
});
