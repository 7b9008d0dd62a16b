// The care and cleanup panels in the real `ostel` against Debian's chromium.
// Changes whose files lie in the test's own folders run for real: planted
// temporary files reclaimed by Storage & Cleanup into a set that Live
// Monitor lists, a duplicate group reclaimed by File & Clutter with its
// keeper left in place, leftovers of an uninstall plan, and the reset
// preview. Changes that would touch this machine's processes, browsers or
// applications are answered through the test's route with a scripted result,
// and the test checks what the page sent, token subjects included. Then the
// expert lock at pro, the easy areas with their two tabs, and screenshots of
// every panel at each of its levels.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, until } from "./harness.mjs";
import { confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, closePanelRun, chooseLevel, VIEWPORTS } from "./panels.mjs";

const PANELS = {
  smartscan: ".smart-scan",
  cleanup: ".storage-cleanup",
  declutter: ".file-clutter",
  performance: ".performance",
  ostelreset: ".ostel-reset",
  optimize: ".optimize",
  software: ".software-manager",
  uninstaller: ".smart-uninstaller",
  browserdata: ".browser-data",
  spacemap: ".space-map",
  m365: ".m365",
  cloudstorage: ".cloud-storage",
  devcleaner: ".dev-cleaner",
  emailoptimizer: ".email-optimizer",
};
const READS = {
  smartscan: "smart_scan_run", cleanup: "cleanup_scan", declutter: "declutter_scan", performance: "performance_overview",
  ostelreset: "ostel_reset_status", optimize: "optimize_insights", software: "software_overview", uninstaller: "software_overview",
  browserdata: "browser_data_scan", spacemap: "space_map_scan", m365: "m365_scan", cloudstorage: "cloud_storage_scan",
  devcleaner: "dev_cleaner_scan", emailoptimizer: "email_optimizer_scan",
};
const EASY = {
  cleanup: { area: "Space", tab: "Free up space" },
  declutter: { area: "Space", tab: "Find clutter" },
  performance: { area: "Speed", tab: "Running apps" },
  optimize: { area: "Speed", tab: "Quick fixes" },
  software: { area: "Apps", tab: "Installed apps" },
  uninstaller: { area: "Apps", tab: "Remove apps" },
};
const ok = (summary, extra = {}) => ({ ok: true, summary, detail: "", command: "", ...extra });

describe("care and cleanup panels", () => {
  let browser, ostel, view, home, temp;
  const panel = (id) => view.page.locator(PANELS[id]);

  async function open(id, easy = null) {
    // A module opened again from elsewhere mounts a fresh panel.
    if (!easy) await openModule(view, "fieldcare");
    const mark = view.mark();
    await openModule(view, id, easy);
    await panel(id).waitFor();
    await readEntry(view, mark, READS[id]);
    await until(`${id} to finish reading`, async () => (await panel(id).getAttribute("aria-busy")) !== "true");
    return mark;
  }

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel();
    home = join(ostel.root, "home");
    temp = join(ostel.root, "tmp");
    // The cleanups that cannot be undone are Windows ones: the page is told it runs there.
    view = await openPanelPage(browser, ostel, "expert", undefined, { host: { label: "Windows Intel", os: "windows", arch: "x86_64", detail: "arch=x86_64" } });
  });
  after(() => closePanelRun(view, browser, ostel));

  test("Storage & Cleanup moves planted temporary files into a quarantine set that Live Monitor lists", async () => {
    const planted = ["old-setup.tmp", "render-cache.bin"].map((n) => join(temp, n));
    for (const p of planted) writeFileSync(p, Buffer.alloc(1_200_000, 7));
    await open("cleanup");
    for (const p of planted) await panel("cleanup").getByRole("checkbox", { name: `Select Temp · ${p.split("/").pop()}` }).waitFor();
    await panel("cleanup").getByText("Selected: 2 items · 2.3 MB").waitFor();
    const mark = view.mark();
    await panel("cleanup").getByRole("button", { name: "Move selected into secure quarantine" }).click();
    await view.dialog().getByRole("heading", { name: "Move 2 items (2.3 MB) into secure quarantine" }).waitFor();
    // Off Windows the panel offers a local snapshot; this run goes without one.
    assert.equal(await view.dialog().getByLabel("Create a local snapshot first").isChecked(), true);
    await confirmDialog(view, "Move into secure quarantine");
    assert.deepEqual(view.since(mark, "cleanup_reclaim")[0].body.paths.sort(), planted.sort());
    assert.equal(view.since(mark, "disk_create_snapshot").length, 0);
    for (const p of planted) assert.equal(existsSync(p), false, p);
    const entry = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(entry.module, "Storage & Cleanup");
    assert.match(entry.command, /Quarantine/);
    assert.match(entry.undoHint, /Live Monitor/);
    // The panel reads again, so moved paths are not offered twice.
    await until("the second read", () => view.since(mark, "cleanup_scan").length > 0);
    await panel("cleanup").getByRole("checkbox", { name: /old-setup\.tmp/ }).waitFor({ state: "detached" });
    // The result stays above the refreshed list, with its undo.
    await until("the read to end", async () => (await panel("cleanup").getAttribute("aria-busy")) !== "true");
    assert.equal(await panel("cleanup").locator(".status-line").innerText(), "Moved 2 items (2.3 MB) into quarantine. Undo");
    await panel("cleanup").getByRole("button", { name: "Undo", exact: true }).waitFor();
    await shoot(view, "cleanup-moved-expert-1280x800", PANELS.cleanup);

    await openModule(view, "monitor");
    const lm = view.page.locator(".live-monitor");
    await lm.waitFor();
    const set = lm.locator(".q-set", { hasText: "this visit" }).first();
    await set.waitFor();
    assert.match(await set.textContent(), /2 items/);
  });

  test("an irreversible cleanup fetches its token after the confirmation and sends it with the run", async () => {
    await script(view, "cleanup_irreversible_run", ok("Recycle Bin emptied.", { command: "cleanup_irreversible_run" }));
    await open("cleanup");
    const mark = view.mark();
    await panel("cleanup").getByRole("button", { name: "Delete permanently" }).first().click();
    await view.dialog().getByText("Irreversible — not moved to VELK quarantine. Cannot be undone here.").waitFor();
    assert.equal(view.since(mark, "issue_purge_confirmation").length, 0);
    await confirmDialog(view, "Delete permanently");
    const issued = view.since(mark, "issue_purge_confirmation");
    assert.deepEqual(issued.map((c) => c.body.subject), ["cleanup-irreversible:empty_recycle_bin"]);
    const run = view.since(mark, "cleanup_irreversible_run")[0].body;
    await until("the token answer", () => issued[0].answer !== undefined);
    assert.deepEqual(run, { actionId: "empty_recycle_bin", consent: true, confirmationToken: issued[0].answer.token ?? issued[0].answer });
    assert.equal(view.entries(mark).find((e) => e.kind === "irreversible")?.summary, "Recycle Bin emptied.");
    await unscript(view, "cleanup_irreversible_run");
  });

  test("a failed read shows its error, leaves the panel usable, and Refresh tries again", async () => {
    await script(view, "cleanup_scan", "the cleanup catalogue could not be read", "rejected");
    await openModule(view, "fieldcare");
    await openModule(view, "cleanup");
    const status = panel("cleanup").locator(".status-line.status-error");
    await status.waitFor();
    assert.equal(await status.textContent(), "the cleanup catalogue could not be read");
    await unscript(view, "cleanup_scan");
    const mark = view.mark();
    await panel("cleanup").getByRole("button", { name: "Refresh" }).click();
    await readEntry(view, mark, "cleanup_scan");
    await status.waitFor({ state: "hidden" });
  });

  test("File & Clutter keeps the first copy of a duplicate group and moves the other one", async () => {
    const data = Buffer.alloc(300_000, 3);
    const [keep, copy] = [join(home, "holiday.mov"), join(home, "holiday copy.mov")];
    writeFileSync(keep, data);
    writeFileSync(copy, data);
    await open("declutter");
    const boxes = panel("declutter").getByRole("checkbox", { name: /Select holiday/ });
    await until("the duplicate group", async () => (await boxes.count()) === 2);
    const states = await boxes.evaluateAll((els) => els.map((e) => [e.getAttribute("aria-label"), e.disabled]));
    assert.equal(states.filter(([, disabled]) => disabled).length, 1, JSON.stringify(states));
    const keeper = states.find(([, d]) => d)[0];
    for (const b of await boxes.all()) if (await b.isEnabled()) await b.check();
    const mark = view.mark();
    await panel("declutter").getByRole("button", { name: "Move selected into secure quarantine" }).click();
    await confirmDialog(view, "Move into secure quarantine");
    const sent = view.since(mark, "declutter_reclaim")[0].body.paths;
    assert.equal(sent.length, 1);
    assert.equal(existsSync(sent[0]), false);
    assert.ok([keep, copy].some((p) => existsSync(p)), "one copy stays");
    assert.ok(!sent[0].endsWith(keeper.replace("Select ", "")), `${keeper} was sent`);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.module, "File & Clutter");
  });

  test("Restore Peak Performance shows the status, and the preview after a confirmation, in the session log", async () => {
    await open("ostelreset");
    await panel("ostelreset").getByText("Not available on this computer.").waitFor();
    assert.equal(await panel("ostelreset").getByRole("button", { name: /^Run|Reset now/ }).count(), 0);
    const mark = view.mark();
    await panel("ostelreset").getByRole("button", { name: "Preview the reset" }).click();
    assert.equal(view.since(mark, "ostel_reset_preview").length, 0);
    await confirmDialog(view, "Show preview");
    await panel("ostelreset").locator(".care-preview-summary", { hasText: "VELK Reset preview unavailable" }).waitFor();
    const entry = view.entries(mark).find((e) => e.kind === "action");
    assert.deepEqual([entry.module, entry.command, entry.summary],
      ["Restore Peak Performance", "ostel_reset_preview", "VELK Reset preview unavailable"]);
  });

  test("Smart Scan shows the rows of smart-scan-progress and pins a recommendation to the report", async () => {
    const mark = await open("smartscan");
    await until("every step done", async () => (await panel("smartscan").locator(".step-ok, .step-fail, .step-skip").count()) === 5);
    assert.deepEqual(await panel("smartscan").locator(".step").evaluateAll((els) => els.map((e) => e.dataset.step)),
      ["metrics", "cleanup", "declutter", "posture", "privacy"]);
    const pin = panel("smartscan").getByRole("button", { name: "Pin to report" }).first();
    const text = await pin.locator("xpath=..").locator("span").first().textContent();
    await pin.click();
    const finding = await until("the finding entry", () => view.entries(mark).find((e) => e.kind === "finding"));
    assert.deepEqual([finding.module, finding.summary, finding.result], ["Smart Scan", "Optimisation recommendation", text]);
  });

  test("Performance ends a process, clears caches with its token, re-reads every 12 s and stops when left", async () => {
    const overview = {
      processes: [{ pid: 4242, name: "runaway-app", cpu: 97.5, memMb: 812, user: "client", killable: true }],
      loginItems: [{ name: "Updater", source: "autostart" }], launchAgents: [],
      cacheTargets: [{ label: "App caches", path: "~/.cache", sizeMb: 120 }],
      memUsedGb: 6.2, memTotalGb: 8, swapUsedGb: 1.1, scannedAt: "",
    };
    await script(view, "performance_overview", overview);
    await script(view, "performance_kill_process", ok("Process 4242 ended.", { command: "performance_kill_process" }));
    await script(view, "performance_purge_caches", ok("Caches cleared.", { command: "performance_purge_caches" }));
    const before = await view.intervals();
    const first = await open("performance");
    const shown = await view.intervals();
    let mark = view.mark();
    await panel("performance").getByRole("button", { name: "End runaway-app" }).click();
    await confirmDialog(view, "End process");
    assert.deepEqual(view.since(mark, "performance_kill_process")[0].body, { pid: 4242 });

    mark = view.mark();
    await panel("performance").locator("#perf-pid").fill("12.5");
    await panel("performance").getByRole("button", { name: "End process" }).click();
    await panel("performance").getByText("A process id is a whole number above 0.").waitFor();
    assert.equal(await view.dialog().count(), 0);

    await panel("performance").getByRole("button", { name: "Clear user caches" }).click();
    await confirmDialog(view, "Clear caches");
    assert.deepEqual(view.since(mark, "issue_purge_confirmation").map((c) => c.body.subject), ["perf-cache-clear"]);
    const purge = view.since(mark, "performance_purge_caches")[0].body;
    assert.equal(purge.consent, true);
    assert.equal(typeof purge.confirmationToken, "string");
    assert.notEqual(purge.confirmationToken, "");

    await until("a timed re-read", () => view.entries(first).filter((e) => e.kind === "read" && e.command === "performance_overview").length >= 3, 40_000);
    await openModule(view, "fieldcare");
    await panel("performance").waitFor({ state: "detached" });
    assert.ok(shown >= before + 1, `intervals: ${before} → ${shown}`);
    assert.ok((await view.intervals()) <= shown - 1, "the refresh interval ended");
    for (const c of ["performance_overview", "performance_kill_process", "performance_purge_caches"]) await unscript(view, c);
  });

  test("Software Manager uninstalls with confirmed true and offers Completely Delete with its token", async () => {
    const app = { name: "Trial Suite", path: "/opt/trial-suite", bundleId: "", version: "2.1", sizeMb: 340, inventoryGroup: "user" };
    await script(view, "software_overview", { apps: [app], homebrew: null, updates: "", scannedAt: "", discoveryError: null });
    await script(view, "software_uninstall_app", ok("Uninstaller started.", { command: "software_uninstall_app" }));
    await script(view, "software_delete_app", ok("Deleted.", { command: "software_delete_app" }));
    await open("software");
    let mark = view.mark();
    await panel("software").getByRole("button", { name: "Uninstall Trial Suite" }).click();
    assert.equal(view.since(mark, "software_uninstall_app").length, 0);
    await confirmDialog(view, "Uninstall");
    assert.deepEqual(view.since(mark, "software_uninstall_app")[0].body, { path: "/opt/trial-suite", confirmed: true });

    mark = view.mark();
    await panel("software").getByRole("button", { name: "Uninstall Trial Suite" }).click();
    await confirmDialog(view, "Completely Delete");
    assert.deepEqual(view.since(mark, "issue_purge_confirmation").map((c) => c.body.subject), ["software-delete:/opt/trial-suite"]);
    assert.equal(view.since(mark, "software_uninstall_app").length, 0);
    assert.equal(view.since(mark, "software_delete_app")[0].body.consent, true);
    assert.equal(view.entries(mark).find((e) => e.summary === "Deleted.")?.kind, "irreversible");
  });

  test("Smart Uninstaller selects every leftover of a plan and moves them into quarantine", async () => {
    const leftovers = ["trial-suite.cfg", "trial-suite.log"].map((n) => join(home, "Downloads", n));
    for (const p of leftovers) writeFileSync(p, Buffer.alloc(4096, 1));
    await script(view, "uninstaller_plan", {
      appPath: "/opt/trial-suite", bundleId: "", appName: "Trial Suite", totalBytes: 8192, note: "",
      leftovers: leftovers.map((path) => ({ path, sizeBytes: 4096, attribution: "name match", why: "named after the app" })),
    });
    await open("uninstaller");
    await panel("uninstaller").getByLabel("Application to remove").selectOption("/opt/trial-suite");
    for (const p of leftovers) assert.equal(await panel("uninstaller").getByRole("checkbox", { name: `Select ${p}` }).isChecked(), true);
    const mark = view.mark();
    await panel("uninstaller").getByRole("button", { name: "Move selected leftovers into secure quarantine" }).click();
    await confirmDialog(view, "Move into secure quarantine");
    assert.deepEqual(view.since(mark, "uninstaller_reclaim")[0].body.paths.sort(), leftovers.sort());
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.module, "Smart Uninstaller");
    for (const p of leftovers) assert.equal(existsSync(p), false, p);
    await unscript(view, "uninstaller_plan");
    await unscript(view, "software_overview");
  });

  test("Browser Data purges what the user chose, with passwords and closing off, logged as irreversible", async () => {
    const sizes = { historyBytes: 10_000, cookiesBytes: 2_000, cacheBytes: 50_000, downloadHistoryEntries: 4, autofillBytes: 0, passwordEntries: 12, bookmarkEntries: 30, totalClearableBytes: 62_000 };
    await script(view, "browser_data_scan", { ok: true, summary: "2 browsers found.", platformNote: "", scannedAt: "", browsers: [
      { id: "chrome", engine: "chromium", displayName: "Google Chrome", version: { state: "available", value: "120" }, profileRoot: "", profiles: [{ name: "Default", path: "", dataSizes: sizes }], isRunning: true, remnantOnly: false, passwordsStructurallySafe: true },
      { id: "opera", engine: "chromium", displayName: "Opera", version: { state: "unavailable", reason: "not installed" }, profileRoot: "", profiles: [], isRunning: false, remnantOnly: true, passwordsStructurallySafe: true },
    ] });
    await script(view, "browser_data_purge", ok("Cleared 62 KB.", { command: "browser_data_purge" }));
    await open("browserdata");
    assert.equal(await panel("browserdata").getByLabel("Google Chrome").isChecked(), true);
    assert.equal(await panel("browserdata").getByLabel("Opera").isChecked(), false);
    assert.equal(await panel("browserdata").getByRole("switch", { name: "Also clear saved passwords" }).getAttribute("aria-checked"), "false");
    assert.equal(await panel("browserdata").getByRole("checkbox", { name: /bookmark/i }).count(), 0);
    const mark = view.mark();
    await panel("browserdata").getByRole("button", { name: "Clear selected data" }).click();
    await view.dialog().getByText(/Open browsers are not closed/).waitFor();
    await confirmDialog(view, "Clear permanently");
    assert.deepEqual(view.since(mark, "issue_purge_confirmation").map((c) => c.body.subject), ["browser-purge"]);
    const { request } = view.since(mark, "browser_data_purge")[0].body;
    assert.deepEqual({ ...request, confirmationToken: typeof request.confirmationToken }, {
      browsers: ["chrome"], categories: ["history", "cache", "cookies"], confirmed: true, passwordEscalation: false, forceQuit: false, confirmationToken: "string",
    });
    const entry = view.entries(mark).find((e) => e.kind === "irreversible");
    assert.equal(entry.summary, "Cleared 62 KB. — browsers: chrome; categories: history, cache, cookies; passwords: off");
    assert.equal(entry.command, "browser_data_purge browsers=chrome categories=history,cache,cookies passwordEscalation=false");
    await unscript(view, "browser_data_scan");
  });

  test("Space Map asks before scanning / and then approves the full disk", async () => {
    await open("spacemap");
    await script(view, "space_map_scan", (body) => ({ ok: true, summary: "Mapped.", platformNote: "", root: body.request.root, fullDiskApproved: body.request.fullDiskApproved,
      truncated: false, scannedFiles: 3, largeFiles: [], categories: [], recoverableLargeBytes: 0, recoverableDuplicateBytes: 0, freeDiskBytes: 1000, scannedAt: "",
      duplicates: [{ id: 1, hash: "h", sizeBytes: 600, totalWasted: 600, suggestKeep: "/data/a.iso", certainty: "certain", certaintyNote: "",
        files: ["/data/a.iso", "/data/b.iso", "/data/c.iso"] }] }));
    const mark = view.mark();
    await panel("spacemap").getByRole("button", { name: "Choose folder…" }).click();
    // The headless desktop has no folder chooser: the path is typed.
    await view.dialog().getByLabel("Folder to scan (full path)").fill("/");
    await view.dialog().getByRole("button", { name: "Scan this folder" }).click();
    await view.dialog().getByRole("heading", { name: "Map the whole disk?" }).waitFor();
    assert.equal(view.since(mark, "space_map_scan").length, 0);
    await view.dialog().getByRole("button", { name: "Scan the whole disk" }).click();
    await until("the scan", () => view.since(mark, "space_map_scan").length === 1);
    assert.deepEqual(view.since(mark, "space_map_scan")[0].body, { request: { root: "/", fullDiskApproved: true } });
    const keeper = panel("spacemap").getByRole("checkbox", { name: "Select a.iso" });
    await keeper.waitFor();
    assert.equal(await keeper.isDisabled(), true);
    await panel("spacemap").getByRole("checkbox", { name: "Select b.iso" }).check();
    await panel("spacemap").getByRole("checkbox", { name: "Select c.iso" }).check();
    await panel("spacemap").getByText("Selected: 2 items · 1.2 KB").waitFor();
    await panel("spacemap").getByText(/more than 90 % of the free space/).waitFor();
    await unscript(view, "space_map_scan");
  });

  test("Microsoft 365 previews as a read and clears with its token", async () => {
    await script(view, "m365_scan", { ok: true, summary: "2 caches.", platformNote: "", teamsRunning: true, outlookRunning: false, totalClearableBytes: 3000, scannedAt: "",
      targets: [
        { id: "teams_cache", kind: "teams", displayName: "Teams cache", path: "/c/teams", sizeBytes: 2000, present: true, highImpact: false, riskNote: "", clearable: true },
        { id: "onedrive_root", kind: "onedrive", displayName: "OneDrive folder", path: "/c/od", sizeBytes: 1000, present: true, highImpact: true, riskNote: "sync root", clearable: false },
      ] });
    await script(view, "m365_clear", (body) => ok(body.request.confirmed ? "Cleared 2 KB." : "Would clear 2 KB.", { command: "m365_clear", dryRun: !body.request.confirmed }));
    await open("m365");
    let mark = view.mark();
    await panel("m365").getByRole("button", { name: "Preview" }).click();
    const read = await until("the dry-run entry", () => view.entries(mark).find((e) => e.summary === "Would clear 2 KB."));
    assert.equal(read.kind, "read");
    assert.deepEqual(view.since(mark, "m365_clear")[0].body.request, { targetIds: ["teams_cache"], confirmed: false, forceQuitTeams: false, confirmationToken: null });
    mark = view.mark();
    await panel("m365").getByRole("button", { name: "Clear selected caches" }).click();
    await confirmDialog(view, "Clear permanently");
    assert.deepEqual(view.since(mark, "issue_purge_confirmation").map((c) => c.body.subject), ["m365-clear"]);
    const { request } = view.since(mark, "m365_clear")[0].body;
    assert.equal(request.confirmed, true);
    assert.equal(typeof request.confirmationToken, "string");
    assert.equal(view.entries(mark).find((e) => e.summary === "Cleared 2 KB.")?.kind, "irreversible");
    await unscript(view, "m365_scan");
  });

  test("Cloud Storage acknowledges propagation only for a conflict copy; Dev Cleaner and Email Optimiser list what was refused", async () => {
    await script(view, "cloud_storage_scan", { ok: true, summary: "1 provider.", platformNote: "", scannedAt: "", providers: [{
      service: "dropbox", displayName: "Dropbox", processRunning: true, syncRoot: "/h/Dropbox", syncRootBytes: 10, orphanCachePath: "/h/.dropbox-old", orphanCacheBytes: 5,
      remnantOnly: false, conflictCount: 1, conflictBytes: 3, conflicts: [{ path: "/h/Dropbox/plan (conflicted copy).txt", sizeBytes: 3, marker: "conflicted copy", inSyncRoot: true }],
      onlineOnlySupported: false, onlineOnlyNote: "", onlineOnlyCandidates: [] }] });
    await script(view, "cloud_storage_action", ok("Moved.", { command: "cloud_storage_action", refused: [] }));
    await open("cloudstorage");
    let mark = view.mark();
    await panel("cloudstorage").getByRole("button", { name: "Set aside: plan (conflicted copy).txt" }).click();
    await view.dialog().getByText("Irreversible — not moved to VELK quarantine. Cannot be undone here.").waitFor();
    await confirmDialog(view, "Set aside");
    await panel("cloudstorage").getByRole("button", { name: "Set aside: Leftover cache" }).click();
    await confirmDialog(view, "Set aside");
    assert.deepEqual(view.since(mark, "cloud_storage_action").map((c) => [c.body.request.action, c.body.request.paths, c.body.request.cloudPropagationAcknowledged]), [
      ["conflictQuarantine", ["/h/Dropbox/plan (conflicted copy).txt"], true],
      ["orphanCache", ["/h/.dropbox-old"], false],
    ]);

    await script(view, "dev_cleaner_scan", { ok: true, summary: "2 caches.", platformNote: "", totalBytes: 9000, truncated: false, scannedAt: "", targets: [
      { id: "n1", ecosystem: "node", path: "/h/proj/node_modules", sizeBytes: 8000, kind: "dependencies", note: "", clearable: true },
      { id: "c1", ecosystem: "rust", path: "/h/Dropbox/proj/target", sizeBytes: 1000, kind: "build", note: "", clearable: true },
    ] });
    await script(view, "dev_cleaner_clear", (body) => ok("Cleared 1 of 2.", { command: "dev_cleaner_clear", refused: ["/h/Dropbox/proj/target (inside a cloud sync folder)"], irreversible: body.request.irreversible }));
    await openModule(view, "devcleaner");
    await panel("devcleaner").getByRole("checkbox", { name: "Select node · dependencies" }).check();
    await panel("devcleaner").getByRole("checkbox", { name: "Select rust · build" }).check();
    mark = view.mark();
    await panel("devcleaner").getByRole("button", { name: "Delete permanently" }).click();
    await confirmDialog(view, "Delete permanently");
    assert.deepEqual(view.since(mark, "issue_purge_confirmation").map((c) => c.body.subject), ["dev-clean-irreversible"]);
    const dev = view.since(mark, "dev_cleaner_clear")[0].body.request;
    assert.deepEqual([dev.paths, dev.confirmed, dev.irreversible, typeof dev.confirmationToken], [["/h/proj/node_modules", "/h/Dropbox/proj/target"], true, true, "string"]);
    await panel("devcleaner").getByText("/h/Dropbox/proj/target (inside a cloud sync folder)").waitFor();

    await script(view, "email_optimizer_scan", { ok: true, summary: "1 cache.", platformNote: "", totalClearableBytes: 5, refusedPolicy: ["Mail data is never deleted."], scannedAt: "",
      targets: [{ id: "tb_index", client: "Thunderbird", kind: "index", displayName: "Search index", path: "/h/.thunderbird/x/global-messages-db.sqlite", sizeBytes: 5, present: true, clearable: true, riskNote: "", tccBlocked: false }] });
    await script(view, "email_optimizer_action", ok("Nothing rebuilt.", { command: "email_optimizer_action", ok: false, refused: ["tb_index: Thunderbird is running"] }));
    await openModule(view, "emailoptimizer");
    await panel("emailoptimizer").getByRole("checkbox", { name: "Select Thunderbird · Search index" }).check();
    mark = view.mark();
    await panel("emailoptimizer").getByRole("button", { name: "Rebuild search index" }).click();
    await confirmDialog(view, "Rebuild");
    assert.deepEqual(view.since(mark, "email_optimizer_action")[0].body, { request: { action: "rebuildIndex", targetIds: ["tb_index"], confirmed: true } });
    await panel("emailoptimizer").getByText("tb_index: Thunderbird is running").waitFor();
    for (const c of ["cloud_storage_scan", "cloud_storage_action", "dev_cleaner_scan", "dev_cleaner_clear", "email_optimizer_scan", "email_optimizer_action"]) await unscript(view, c);
  });

  test("Optimise runs one action through its confirmation", async () => {
    await script(view, "optimize_run", ok("DNS cache flushed.", { command: "optimize_run dns_flush" }));
    await open("optimize");
    const mark = view.mark();
    await panel("optimize").getByRole("button", { name: "Run Flush DNS cache" }).click();
    await confirmDialog(view, "Run");
    assert.deepEqual(view.since(mark, "optimize_run")[0].body, { actionId: "dns_flush" });
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "DNS cache flushed.");
    await unscript(view, "optimize_run");
  });

  test("screenshots of every panel at expert level", async () => {
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      for (const id of Object.keys(PANELS)) {
        await open(id);
        if (id === "smartscan") await until("the scan", async () => (await panel(id).locator(".step-ok, .step-fail, .step-skip").count()) === 5);
        await shoot(view, `${id}-expert-${viewport.width}x${viewport.height}`, PANELS[id]);
      }
    }
    await view.page.setViewportSize({ width: 1280, height: 800 });
  });

  test("at pro the expert modules show their lock card and the others open", async () => {
    await chooseLevel(view, "pro");
    for (const id of ["ostelreset", "devcleaner"]) {
      const mark = view.mark();
      await openModule(view, id);
      await view.page.locator(".lock-card").waitFor();
      assert.equal(await panel(id).count(), 0);
      assert.equal(view.since(mark, READS[id]).length, 0);
      await shoot(view, `${id}-pro-1280x800`, ".lock-card");
    }
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      for (const id of Object.keys(PANELS).filter((m) => m !== "ostelreset" && m !== "devcleaner")) {
        await open(id);
        await shoot(view, `${id}-pro-${viewport.width}x${viewport.height}`, PANELS[id]);
      }
    }
    await view.page.setViewportSize({ width: 1280, height: 800 });
  });

  test("at easy the Space, Speed and Apps areas show their two panels as tabs", async () => {
    await chooseLevel(view, "easy");
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      for (const [id, easy] of Object.entries(EASY)) {
        await open(id, easy);
        const tabs = view.page.getByRole("tab");
        assert.equal(await tabs.count(), 2);
        assert.equal(await view.page.getByRole("tab", { name: easy.tab, exact: true }).getAttribute("aria-selected"), "true");
        await shoot(view, `${id}-easy-${viewport.width}x${viewport.height}`, PANELS[id]);
      }
    }
    // Plainer wording, and no snapshot choice nor session-log hint in a confirmation.
    await view.page.setViewportSize({ width: 1280, height: 800 });
    writeFileSync(join(temp, "easy-left.tmp"), Buffer.alloc(1_100_000, 2));
    await open("cleanup", EASY.cleanup);
    await panel("cleanup").getByRole("checkbox", { name: "Select Temp · easy-left.tmp" }).waitFor();
    await panel("cleanup").getByRole("button", { name: "Free up space" }).click();
    await view.dialog().getByRole("button", { name: "Move into secure quarantine" }).waitFor();
    assert.equal(await view.dialog().getByLabel(/snapshot|restore point/).count(), 0);
    assert.equal(await view.dialog().locator(".guard-hint").count(), 0);
    await shoot(view, "cleanup-easy-confirmation-1280x800", ".modal");
    await confirmDialog(view, "Move into secure quarantine");
    assert.equal(existsSync(join(temp, "easy-left.tmp")), false);
  });
});
