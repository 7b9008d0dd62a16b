// The system-tool panels in the real `ostel` against Debian's chromium, with
// chromium's fake camera and microphone: Hardware Tester's inventory and its
// in-page display, keyboard, camera and microphone tests; Data & Backup's
// overview, backup status and safety restore point; System Restore's create
// and irreversible delete; Wi-Fi Surveyor's survey, walk sample and a test
// to an allowed destination; Maintenance's runs and schedule change. Each
// panel at pro and at expert (the expert modules show their card at pro),
// with screenshots at two sizes. Reads run for real; changes that would alter
// this machine are answered through the test's route and the test checks what
// the page sent.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { FLAGS, launchBrowser, until } from "./harness.mjs";
import { ARTEFACTS, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, closePanelRun, chooseLevel, shootSizes } from "./panels.mjs";

const MEDIA_FLAGS = ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required"];
const PERMISSION_LIMITED = "VELK is running with limited permission on this computer, so this part could not be read. Run VELK as an administrator to see it.";
// Raw tool output that must never reach the screen.
const INTERNALS = /powershell|TODO|Phase 13|\bphase\b|getUserMedia|os error|M3 Disk|WlanQuery|Checkpoint-Computer/i;

describe("system-tool panels", () => {
  let browser, ostel, view;

  const level = (name) => chooseLevel(view, name);
  /** Opens `id` afresh (through another module first) and yields the mark taken before it. */
  async function open(id) {
    await openModule(view, "fieldcare");
    const mark = view.mark();
    await openModule(view, id);
    return mark;
  }
  const settled = (sel) => until(`${sel} to finish reading`, async () => (await view.page.locator(sel).getAttribute("aria-busy")) === "false");
  const shootBoth = (name, sel) => shootSizes(view, name, sel);
  async function noInternals(sel) {
    const text = await view.page.locator(sel).innerText();
    assert.doesNotMatch(text, INTERNALS, text);
  }
  /** An expert module at pro: the expert card, no panel and none of its reads. */
  async function expertCard(id, read) {
    await level("pro");
    const mark = await open(id);
    await view.page.locator(".lock-card").waitFor();
    assert.equal(view.since(mark, read).length, 0);
    await shootBoth(`${id}-pro`, ".lock-card");
    await level("expert");
  }
  const actionEntry = (mark, kind = "action") => until(`the ${kind} entry`, () => view.entries(mark).find((e) => e.kind === kind));

  before(async () => {
    browser = await launchBrowser([...FLAGS, ...MEDIA_FLAGS]);
    ostel = startPanelOstel();
    view = await openPanelPage(browser, ostel, "pro");
  });
  after(() => closePanelRun(view, browser, ostel));

  test("Hardware Tester: inventory read, display patterns, keyboard view, fake camera and microphone", async () => {
    await level("pro");
    const mark = await open("peripheral");
    const entry = await readEntry(view, mark, "peripheral_overview");
    assert.match(entry.summary, /^Peripheral overview — \d+ displays?, \d+ audio devices?, \d+ USB devices?$/);
    const hw = view.page.locator(".hardware-tester");
    await settled(".hardware-tester");
    await hw.getByText("Thunderbolt", { exact: true }).first().waitFor();
    await noInternals(".hardware-tester");
    await shootBoth("peripheral-pro", ".hardware-tester");
    const { page } = view;

    // Display: every pattern in turn, each full screen; the last key ends the test.
    const before = view.mark();
    await hw.getByRole("button", { name: "Start display test" }).click();
    for (const name of ["White", "Black", "Red", "Green", "Blue", "Gradient", "Grid"]) {
      await page.getByRole("dialog", { name: `Display pattern: ${name}` }).waitFor();
      if (name === "Red") await page.screenshot({ path: join(ARTEFACTS, "peripheral-pattern-red-1280x800.png") });
      const box = await page.locator(".hw-pattern").boundingBox();
      assert.deepEqual([box.width, box.height], [1280, 800]);
      await page.keyboard.press("Space");
    }
    assert.equal(await page.locator(".hw-pattern").count(), 0);
    const shown = await actionEntry(before, "read");
    assert.equal(shown.summary, "Display test — 7 patterns shown");
    assert.equal(shown.result, "White, Black, Red, Green, Blue, Gradient, Grid");
    // Escape ends a run early with what was shown.
    const early = view.mark();
    await hw.getByRole("button", { name: "Show Blue pattern" }).click();
    await page.keyboard.press("Escape");
    assert.equal((await actionEntry(early, "read")).summary, "Display test — 1 pattern shown");

    // Keyboard: the keys pressed light up; one outside the view is listed; the result is logged.
    const area = hw.getByRole("group", { name: "Keyboard test area" });
    await area.click();
    for (const key of ["KeyA", "KeyS", "Enter", "ArrowUp", "NumpadAdd"]) await page.keyboard.press(key);
    assert.equal(await hw.locator(".hw-key-seen").count(), 4);
    assert.ok(await hw.locator(".hw-key-KeyA").evaluate((el) => el.classList.contains("hw-key-seen")));
    await hw.getByText("Other keys: NumpadAdd").waitFor();
    const keys = view.mark();
    await hw.getByRole("button", { name: "Record keyboard result" }).click();
    const kb = await actionEntry(keys, "read");
    assert.match(kb.summary, /^Keyboard test — 4 of \d+ keys registered$/);
    assert.match(kb.result, /^Not pressed: Escape, F1,/);
    assert.doesNotMatch(kb.result, /KeyA|KeyS/);

    // Camera: a live picture from the fake device, stopped again.
    const cam = view.mark();
    await hw.getByRole("button", { name: "Start camera" }).click();
    const video = hw.getByLabel("Camera picture");
    await until("the camera picture", () => video.evaluate((v) => v.videoWidth > 0 && !v.paused));
    assert.match((await actionEntry(cam, "read")).summary, /^Camera test — live picture from .+ at \d+×\d+$/);
    await hw.getByText("Camera and microphone live tests run here. If they fail, check Settings", { exact: false }).waitFor();
    await until("a few frames", () => video.evaluate((v) => v.currentTime > 0.5));
    await shoot(view, "peripheral-pro-camera-1280x800", ".hardware-tester");
    await hw.getByRole("button", { name: "Stop camera" }).click();
    assert.equal(await video.isHidden(), true);

    // Microphone: the fake device's tone moves the meter; stopping logs the highest level.
    const mic = view.mark();
    await hw.getByRole("button", { name: "Start microphone" }).click();
    const meter = hw.getByRole("meter", { name: "Microphone level" });
    await until("sound on the meter", async () => Number(await meter.getAttribute("data-peak")) > 0);
    await shoot(view, "peripheral-pro-microphone-1280x800", ".hardware-tester");
    await hw.getByRole("button", { name: "Stop microphone" }).click();
    const heard = await actionEntry(mic, "read");
    assert.match(heard.summary, /^Microphone test — highest level [1-9]\d* % from .+$/);
    assert.equal(heard.result, "Sound input works.");
    assert.equal(await meter.getAttribute("aria-valuenow"), "0");

    // Leaving the panel with the camera and microphone on ends both: no camera light stays on.
    await page.evaluate(() => {
      window.__tracks = [];
      const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (c) => {
        const s = await open(c);
        window.__tracks.push(...s.getTracks());
        return s;
      };
    });
    await hw.getByRole("button", { name: "Start camera" }).click();
    await hw.getByRole("button", { name: "Start microphone" }).click();
    await until("both devices", () => page.evaluate(() => window.__tracks.filter((t) => t.readyState === "live").length === 2));
    await openModule(view, "fieldcare");
    assert.deepEqual(await page.evaluate(() => window.__tracks.map((t) => t.readyState)), ["ended", "ended"]);

    await level("expert");
    const again = await open("peripheral");
    await readEntry(view, again, "peripheral_overview");
    await settled(".hardware-tester");
    await shootBoth("peripheral-expert", ".hardware-tester");
  });

  test("Data & Backup: overview and backup status read, safety restore point, access denied in plain words", async () => {
    await level("pro");
    const mark = await open("recovery");
    const entry = await readEntry(view, mark, "recovery_overview");
    assert.match(entry.summary, /^Data & Backup overview — /);
    const db = view.page.locator(".data-backup");
    await settled(".data-backup");
    await db.getByText("Do not wipe the source until the client confirms sign-in, mail, and documents on the target.").waitFor();
    await noInternals(".data-backup");
    const status = view.mark();
    await db.getByRole("button", { name: "Check backup status" }).click();
    assert.equal((await readEntry(view, status, "recovery_tm_status")).summary, "Windows backup / restore-point status captured.");
    await db.getByText("Destinations", { exact: true }).waitFor();
    await noInternals(".data-backup");
    await shootBoth("recovery-pro", ".data-backup");

    // The snapshot answer: "Unavailable:" with access denied shows the fixed sentence; the log keeps the answer.
    await script(view, "recovery_create_snapshot", { ok: false, summary: "Unavailable: Access is denied.", detail: "Checkpoint-Computer failed", command: "recovery_create_snapshot" });
    const act = view.mark();
    await db.getByRole("button", { name: "Create local snapshot" }).click();
    await view.dialog().getByText("Makes a local snapshot named “VELK safety net”", { exact: false }).waitFor();
    await confirmDialog(view, "Create local snapshot");
    assert.deepEqual(view.since(act, "recovery_create_snapshot").map((c) => c.body), [{ note: "VELK safety net" }]);
    const logged = await actionEntry(act);
    assert.equal(logged.module, "Data & Backup");
    assert.equal(logged.summary, "Unavailable: Access is denied.");
    assert.equal(logged.command, "recovery_create_snapshot");
    await until("the permission sentence", async () => (await db.locator(".status-line").innerText()) === PERMISSION_LIMITED);
    await unscript(view, "recovery_create_snapshot");

    // The same in the overview: unreadable for lack of permission, one fixed sentence, no raw text.
    await script(view, "recovery_overview", {
      tmEnabled: false, tmDestinations: "Unavailable: Access is denied. (fhsvc)", tmLatest: "",
      localTmSnapshots: ["Unavailable: Access is denied."], apfsSnapshots: [], trashItems: [], trashNote: "",
      migrationChecklist: [], scannedAt: "2026-01-01T00:00:00Z",
    });
    await db.getByRole("button", { name: "Refresh" }).click();
    await until("the permission sentences", async () => (await db.getByText(PERMISSION_LIMITED, { exact: true }).count()) === 2);
    assert.doesNotMatch(await db.innerText(), /Access is denied|fhsvc/);
    await unscript(view, "recovery_overview");

    await level("expert");
    const again = await open("recovery");
    await readEntry(view, again, "recovery_overview");
    await settled(".data-backup");
    await shootBoth("recovery-expert", ".data-backup");
  });

  test("System Restore: expert card at pro; scan, create and irreversible delete at expert", async () => {
    await expertCard("systemrestore", "system_restore_scan");
    const mark = await open("systemrestore");
    const entry = await readEntry(view, mark, "system_restore_scan");
    assert.equal(entry.summary, "System Restore Manager is Unavailable on Windows in this build.");
    const sr = view.page.locator(".system-restore");
    await settled(".system-restore");
    // Nothing is supported here: nothing is offered.
    assert.equal(await sr.getByRole("button", { name: "Create snapshot" }).isDisabled(), true);
    assert.equal(await sr.getByRole("button", { name: /^Delete / }).count(), 0);
    await noInternals(".system-restore");
    await shootBoth("systemrestore-expert", ".system-restore");

    const scan = {
      ok: true, summary: "2 restore points.", platformNote: "", createSupported: true, deleteSupported: true, restoreSupported: false,
      snapshots: [
        { id: "snap-7", kind: "manual", label: "Before driver update", date: "2026-12-01T10:00:00Z", detail: "", deletable: true },
        { id: "snap-8", kind: "system", label: "Windows Update", date: "2026-12-02T10:00:00Z", detail: "", deletable: false },
      ],
      snapshotCount: 2, restoreGuidance: "Restoring needs a restart.", offerBeforeHighImpact: "", scannedAt: "2026-12-02T11:00:00Z",
    };
    await script(view, "system_restore_scan", scan);
    await script(view, "system_restore_action", (body) => ({
      ok: true, summary: body.request.action === "create" ? "Restore point created." : "Restore point deleted.", detail: "", command: "system_restore_action", dryRun: false,
    }));
    await sr.getByRole("button", { name: "Refresh" }).click();
    await sr.getByText("Before driver update").waitFor();
    assert.equal(await sr.getByRole("button", { name: "Delete Windows Update" }).count(), 0);
    await shootBoth("systemrestore-expert-listed", ".system-restore");

    const create = view.mark();
    await sr.getByRole("button", { name: "Create snapshot" }).click();
    await confirmDialog(view, "Create snapshot");
    assert.deepEqual(view.since(create, "system_restore_action").map((c) => c.body), [{ request: { action: "create", confirmed: true, note: "VELK safety snapshot" } }]);
    const made = await actionEntry(create);
    assert.deepEqual([made.module, made.summary, made.command], ["System Restore", "Restore point created.", "system_restore_action"]);
    assert.ok(made.undoHint);
    await readEntry(view, create, "system_restore_scan");

    const del = view.mark();
    await sr.getByRole("button", { name: "Delete Before driver update" }).click();
    await view.dialog().getByText("Irreversible — not moved to VELK quarantine. Cannot be undone here.").waitFor();
    assert.equal(await view.dialog().getByText(/^Undo:/).count(), 0);
    await confirmDialog(view, "Delete for good");
    assert.deepEqual(view.since(del, "system_restore_action").map((c) => c.body), [{ request: { action: "delete", confirmed: true, snapshotId: "snap-7" } }]);
    const gone = await actionEntry(del, "irreversible");
    assert.deepEqual([gone.summary, gone.undoHint], ["Restore point deleted.", null]);
    assert.equal(view.since(del, "disk_create_snapshot").length, 0);
    await until("the result", async () => (await sr.locator(".status-line").innerText()) === "Restore point deleted.");
    await unscript(view, "system_restore_scan");
    await unscript(view, "system_restore_action");
  });

  test("Wi-Fi Surveyor: expert card at pro; survey, walk sample and a test only to an allowed destination", async () => {
    await expertCard("wifisurveyor", "wifi_surveyor_survey");
    const mark = await open("wifisurveyor");
    const entry = await readEntry(view, mark, "wifi_surveyor_survey");
    assert.equal(entry.summary, "Unavailable — Windows native WLAN API not wired in Phase 13.");
    const ws = view.page.locator(".wifi-surveyor");
    await settled(".wifi-surveyor");
    const destination = ws.getByLabel("Destination");
    // The survey's allowed destinations, the first chosen.
    const offered = await destination.locator("option").evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(offered, ["cloudflare_dns", "google_dns", "quad9_dns", "apple_captive"]);
    assert.equal(await destination.inputValue(), "cloudflare_dns");
    await noInternals(".wifi-surveyor");
    await shootBoth("wifisurveyor-expert", ".wifi-surveyor");

    // A walk sample needs a place; a blank one calls nothing, a named one is sent trimmed.
    const walk = view.mark();
    await ws.getByRole("button", { name: "Take sample here" }).click();
    await until("the refusal", async () => /Name the place first/.test(await ws.locator(".status-line").innerText()));
    assert.equal(view.since(walk, "wifi_surveyor_sample_walk").length, 0);
    await ws.getByLabel("Location label").fill("  Kitchen ");
    await ws.getByRole("button", { name: "Take sample here" }).click();
    await until("the sample call", () => view.since(walk, "wifi_surveyor_sample_walk").length === 1);
    assert.deepEqual(view.since(walk, "wifi_surveyor_sample_walk")[0].body, { locationLabel: "Kitchen" });
    // This machine has no walk sample: its refusal is shown in plain words.
    await until("the failure", async () => (await ws.locator(".status-line").innerText()) === "Not available on this computer.");

    const ran = (body) => ({
      ok: true, logged: true,
      run: { id: `run-${body.destinationId}`, kind: body.kind, destinationId: body.destinationId, host: "1.1.1.1", ok: true, summary: "Latency 12.0 ms.", detail: "", command: "ping",
        latencyAvgMs: 12, latencyMinMs: 10, latencyMaxMs: 15, jitterMs: 1.5, lossPct: 0, throughputMbps: null, bytesTransferred: null, durationMs: 900, ranAt: "2026-12-19T08:00:00Z" },
    });
    await script(view, "wifi_surveyor_run", ran);
    const test1 = view.mark();
    await ws.getByRole("button", { name: "Run test" }).click();
    await view.dialog().getByRole("heading", { name: "Run a latency test to Cloudflare DNS (1.1.1.1)" }).waitFor();
    await confirmDialog(view, "Run test");
    assert.deepEqual(view.since(test1, "wifi_surveyor_run").map((c) => c.body), [{ kind: "latency", destinationId: "cloudflare_dns" }]);
    const logged = await actionEntry(test1);
    assert.deepEqual([logged.module, logged.summary, logged.command], ["Wi-Fi Surveyor", "Latency 12.0 ms.", "ping"]);
    await ws.getByText("12.0 ms average · 1.5 ms jitter · 0.0 % loss").waitFor();

    // Another allowed destination offers only its own kinds.
    await destination.selectOption("apple_captive");
    const kinds = await ws.getByLabel("Test").locator("option").evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(kinds, ["latency", "throughput"]);
    await ws.getByLabel("Test").selectOption("throughput");
    const test2 = view.mark();
    await ws.getByRole("button", { name: "Run test" }).click();
    await confirmDialog(view, "Run test");
    assert.deepEqual(view.since(test2, "wifi_surveyor_run").map((c) => c.body), [{ kind: "throughput", destinationId: "apple_captive" }]);
    await shootBoth("wifisurveyor-expert-runs", ".wifi-surveyor");
    await unscript(view, "wifi_surveyor_run");

    // A survey in progress shows its busy state; the answer, held back until then, comes from the core.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await view.page.route("**/__velk/invoke/wifi_surveyor_survey", async (route) => {
      await held;
      await route.continue();
    });
    const again = view.mark();
    await ws.getByRole("button", { name: "Survey again" }).click();
    await ws.getByText("Surveying the Wi-Fi radio and nearby networks…").waitFor();
    assert.equal(await ws.getAttribute("aria-busy"), "true");
    assert.equal(await ws.getByRole("button", { name: "Survey again" }).isDisabled(), true);
    await shoot(view, "wifisurveyor-expert-busy-1280x800", ".wifi-surveyor");
    release();
    await readEntry(view, again, "wifi_surveyor_survey");
    await settled(".wifi-surveyor");
    assert.equal(await ws.getByText("Surveying the Wi-Fi radio and nearby networks…").isHidden(), true);
    await view.page.unroute("**/__velk/invoke/wifi_surveyor_survey");
  });

  test("Maintenance: status read, manual and forced runs and a schedule change, logged without a confirmation", async () => {
    await level("pro");
    const mark = await open("maintenance");
    const entry = await readEntry(view, mark, "maintenance_status");
    assert.match(entry.summary, /^Maintenance schedule — \d of 6 checks due$/);
    assert.match(entry.result, /^Local scheduler — no background service in v1\./);
    const mt = view.page.locator(".maintenance");
    await settled(".maintenance");
    await mt.getByText("Scheduled checks are ALWAYS read-only.", { exact: false }).waitFor();
    await noInternals(".maintenance");
    await shootBoth("maintenance-pro", ".maintenance");
    // The scheduler's platform note is folded under the technical note.
    assert.equal(await mt.getByText("Local scheduler", { exact: false }).isVisible(), false);
    await mt.locator(".technical-note summary").click();
    await mt.getByText("Local scheduler — no background service in v1.", { exact: false }).waitFor();

    const manual = view.mark();
    await mt.getByRole("button", { name: "Run due checks" }).click();
    await until("the manual run", () => view.entries(manual).find((e) => e.command === "maintenance_run_due manual"));
    assert.deepEqual(view.since(manual, "maintenance_run_due").map((c) => c.body), [{ trigger: "manual", forceAll: false }]);
    assert.equal(await view.dialog().count(), 0);

    const forced = view.mark();
    await mt.getByRole("button", { name: "Run all checks now" }).click();
    const run = await until("the forced run", () => view.entries(forced).find((e) => e.command === "maintenance_run_due forceAll"));
    assert.deepEqual(view.since(forced, "maintenance_run_due").map((c) => c.body), [{ trigger: "forceAll", forceAll: true }]);
    assert.equal(run.kind, "action");
    assert.match(run.summary, /^6 check\(s\) completed/);
    await mt.locator(".card-title", { hasText: "Last run" }).waitFor();
    await settled(".maintenance");
    await noInternals(".maintenance");

    // A period out of range calls nothing; a good one is saved at once and logged.
    const days = mt.getByLabel("Days between runs of Storage health snapshot");
    const bad = view.mark();
    await days.fill("0");
    await days.press("Tab");
    await until("the refusal", async () => /enter a whole number from 1 to 365/.test(await mt.locator(".status-line").innerText()));
    assert.equal(view.since(bad, "maintenance_set_schedule").length, 0);
    const set = view.mark();
    await days.fill("14");
    await days.press("Tab");
    const saved = await until("the schedule entry", () => view.entries(set).find((e) => e.command === "maintenance_set_schedule"));
    assert.deepEqual(view.since(set, "maintenance_set_schedule").map((c) => c.body), [{ update: { kind: "storageHealth", frequencyDays: 14, enabled: true } }]);
    assert.deepEqual([saved.kind, saved.summary], ["action", "Maintenance schedule — Storage health snapshot: every 14 days"]);
    assert.equal(await view.dialog().count(), 0);
    await mt.getByText("Every 14 days", { exact: false }).first().waitFor();
    const off = view.mark();
    await mt.getByLabel("Run Value Ledger summary").uncheck();
    await until("the switch-off", () => view.since(off, "maintenance_set_schedule").length === 1);
    assert.deepEqual(view.since(off, "maintenance_set_schedule")[0].body, { update: { kind: "ledgerSummary", frequencyDays: 30, enabled: false } });
    // Put back as it was, for the next read of this profile.
    const on = view.mark();
    await mt.getByLabel("Run Value Ledger summary").check();
    await until("the switch-on", () => view.since(on, "maintenance_set_schedule").length === 1);

    await level("expert");
    const again = await open("maintenance");
    await readEntry(view, again, "maintenance_status");
    await settled(".maintenance");
    await shootBoth("maintenance-expert", ".maintenance");
  });
});
