// Session Handover and Health Trends in the real `ostel` against Debian's
// chromium. A handover file is exported for real into the test's Downloads
// folder, imported back (its seal checked by the core) and counted in the
// fleet summary; a tampered file and one that is no bundle are refused with
// the import's own words; cancelled choosers end with their messages. Health
// Trends reads the real store, captures the current metrics through the
// guarded action, and with a machine that reports no installed memory (the
// snapshot answered through the test's route) sends null memory readings,
// which the picture shows as a gap. Screenshots of both panels at pro and at
// expert, at two sizes.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { hostname } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, until } from "./harness.mjs";
import { answerPathAsk, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, closePanelRun, chooseLevel, shootSizes } from "./panels.mjs";

const PLATFORM_NOTE = "Offline fleet summary — zero remote access. Aggregates only imports that passed the edit check.";
const SEL = { sessionhandover: ".session-handover", healthtrends: ".health-trends-panel" };
const READS = { sessionhandover: "session_handover_fleet_summary", healthtrends: "health_trends_status" };
const FILTERS = [{ name: "VELK Handover", extensions: ["json"] }];
const CAPTURE_KEYS = ["diskUsedPct", "freeDiskGb", "memTotalGb", "memUsedGb", "note", "ostelIndexScore", "postureScore", "ssdWearPct", "swapUsedGb"];

describe("session handover and health trends panels", () => {
  let browser, ostel, view, downloads;
  const panel = (id) => view.page.locator(SEL[id]);
  const status = (id) => panel(id).locator(".status-line");
  const settled = (id) => until(`${id} to finish reading`, async () => (await panel(id).getAttribute("aria-busy")) !== "true");

  const level = (name) => chooseLevel(view, name);
  /** Opens `id` as a fresh panel and waits for its read and its "read" entry. */
  async function open(id) {
    await openModule(view, "fieldcare");
    const mark = view.mark();
    await openModule(view, id);
    await panel(id).waitFor();
    const entry = await readEntry(view, mark, READS[id]);
    await settled(id);
    return { mark, entry };
  }
  const shootBoth = (id, levelName) => shootSizes(view, `${id}-${levelName}`, SEL[id]);
  /** Confirms the export; the chooser that follows is answered by the caller. */
  async function confirmExport() {
    const guard = view.dialog().filter({ has: view.page.getByRole("heading", { name: "Export a handover file" }) });
    await guard.getByRole("button", { name: "Export", exact: true }).click();
    await until("the save chooser", async () => (await guard.count()) === 0 && (await view.page.locator("form.path-ask").count()) === 1);
  }
  const bundles = () => readdirSync(downloads).filter((f) => f.endsWith(".json"));

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel({ OSTEL_TRENDS_ROOT: "{root}/trends", OSTEL_HANDOVER_ROOT: "{root}/handover", OSTEL_LEDGER_ROOT: "{root}/ledger" });
    downloads = ostel.downloadsDir;
    view = await openPanelPage(browser, ostel, "pro");
    // The window runs the due maintenance checks once it opens, and they may
    // record a trend sample: the trend tests start once that run answered.
    await until("the launch maintenance run", () => view.page.evaluate(() =>
      performance.getEntriesByType("resource").some((e) => e.name.endsWith("/__velk/invoke/maintenance_run_due") && e.responseEnd > 0)));
  });
  after(() => closePanelRun(view, browser, ostel));

  test("Health Trends at pro: the store's samples and forecast, and a capture of the current metrics", async () => {
    const { entry } = await open("healthtrends");
    const p = panel("healthtrends");
    assert.match(entry.summary, /^Health Trends — \d+ samples?/);
    assert.equal(entry.module, "Health Trends");
    const before = Number(/— (\d+) sample/.exec(entry.summary)[1]);
    await p.locator(".health-trends").waitFor();
    // The store path is an expert's detail.
    assert.equal(await p.getByText("Samples are kept in").count(), 0);

    const mark = view.mark();
    await p.getByRole("button", { name: "Capture now" }).click();
    await view.dialog().getByRole("heading", { name: "Capture a health sample" }).waitFor();
    assert.equal(view.since(mark, "session_metrics_snapshot").length, 0, "nothing is read before the confirmation");
    const redraw = view.page.waitForResponse((r) => r.url().endsWith("/__velk/invoke/health_trends_status"));
    await confirmDialog(view, "Capture");
    const read = await (await redraw).json();
    await settled("healthtrends");
    const names = view.calls.slice(mark).map((c) => c.name).filter((n) => n !== "session_log_append");
    assert.deepEqual(names.slice(0, 3), ["session_metrics_snapshot", "health_trends_capture", "health_trends_status"]);
    const sent = view.since(mark, "health_trends_capture")[0].body;
    assert.deepEqual(Object.keys(sent).sort(), CAPTURE_KEYS);
    assert.equal(sent.note, "manual Health Trends capture");
    assert.equal(typeof sent.freeDiskGb, "number");
    assert.equal(sent.postureScore, null);
    const logged = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(logged.module, "Health Trends");
    assert.equal(logged.command, "health_trends_capture");
    assert.match(logged.summary, /^Health sample recorded — [\d.]+ GB free, disk \d+% used/);
    assert.match(await status("healthtrends").innerText(), /^Health sample recorded/);
    // Drawn: the store's samples after the capture in each of the seven
    // series, and free disk ends with a reading. The window's own scheduled
    // checks may add a sample of theirs at any time, so the capture is seen
    // as at least one more sample than before, and as its note in the store.
    assert.equal(await p.locator("figure.trend-chart").count(), 7);
    assert.ok(read.sampleCount >= before + 1, `${read.sampleCount} samples after ${before}`);
    // The count drawn is that of the newest read, which a scheduled sample
    // may have made after this one: between this read's and the store's.
    const shown = /^(\d+) samples?$/.exec(await p.locator(".trend-count").innerText());
    assert.ok(shown, "the count is drawn");
    const stored = readFileSync(join(ostel.root, "trends", "samples.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const drawnCount = Number(shown[1]);
    assert.equal(shown[0], `${drawnCount} sample${drawnCount === 1 ? "" : "s"}`);
    assert.ok(drawnCount >= read.sampleCount && drawnCount <= stored.length, `${shown[0]} drawn, ${read.sampleCount} read, ${stored.length} stored`);
    assert.equal(stored.filter((s) => s.note === "manual Health Trends capture").length, 1);
    const free = p.locator('figure[data-metric="storage.free_disk_gb"]');
    assert.ok((await free.locator("circle.trend-point").count()) >= 1);
    const drawn = Number(/: ([\d.]+) GB$/.exec(await free.locator("circle.trend-point").last().locator("title").textContent())[1]);
    assert.ok(Math.abs(drawn - sent.freeDiskGb) <= 0.5, `${drawn} drawn for ${sent.freeDiskGb}`);
  });

  test("Health Trends: a machine reporting no installed memory sends null memory, drawn as a gap", async () => {
    await script(view, "session_metrics_snapshot", { capturedAt: "2025-01-01T00:00:00+00:00", freeDiskGb: 61.5, diskTotalGb: 120, diskUsedPct: 49, memUsedGb: 3.2, memTotalGb: 0, cpuPercent: 4, processCount: 90, swapUsedGb: 0.25 });
    try {
      const p = panel("healthtrends");
      const mark = view.mark();
      await p.getByRole("button", { name: "Capture now" }).click();
      await confirmDialog(view, "Capture");
      await until("the redraw", () => view.since(mark, "health_trends_status").length > 0);
      await settled("healthtrends");
      assert.deepEqual(view.since(mark, "health_trends_capture")[0].body, {
        freeDiskGb: 61.5, diskUsedPct: 49, memUsedGb: null, memTotalGb: null, swapUsedGb: 0.25,
        postureScore: null, ostelIndexScore: null, ssdWearPct: null, note: "manual Health Trends capture",
      });
      assert.match(view.entries(mark).find((e) => e.kind === "action").summary, /^Health sample recorded — 61\.50 GB free, disk 49% used, memory not measured\./);
      // The newest memory reading is a gap on the axis, not a point at zero.
      const memory = p.locator('figure[data-metric="memory.used_gb"]');
      const n = Number(/^(\d+)/.exec(await p.locator(".trend-count").innerText())[1]);
      assert.equal(await memory.locator(`.trend-gap[data-index="${n - 1}"]`).count(), 1);
      const free = p.locator('figure[data-metric="storage.free_disk_gb"]');
      assert.match(await free.locator("circle.trend-point").last().locator("title").textContent(), /61\.5 GB$/);
    } finally {
      await unscript(view, "session_metrics_snapshot");
    }
    await shootBoth("healthtrends", "pro");
  });

  test("Health Trends at expert: the same picture with where the samples are kept", async () => {
    await level("expert");
    try {
      await open("healthtrends");
      const p = panel("healthtrends");
      await p.getByText("Samples are kept in").waitFor();
      assert.match(await p.locator(".mono").first().innerText(), /trends$/);
      await shootBoth("healthtrends", "expert");
    } finally {
      await level("pro");
    }
  });

  test("Session Handover at pro: the fleet summary with its platform note, and cancelled choosers", async () => {
    const { entry, mark } = await open("sessionhandover");
    assert.equal(entry.module, "Session Handover");
    assert.equal(entry.summary, "No imported handover bundles yet — export on each machine, carry the files, import here.");
    assert.equal(entry.result, PLATFORM_NOTE);
    const p = panel("sessionhandover");
    await p.getByText(PLATFORM_NOTE).waitFor();
    assert.equal(view.since(mark, "session_handover_fleet_summary").length, 1);

    // Export confirmed, then no path chosen: nothing saved, the summary read again.
    let at = view.mark();
    await p.getByRole("button", { name: "Export handover file" }).click();
    await confirmExport();
    await answerPathAsk(view.page, null);
    await until("the cancelled export", async () => (await status("sessionhandover").innerText()) === "Export cancelled — no path chosen.");
    assert.equal(bundles().length, 0);
    await until("the summary read again", () => view.since(at, "session_handover_fleet_summary").length === 1);

    // A path the shell will not write: its refusal shown, nothing written and no save logged.
    at = view.mark();
    const elsewhere = join(ostel.root, "elsewhere.json");
    await p.getByRole("button", { name: "Export handover file" }).click();
    await confirmExport();
    await answerPathAsk(view.page, elsewhere);
    await until("the refused save", async () => /^The handover file could not be saved\. \S.*[.!?] Choose a folder you can write to, such as Downloads\.$/.test(await status("sessionhandover").innerText()));
    assert.ok(!existsSync(elsewhere));
    assert.ok(!view.entries(at).some((e) => e.summary.startsWith("Handover file saved")));

    // Import with no file chosen: no import call.
    at = view.mark();
    await p.getByRole("button", { name: "Import handover file" }).click();
    await answerPathAsk(view.page, null);
    await until("the cancelled import", async () => (await status("sessionhandover").innerText()) === "Import cancelled.");
    assert.equal(view.since(at, "session_handover_import").length, 0);
    assert.equal(view.since(at, "plugin:fs|read_text_file").length, 0);
  });

  test("Session Handover: a file exported into Downloads, imported back with a valid seal and this host, and counted", async () => {
    // A finding of this visit: a recommendation pinned in Smart Scan (its scan answered by the test).
    const rec = "Empty the recycle bin before the client leaves.";
    await script(view, "smart_scan_run", { reclaimableBytes: 0, largeOldCount: 0, duplicateGroups: 0, postureScore: 70, postureVerdict: "fair",
      privacyFootprintBytes: 0, recommendations: [rec], summary: "Smart Scan done" });
    try {
      await openModule(view, "smartscan");
      await view.page.locator(".smart-scan").getByRole("button", { name: "Pin to report" }).click();
    } finally {
      await unscript(view, "smart_scan_run");
    }
    await open("sessionhandover");
    const p = panel("sessionhandover");
    await p.locator("dd", { hasText: "1 finding" }).waitFor();
    // Export: the session log's latest entries and the visit's findings, with the fixed note.
    let at = view.mark();
    await p.getByRole("button", { name: "Export handover file" }).click();
    await confirmExport();
    const exported = view.since(at, "session_handover_export")[0].body;
    assert.equal(exported.note, "Technician-carried offline handover.");
    assert.deepEqual(JSON.parse(exported.findingsJson), [{ module: "Smart Scan", severity: "info", title: "Optimisation recommendation", detail: rec }]);
    const excerpt = JSON.parse(exported.logExcerptJson);
    assert.ok(excerpt.length > 0 && excerpt.length <= 40, String(excerpt.length));
    assert.deepEqual(Object.keys(excerpt[0]), ["module", "kind", "summary", "at"]);
    assert.ok(excerpt.some((e) => e.module === "Session Handover" && e.kind === "read"));
    assert.equal(view.since(at, "session_log_read").length, 1);
    // The chooser offers the core's proposed name in Downloads; the file is saved there.
    const proposed = await answerPathAsk(view.page, join(downloads, "handover.json"));
    const today = new Date().toISOString().slice(0, 10).replaceAll("-", "");
    assert.equal(proposed, join(downloads, `VELK-Handover-client-${today}.json`));
    const file = join(downloads, "handover.json");
    const asked = view.since(at, "plugin:dialog|save")[0].body.options;
    assert.equal(asked.defaultPath, `VELK-Handover-client-${today}.json`);
    assert.deepEqual(asked.filters, FILTERS);
    await until("the saved file", async () => (await status("sessionhandover").innerText()) === `Saved ${file}`);
    const bundle = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(bundle.note, "Technician-carried offline handover.");
    assert.equal(bundle.machine.hostName, hostname());
    assert.deepEqual(bundle.findings.map((f) => f.detail), [rec]);
    const saved = view.entries(at).filter((e) => e.kind === "action").map((e) => e.summary);
    assert.ok(saved.some((s) => /^Handover file ready — \d+ ledger entries, 1 findings\.$/.test(s)), saved.join(" | "));
    assert.ok(saved.includes(`Handover file saved to ${file}`), saved.join(" | "));
    await until("the summary read again", () => view.since(at, "session_handover_fleet_summary").length === 1);

    // Import the same file back: confirmed, sealed, from this machine, and counted.
    at = view.mark();
    await p.getByRole("button", { name: "Import handover file" }).click();
    await answerPathAsk(view.page, file);
    assert.equal(view.since(at, "session_handover_import").length, 0, "nothing is imported before the confirmation");
    await confirmDialog(view, "Import");
    assert.equal(view.since(at, "session_handover_import")[0].body.bundleJson, readFileSync(file, "utf8"));
    assert.deepEqual(view.since(at, "plugin:dialog|open")[0].body.options.filters, FILTERS);
    assert.equal(view.since(at, "plugin:fs|read_text_file")[0].body.path, file);
    const last = p.locator(".ho-import");
    await last.getByText("Valid — the file is as it was exported").waitFor();
    assert.match(await last.innerText(), new RegExp(`Source host\\s+${hostname()}`));
    assert.match(await status("sessionhandover").innerText(), new RegExp(`^Imported handover file from ${hostname()} — \\d+ ledger entries\\.$`));
    const logged = view.entries(at).find((e) => e.kind === "action");
    assert.equal(logged.command, "session_handover_import");
    assert.equal(logged.result, `Seal: valid · Source host: ${hostname()}`);
    await until("the summary read again", () => view.since(at, "session_handover_fleet_summary").length === 1);
    await p.locator(".tile", { hasText: "Machines imported" }).getByText("1", { exact: true }).waitFor();
    await p.locator(".ho-machines .care-name", { hasText: hostname() }).waitFor();
    assert.match(await p.locator(".ho-summary").innerText(), /^1 machines imported · \d+ ledger entries aggregated/);
    await shootBoth("sessionhandover", "pro");
  });

  test("Session Handover: a refused import shows the import's own words as they stand", async () => {
    const p = panel("sessionhandover");
    const good = readFileSync(join(downloads, bundles()[0]), "utf8");
    const tampered = join(downloads, "tampered.json");
    writeFileSync(tampered, good.replace(/"clientName": "[^"]*"/, '"clientName": "Someone Else"'));
    const broken = join(downloads, "broken.json");
    writeFileSync(broken, "{ not a bundle");
    for (const [path, expected] of [
      [tampered, "This file failed VELK's edit check, so it was not imported: handover integrity seal verification failed"],
      [broken, /^Parse failed: .+ at line 1 column \d+$/],
    ]) {
      const at = view.mark();
      await p.getByRole("button", { name: "Import handover file" }).click();
      await answerPathAsk(view.page, path);
      await confirmDialog(view, "Import");
      await until("the refusal", async () => (await status("sessionhandover").isVisible()));
      const shown = await status("sessionhandover").innerText();
      if (typeof expected === "string") assert.equal(shown, expected);
      else assert.match(shown, expected);
      assert.equal(shown, view.entries(at).find((e) => e.kind === "action").summary);
      await p.locator(".ho-import").getByText("Not valid — the file was not imported").waitFor();
      await until("the summary read again", () => view.since(at, "session_handover_fleet_summary").length === 1);
    }
    // A file the shell will not read (outside the folders it serves): its refusal, and no import.
    const outside = join(ostel.root, "outside.json");
    writeFileSync(outside, good);
    const at = view.mark();
    await p.getByRole("button", { name: "Import handover file" }).click();
    await answerPathAsk(view.page, outside);
    await until("the read refusal", async () => /^The handover file could not be read\. ./.test(await status("sessionhandover").innerText()));
    assert.equal(view.since(at, "session_handover_import").length, 0);
    assert.equal(await view.dialog().count(), 0);
    // Still the one real import.
    await p.locator(".tile", { hasText: "Machines imported" }).getByText("1", { exact: true }).waitFor();
    await shoot(view, "sessionhandover-pro-refused-1280x800", SEL.sessionhandover);
  });

  test("Session Handover at expert: the summary read with its note, and the bundle ids shown", async () => {
    await level("expert");
    try {
      const { entry } = await open("sessionhandover");
      assert.equal(entry.result, PLATFORM_NOTE);
      assert.match(entry.summary, /^1 machines imported/);
      await panel("sessionhandover").locator(".ho-machines .care-sub", { hasText: /hb-\d+/ }).waitFor();
      await shootBoth("sessionhandover", "expert");
    } finally {
      await level("pro");
    }
  });
});
