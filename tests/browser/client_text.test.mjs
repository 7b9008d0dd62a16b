// What a client sees on the easy and pro pages: every module opened in the
// real ostel against this machine, and the text each one shows once its reads
// have answered scanned for developer remarks, design references, source
// paths, internal ids and raw operating-system errors, and for a plain
// sentence said twice in a row. The expert level may
// fold such text under "Technical note"; folded text is not shown and not
// scanned.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { developerMarkers } from "../../ui/src/lib/developerMarkers.js";
import { launchBrowser } from "./harness.mjs";
import { closePanelRun, openCalls, openPanelPage, restartPanelOstel, settled } from "./panels.mjs";

/** The shown text of the page's main area, without what is folded or hidden. */
const shownText = (page) => page.evaluate(() => (document.querySelector("main") ?? document.body).innerText);

// What a page shows when it cannot reach the commands (it would hide every other text).
const NO_SHELL = "this page was not opened by the VELK window shell";

/** The sentences that stand twice in a row in `text` (a page says a thing once). */
function repeatedPlain(text) {
  const parts = text.split(/\n+|\t+|(?<=[.!?])\s+/).map((x) => x.trim()).filter(Boolean);
  return parts.filter((x, i) => i > 0 && x === parts[i - 1] && /^[A-Z].{18,}[.!?]$/.test(x));
}

describe("client-facing text of every page", () => {
  let browser, ostel, view;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => closePanelRun(view, browser, ostel));

  // Each level in a window of its own ostel.
  async function openLevel(level) {
    ostel = await restartPanelOstel(ostel);
    view = await openPanelPage(browser, ostel, level);
  }

  test("no pro module shows developer text or a raw error", async () => {
    await openLevel("pro");
    const { page } = view;
    const open = openCalls(page);
    // The modules pro opens (the expert ones show their lock card instead).
    assert.equal(await page.locator(".nav-item[data-module]").count(), 43);
    const ids = await page.locator(".nav-item[data-module]:not(.locked)").evaluateAll((els) => els.map((e) => e.getAttribute("data-module")));
    assert.ok(ids.length > 20, ids.join(" "));
    const found = [];
    for (const id of ids) {
      await page.locator(`.nav-item[data-module="${id}"]`).click();
      await settled(open);
      const text = await shownText(page);
      const markers = developerMarkers(text);
      if (markers.length > 0) found.push(`${id}: ${markers.join(", ")}\n${text.split("\n").filter((l) => developerMarkers(l).length > 0).join("\n")}`);
      for (const twice of repeatedPlain(text)) found.push(`${id}: twice in a row: ${twice}`);
      if (text.includes(NO_SHELL)) found.push(`${id}: ${NO_SHELL}`);
    }
    assert.deepEqual(found, []);
    await view.context.close();
    view = null;
  });

  test("no easy area or tab shows developer text or a raw error", async () => {
    await openLevel("easy");
    const { page } = view;
    const open = openCalls(page);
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
        await settled(open);
        const text = await shownText(page);
        const markers = developerMarkers(text);
        if (markers.length > 0) found.push(`${area} #${t}: ${markers.join(", ")}\n${text.split("\n").filter((l) => developerMarkers(l).length > 0).join("\n")}`);
        for (const twice of repeatedPlain(text)) found.push(`${area} #${t}: twice in a row: ${twice}`);
        if (text.includes(NO_SHELL)) found.push(`${area} #${t}: ${NO_SHELL}`);
      }
    }
    assert.deepEqual(found, []);
  });
});
