// The harmful-software panel in the real `ostel` against Debian's chromium:
// a quick scan over a fixture Downloads folder holding the EICAR test file,
// the automatic hand-over of rule-engine hits to remediation, setting aside,
// restore with its second confirmation and token, a cancelled location
// dialog, permanent delete, the schedule's acknowledgement, the timers
// ending with the panel, the quarantine sets of Live Monitor, and
// screenshots of every tab kept as test artefacts.
import assert from "node:assert/strict";
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, startOstel, until } from "./harness.mjs";
import { ARTEFACTS, dialogClosed, openPanelPage, chooseLevel, VIEWPORTS } from "./panels.mjs";

// The EICAR test file, put together at run time.
const EICAR = ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"].join("");

describe("harmful software scan panel", () => {
  let browser, ostel, context, page, downloads, view;
  let calls = [];

  const called = (name) => calls.filter((c) => c.name === name);
  const since = (mark, name) => calls.slice(mark).filter((c) => c.name === name);
  const panel = () => page.locator(".threat-hunter");
  const dialog = () => page.locator(".modal");

  async function openPage(level, viewport = { width: 1280, height: 800 }) {
    await context?.close();
    view = await openPanelPage(browser, ostel, level, viewport);
    ({ context, page, calls } = view);
  }

  async function openMalware(level) {
    if (level === "easy") {
      await page.locator(".area-tile", { hasText: "Protection" }).click();
      await page.getByRole("tab", { name: "Check for problems" }).click();
    } else {
      await page.locator('[data-module="malware"]').click();
    }
    await panel().waitFor();
    await panel().locator(".th-engine .card-title").filter({ hasText: /ready|Ready/ }).waitFor();
  }

  const tab = (name) => panel().getByRole("tab", { name, exact: true });
  const quarantineSets = () => panel().locator(".q-set");

  async function shoot(name) {
    mkdirSync(ARTEFACTS, { recursive: true });
    const file = join(ARTEFACTS, `${name}.png`);
    await page.screenshot({ path: file });
    assert.ok(statSync(file).size > 10_000, file);
    // And below the fold, scrolled to the panel's last card.
    const last = page.locator(".threat-hunter .card, .live-monitor .card").last();
    if ((await last.count()) > 0) {
      await last.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ARTEFACTS, `${name}-lower.png`) });
      await page.locator(".threat-hunter, .live-monitor").first().scrollIntoViewIfNeeded();
      await page.evaluate(() => document.querySelector(".threat-hunter, .live-monitor")?.scrollIntoView({ block: "start" }));
    }
  }

  async function quickScan() {
    const mark = calls.length;
    await panel().getByRole("button", { name: "Check Downloads and Temp" }).click();
    await until("the scan to finish", async () => since(mark, "threat_quick_scan").length > 0 &&
      (await panel().getByRole("button", { name: "Check Downloads and Temp" }).isEnabled()));
    return mark;
  }

  const closed = () => dialogClosed(view);

  async function confirm(label) {
    await dialog().getByRole("button", { name: label, exact: true }).click();
    await closed();
  }

  before(async () => {
    browser = await launchBrowser();
    ostel = startOstel([], {
      TEMP: "{root}/tmp",
      TMP: "{root}/tmp",
      TMPDIR: "{root}/tmp",
      VELK_RESIDENT_PREFS: "{root}/prefs/resident-prefs.json",
    });
    // The disclosure was accepted earlier and nothing starts at sign-in, so no
    // real-time watcher runs over the machine's shared folders during the test.
    mkdirSync(join(ostel.root, "prefs"), { recursive: true });
    writeFileSync(join(ostel.root, "prefs", "resident-prefs.json"),
      JSON.stringify({ disclosureAccepted: true, startAtLogin: false, backgroundAutoQuarantine: false }));
    downloads = join(ostel.root, "home", "Downloads");
    mkdirSync(downloads, { recursive: true });
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    if (ostel) {
      ostel.stop();
      await ostel.exited;
    }
  });

  test("a quick scan lists a rule match and hands it to remediation without a click", async () => {
    const sample = join(downloads, "setup-helper.sh");
    writeFileSync(sample, EICAR);
    await openPage("expert");
    await openMalware("expert");
    const mark = await quickScan();
    const remediated = since(mark, "av_remediate_detections");
    assert.equal(remediated.length, 1, JSON.stringify(calls.slice(mark).map((c) => c.name)));
    assert.ok(remediated[0].body.paths.includes(sample), JSON.stringify(remediated[0].body));
    await panel().locator(`.th-row[data-path="${sample}"]`).first().waitFor();
    assert.equal(await panel().locator(".th-row .th-name").first().textContent(), "setup-helper.sh");
  });

  test("set aside moves a finding into a quarantine set shown in the quarantine tab", async () => {
    // Remediation answered as moving nothing, so the file stays for the panel to set aside.
    await page.route("**/__velk/invoke/av_remediate_detections", (route) =>
      route.fulfill({ status: 200, headers: { "X-Velk-Outcome": "resolved", "Content-Type": "application/json" }, body: "[]" }));
    const first = join(downloads, "update-check.sh");
    const second = join(downloads, "cleanup-tool.sh");
    writeFileSync(first, EICAR);
    writeFileSync(second, EICAR);
    await quickScan();
    for (const path of [first, second]) await panel().locator(`.th-row[data-path="${path}"] input[type="checkbox"]`).first().check();
    const mark = calls.length;
    await panel().getByRole("button", { name: "Set aside (2)" }).click();
    await dialog().getByRole("heading", { name: "Set aside 2 items" }).waitFor();
    await confirm("Set Aside");
    await until("the quarantine tab", async () => (await tab("Set Aside").getAttribute("aria-selected")) === "true");
    assert.deepEqual(since(mark, "threat_quarantine")[0].body.paths.sort(), [first, second].sort());
    assert.equal(since(mark, "resident_pending_clear").length, 1);
    await until("the set to show", async () => (await panel().locator(".q-item").count()) >= 2).catch(async (e) => {
      throw new Error(`${e.message}; status: ${await panel().locator(".status-line").textContent()}`);
    });
    assert.ok((await quarantineSets().count()) >= 1);
    await page.unroute("**/__velk/invoke/av_remediate_detections");
  });

  test("restoring an item still detected asks again and carries a restore token the second time", async () => {
    const item = panel().locator(".q-item", { hasText: "update-check.sh" }).first();
    const name = await item.getAttribute("data-name");
    const id = await item.locator("xpath=ancestor::div[contains(@class,'q-set')]").getAttribute("data-quarantine-id");
    const mark = calls.length;
    await item.getByRole("button", { name: "Put back" }).click();
    // The first dialog gives way to the second question at once.
    await dialog().getByRole("button", { name: "Put back", exact: true }).click();
    await dialog().getByRole("heading", { name: "This item may still be harmful" }).waitFor();
    const firstCalls = since(mark, "threat_restore");
    assert.equal(firstCalls.length, 1);
    assert.equal(firstCalls[0].body.restoreConfirmation, null);
    assert.equal(firstCalls[0].body.quarantinedName, name);
    await confirm("Put it back anyway");
    const subjects = since(mark, "issue_purge_confirmation").map((c) => c.body.subject);
    assert.deepEqual(subjects, [`restore:${id}:${name}`]);
    const restores = since(mark, "threat_restore");
    assert.equal(restores.length, 2);
    assert.equal(typeof restores[1].body.restoreConfirmation, "string");
    assert.ok(restores[1].body.restoreConfirmation.length > 0);
  });

  test("an item with no original path asks where it goes; cancelling calls neither command", async () => {
    await page.route("**/__velk/invoke/threat_list_quarantine", async (route) => {
      const response = await route.fetch();
      const rows = (await response.json()).map((r) => ({ ...r, originalPath: "" }));
      await route.fulfill({ response, body: JSON.stringify(rows) });
    });
    await panel().getByRole("button", { name: "Refresh" }).click();
    const item = panel().locator(".q-item", { hasText: "Original location unknown" }).first();
    await item.waitFor();
    const mark = calls.length;
    await item.getByRole("button", { name: "Put back" }).click();
    // Headless: the shell has no desktop chooser, so the page asks in a labelled field.
    await dialog().getByRole("heading", { name: "Choose where to put this item back" }).waitFor();
    // The field starts in the user's Downloads folder, with the item's name.
    assert.equal(await dialog().getByLabel("Full path for the file").inputValue(), join(downloads, "cleanup-tool.sh"));
    await dialog().getByRole("button", { name: "Cancel" }).click();
    await panel().locator(".status-line", { hasText: "Nothing was restored. No location was chosen." }).waitFor();
    assert.equal(since(mark, "quarantine_set_restore_location").length, 0);
    assert.equal(since(mark, "threat_restore").length, 0);
    await page.unroute("**/__velk/invoke/threat_list_quarantine");
    await panel().getByRole("button", { name: "Refresh" }).click();
  });

  test("permanent delete of one item uses a purge-entry token, and each step is in the session log", async () => {
    const item = panel().locator(".q-item", { hasText: "cleanup-tool.sh" }).first();
    await item.waitFor();
    const name = await item.getAttribute("data-name");
    const id = await item.locator("xpath=ancestor::div[contains(@class,'q-set')]").getAttribute("data-quarantine-id");
    const mark = calls.length;
    await item.getByRole("button", { name: "Delete permanently" }).click();
    await dialog().getByText("Irreversible — not moved to VELK quarantine. Cannot be undone here.").waitFor();
    await confirm("Delete permanently");
    assert.deepEqual(since(mark, "issue_purge_confirmation").map((c) => c.body.subject), [`purge-entry:${id}:${name}`]);
    const purge = since(mark, "quarantine_purge_entry")[0].body;
    assert.equal(purge.batchId, id);
    assert.equal(purge.quarantinedName, name);
    assert.equal(purge.consent, true);
    const gone = panel().locator(`.q-set[data-quarantine-id="${id}"] .q-item[data-name="${name}"]`);
    await until("the item to go", async () => (await gone.count()) === 0).catch(async (e) => {
      throw new Error(`${e.message}; status: ${await panel().locator(".status-line").textContent()}`);
    });

    const entries = calls.filter((c) => c.name === "session_log_append").map((c) => c.body);
    const mine = entries.filter((e) => e.module === "Harmful software scan");
    const commands = mine.map((e) => e.command);
    for (const c of ["threat_engine_status", "threat_quick_scan", "threat_quarantine dry-run", "quarantine_purge_entry"]) {
      assert.ok(commands.includes(c), `${c} missing from ${JSON.stringify(commands)}`);
    }
    // Set aside, the two restore calls and the delete, each with the command's own result.
    const changes = mine.slice(commands.indexOf("threat_quarantine dry-run") + 1).filter((e) => e.kind !== "read" && e.kind !== "finding");
    assert.ok(changes.length >= 4, JSON.stringify(changes));
    assert.equal(changes.at(-1).kind, "irreversible");
    assert.equal(changes.at(-1).command, "quarantine_purge_entry");
  });

  test("a schedule with both starts off sends no acknowledgement; turning one on asks and sends it", async () => {
    await tab("Check").click();
    const nightly = panel().getByLabel("Every night at");
    const idle = panel().getByLabel("When the computer is not in use");
    await nightly.uncheck();
    await idle.uncheck();
    let mark = calls.length;
    await panel().getByRole("button", { name: "Save schedule" }).click();
    await until("the save", async () => since(mark, "scan_mode_schedule_set").length === 1);
    assert.deepEqual(since(mark, "scan_mode_schedule_set")[0].body, { nightlyEnabled: false, hour: 2, minute: 0, whenIdle: false, confirmed: false, acknowledgement: "" });

    await nightly.check();
    mark = calls.length;
    await panel().getByRole("button", { name: "Save schedule" }).click();
    await dialog().getByRole("heading", { name: "Schedule extensive scans" }).waitFor();
    assert.equal(since(mark, "scan_mode_schedule_set").length, 0);
    await confirm("Save schedule");
    const sent = since(mark, "scan_mode_schedule_set")[0].body;
    assert.equal(sent.confirmed, true);
    assert.equal(sent.acknowledgement, "TNRJSTZEW_MBUEVCVO_RKFDQFB");
    await panel().getByRole("button", { name: "Turn off scheduled scans" }).click();
  });

  test("screenshots of every tab at expert level", async () => {
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      for (const [name, label] of [["check", "Check"], ["history", "Protection History"], ["quarantine", "Set Aside"], ["evidence", "Review details"]]) {
        await tab(label).click();
        if (name === "history") await panel().getByRole("button", { name: "Read again" }).and(page.locator(":enabled")).waitFor();
        if (name === "evidence") {
          await panel().getByRole("button", { name: "Correlate evidence" }).click();
          await panel().getByRole("button", { name: "Correlate evidence" }).and(page.locator(":enabled")).waitFor();
        }
        await shoot(`threat-hunter-expert-${name}-${viewport.width}x${viewport.height}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("leaving the panel stops its timers", async () => {
    await tab("Check").click();
    const before = await page.evaluate(() => window.__liveIntervals().length);
    await until("the 3-second read", async () => called("resident_pending_findings").length >= 2);
    await page.locator('[data-module="fieldcare"]').click();
    await page.locator(".threat-hunter").waitFor({ state: "detached" });
    const left = await page.evaluate(() => window.__liveIntervals().length);
    assert.ok(before >= 1, `intervals while shown: ${before}`);
    assert.ok(left <= before - 1, `intervals after leaving: ${left}, while shown: ${before}`);
  });

  test("Live Monitor lists the quarantine sets, deletes one with a purge-batch token and exports their metadata", async () => {
    // A set another module left: one cleanup item in the vault.
    const setDir = join(ostel.root, "local", "OSTEL", "Quarantine", "opt-20260101T000000-1-0");
    mkdirSync(setDir, { recursive: true });
    writeFileSync(join(setDir, "000_old-installer.tmp"), "x".repeat(2048));
    writeFileSync(join(setDir, "manifest.json"), JSON.stringify({
      id: "opt-20260101T000000-1-0", module: "Storage & Cleanup", createdAt: "2026-01-01T00:00:00+00:00",
      entries: [{ originalPath: join(downloads, "old-installer.tmp"), quarantinedName: "000_old-installer.tmp", sizeBytes: 2048,
        reason: "Large temporary file", module: "Storage & Cleanup", movedAt: "2026-01-01T00:00:00+00:00", originalMode: null, originalSddl: null }],
      totalBytes: 2048,
    }, null, 2));
    await page.locator('[data-module="monitor"]').click();
    const lm = page.locator(".live-monitor");
    await lm.waitFor();
    const set = lm.locator(".q-set").first();
    await set.waitFor();
    await shoot("live-monitor-expert-1280x800");
    const id = await set.getAttribute("data-batch-id");
    const download = page.waitForEvent("download");
    await lm.getByRole("button", { name: "Export metadata" }).click();
    assert.equal((await download).suggestedFilename(), "velk-quarantine-metadata.json");
    await lm.getByText("Quarantine metadata exported. File contents were not included.").waitFor();

    const mark = calls.length;
    await set.getByRole("button", { name: "Delete permanently" }).click();
    await confirm("Delete permanently");
    assert.deepEqual(since(mark, "issue_purge_confirmation").map((c) => c.body.subject), [`purge-batch:${id}`]);
    assert.deepEqual(Object.keys(since(mark, "quarantine_purge")[0].body).sort(), ["batchId", "confirmationToken", "consent"]);
  });

  test("screenshots of every tab at easy level", async () => {
    // One page life per ostel window: the level changes in place.
    await chooseLevel(view, "easy");
    await openMalware("easy");
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      for (const [name, label] of [["check", "Check"], ["history", "Protection History"], ["quarantine", "Set Aside"], ["evidence", "Review details"]]) {
        await tab(label).click();
        if (name === "history") await panel().getByRole("button", { name: "Read again" }).and(page.locator(":enabled")).waitFor();
        await shoot(`threat-hunter-easy-${name}-${viewport.width}x${viewport.height}`);
      }
    }
  });
});
