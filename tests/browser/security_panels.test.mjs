// The protection and security panels in the real `ostel` against Debian's
// chromium: Security Centre at easy (through the Protection area) and expert,
// its "Harden" through the guarded action with the snapshot, its time limits
// on the page clock with an abandoned posture kept out of the visit; Live
// Monitor's live view with a Windows user agent, its switch and its timers
// ending with the panel; Privacy Auditor's review, level and footprint
// reclaim. Changes that would alter this machine are answered through the
// test's route and the test checks what the page sent.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, until } from "./harness.mjs";
import { confirmDialog, dialogClosed, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, VIEWPORTS, chooseLevel, shootSizes, closePanelRuns } from "./panels.mjs";

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36 Edg/124.0";
const POSTURE_ENTRY = /^Security posture scanned — score \d+\/100 \((Excellent|Good|Needs attention|At risk|Not checked)\)\.$/;
const NOT_MEASURED_ENTRY = "Security posture not measured — no check could run.";
const ok = (summary, extra = {}) => ({ ok: true, summary, detail: "", command: "", ...extra });

describe("protection and security panels", () => {
  // A launch URL admits one page: the tests share one page and change its
  // level, and Live Monitor's Windows page has an ostel of its own.
  let browser, ostel, shared;
  const views = [];
  const others = [];
  /** `own`: a page of its own ostel, e.g. with a Windows user agent or a fresh visit. */
  async function page(level, { own = false, ...options } = {}) {
    if (own) {
      const o = startPanelOstel();
      others.push(o);
      const view = await openPanelPage(browser, o, level, undefined, options);
      views.push(view);
      return view;
    }
    if (!shared) {
      shared = await openPanelPage(browser, ostel, level);
      views.push(shared);
    } else {
      await chooseLevel(shared, level);
    }
    return shared;
  }
  // The shell may reopen the last module at load: going through another
  // module first mounts a fresh panel.
  async function open(view, id, easy = null) {
    if (!easy) await openModule(view, "fieldcare");
    await openModule(view, id, easy);
  }
  const settled = (view, sel) => until(`${sel} to finish reading`, async () => (await view.page.locator(sel).getAttribute("aria-busy")) !== "true");
  /** Screenshots of `id` at both sizes, named after its level. */
  const shootBoth = (view, id, level, sel) => shootSizes(view, `${id}-${level}`, sel);
  /** The same panel at expert, read again with what the test scripted, then back at pro. */
  async function shootExpert(view, id, sel, ready) {
    await page("expert");
    await open(view, id);
    await view.page.locator(sel).getByText(ready).first().waitFor();
    await settled(view, sel);
    await shootBoth(view, id, "expert", sel);
    await page("pro");
  }

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel();
  });
  after(() => closePanelRuns(views, browser, [ostel, ...others]));

  test("Security Centre at expert: persistence audit, device management, snapshot offered", async () => {
    const view = await page("expert");
    const mark = view.mark();
    await open(view, "security");
    await readEntry(view, mark, "security_persistence_audit");
    await readEntry(view, mark, "security_config_profiles");
    await settled(view, ".security-centre");
    assert.equal(view.since(mark, "security_startup_applications").length, 0);
    const sc = view.page.locator(".security-centre");
    await sc.getByText("Device management", { exact: true }).waitFor();
    await sc.locator(".card-title", { hasText: "Persistence audit" }).waitFor();
    await shootSizes(view, "security-expert", ".security-centre");
    await script(view, "helper_run", { ok: false, summary: "Hardening needs administrator rights.", detail: "", command: "helper_run harden" });
    const act = view.mark();
    await sc.getByRole("button", { name: "Harden", exact: true }).click();
    // The snapshot is offered; leaving it out makes no snapshot call.
    await view.dialog().getByLabel("Create a local snapshot first").waitFor();
    await confirmDialog(view, "Harden");
    assert.equal(view.since(act, "disk_create_snapshot").length, 0);
    // A result with ok false is logged like a success and shown.
    assert.equal(view.entries(act).find((e) => e.kind === "action")?.summary, "Hardening needs administrator rights.");
    await until("the result", async () => (await sc.locator(".status-line").innerText()).includes("Hardening needs administrator rights."));
    await unscript(view, "helper_run");
  });

  test("Live Monitor: samples every 3 s with the Windows status, the switch stops it, leaving ends its timers", async () => {
    const pro = await page("pro");
    const before = pro.mark();
    await open(pro, "monitor");
    await pro.page.locator(".lock-card").waitFor();
    assert.equal(pro.since(before, "monitor_sample").length, 0);
    await shoot(pro, "monitor-pro-1280x800", ".lock-card");

    const view = await page("expert", { own: true, userAgent: WINDOWS_UA, clock: true });
    await script(view, "security_centre_windows_status", {
      platform: "windows",
      defender: { check: { id: "defender", label: "Microsoft Defender", state: "pass", detail: "Real-time protection is on.", weight: 14, remediation: null, autoFixable: false } },
      scannedAt: "2026-01-01T00:00:00Z",
    });
    const idle = await view.intervals();
    const mark = view.mark();
    await open(view, "monitor");
    const lm = view.page.locator(".live-monitor");
    await lm.getByText("Microsoft Defender").waitFor();
    await until("the first sample", () => view.since(mark, "monitor_sample").length === 1);
    assert.equal(view.since(mark, "security_centre_macos_status").length, 0);
    await view.page.clock.runFor(3_000);
    await until("the second sample", () => view.since(mark, "monitor_sample").length === 2);
    await view.page.clock.runFor(27_000);
    await until("the second status", () => view.since(mark, "security_centre_windows_status").length === 2);
    await lm.locator(".tile-value", { hasText: "%" }).first().waitFor();
    // Realtime protection is off in the test's own folders: the events line is not measured, not a flat 0.
    const events = lm.locator(".lm-events");
    assert.equal(await events.locator(".tile-value").innerText(), "not measured");
    assert.equal(await events.locator("polyline").count(), 0);
    await shootSizes(view, "monitor-expert", ".live-monitor");

    await lm.getByRole("switch", { name: "Live sampling" }).click();
    const off = view.since(mark, "monitor_sample").length;
    await view.page.clock.runFor(9_000);
    assert.equal(view.since(mark, "monitor_sample").length, off);
    await lm.getByRole("switch", { name: "Live sampling" }).click();
    await until("sampling again", () => view.since(mark, "monitor_sample").length === off + 1);
    await openModule(view, "fieldcare");
    await until("the timers to end", async () => (await view.intervals()) <= idle);
    const left = view.since(mark, "monitor_sample").length;
    await view.page.clock.runFor(9_000);
    assert.equal(view.since(mark, "monitor_sample").length, left);
    await unscript(view, "security_centre_windows_status");
  });

  test("Privacy Auditor: the review, the diagnostic-data level, footprints moved into secure quarantine", async () => {
    const view = await page("pro");
    const folder = join(ostel.root, "home", "browser-traces");
    mkdirSync(folder, { recursive: true });
    const cookie = join(folder, "Cookies");
    writeFileSync(cookie, Buffer.alloc(4096, 1));
    const review = {
      tcc: [{ service: "Advertising ID", detail: "On for 3 apps.", note: "" }],
      footprints: [
        { id: "c1", browser: "Chrome", kind: "cookies", path: cookie, sizeBytes: 4096, riskNote: "Signs you out of websites." },
        { id: "c2", browser: "Edge", kind: "history", path: join(folder, "History"), sizeBytes: 10, riskNote: "" },
      ],
      totalFootprintBytes: 4106, note: "", scannedAt: "2026-01-01T00:00:00Z", telemetryLevel: 3, telemetryDetail: "",
    };
    await script(view, "privacy_scan", review);
    const mark = view.mark();
    await open(view, "privacy");
    const pa = view.page.locator(".privacy-auditor");
    await readEntry(view, mark, "privacy_scan");
    await settled(view, ".privacy-auditor");
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      await shoot(view, `privacy-pro-${viewport.width}x${viewport.height}`, ".privacy-auditor");
    }
    await view.page.setViewportSize(VIEWPORTS[0]);

    await script(view, "privacy_set_telemetry", ok("Diagnostic data set to Required.", { command: "privacy_set_telemetry 1" }));
    const lvl = view.mark();
    await pa.getByLabel("Diagnostic-data level").selectOption("1");
    await pa.getByRole("button", { name: "Apply level" }).click();
    await confirmDialog(view, "Apply level");
    assert.deepEqual(view.since(lvl, "privacy_set_telemetry").map((c) => c.body), [{ level: 1 }]);
    assert.equal(view.entries(lvl).find((e) => e.kind === "action")?.summary, "Diagnostic data set to Required.");
    await unscript(view, "privacy_set_telemetry");

    let sent = null;
    await script(view, "privacy_reclaim", (body) => {
      sent = body;
      return ok("1 footprint moved into secure quarantine.", { bytesMoved: 4096, batchId: "b-privacy", command: "privacy_reclaim" });
    });
    const act = view.mark();
    await pa.getByRole("checkbox", { name: "Select Chrome · cookies" }).check();
    await pa.getByRole("button", { name: "Set selected aside" }).click();
    await confirmDialog(view, "Move into secure quarantine");
    assert.deepEqual(sent, { paths: [cookie] });
    assert.equal(view.entries(act).find((e) => e.kind === "action")?.summary, "1 footprint moved into secure quarantine.");
    await readEntry(view, act, "privacy_scan");
    await unscript(view, "privacy_reclaim");
    await shootExpert(view, "privacy", ".privacy-auditor", "Advertising ID");
    await unscript(view, "privacy_scan");
  });
  test("Account Rescue at pro: a failed read shows in the status line, the overview and one guarded action", async () => {
    const view = await page("pro");
    // Answered as the core answers a command that has not landed in this build.
    await script(view, "auth_overview", "Command auth_overview not found", "rejected");
    await open(view, "auth");
    const ar = view.page.locator(".account-rescue");
    await until("the failure", async () => (await ar.locator(".status-line").innerText().catch(() => "")) !== "");
    assert.doesNotMatch(await ar.locator(".status-line").innerText(), /auth_overview|\{/);
    await unscript(view, "auth_overview");
    await script(view, "auth_overview", {
      filevault: { enabled: true, statusKnown: true, deferred: false, detail: "Mount=C:; ProtectionStatus=On", recoveryNote: "Ask the client for the recovery key from their Microsoft account." },
      accounts: [{ name: "anna", realName: "Anna Berg", uid: "S-1-5-21-1", isAdmin: true, isHidden: false, home: "C:\\Users\\anna" }],
      keychains: [{ path: "C:\\Users\\anna\\AppData\\Roaming\\Microsoft\\Credentials", kind: "credentials", note: "Credential Manager store path (presence only — secrets never read)." }],
      icloudNote: "", recoveryChecklist: ["Confirm the client's identity.", "Reset the password from an administrator account."], scannedAt: "2026-01-01T00:00:00Z",
    });
    const mark = view.mark();
    await ar.getByRole("button", { name: "Refresh" }).click();
    const entry = await readEntry(view, mark, "auth_overview");
    assert.equal(entry.summary, "Account overview — 1 local account");
    await ar.getByText("Anna Berg (anna)").waitFor();
    await shootBoth(view, "auth", "pro", ".account-rescue");
    await script(view, "auth_open_users_settings", ok("Opened Settings → Accounts.", { command: "auth_open_users_settings" }));
    const act = view.mark();
    await ar.getByRole("button", { name: "Open account settings" }).click();
    await confirmDialog(view, "Open settings");
    assert.equal(view.since(act, "auth_open_users_settings").length, 1);
    assert.equal(view.entries(act).find((e) => e.kind === "action")?.summary, "Opened Settings → Accounts.");
    await unscript(view, "auth_open_users_settings");
    await shootExpert(view, "auth", ".account-rescue", "Anna Berg (anna)");
    await unscript(view, "auth_overview");
  });

  test("Update & Patch at pro: the scan, a dry-run preview logged before the confirmation, one item applied", async () => {
    const view = await page("pro");
    await script(view, "update_posture_scan", {
      ok: true, summary: "1 update available.", outdatedCount: 1, unknownCount: 0, currentCount: 4, platformNote: "Packages from winget.", scannedAt: "2026-01-01T00:00:00Z",
      items: [{ id: "winget:7zip", name: "7-Zip", source: "winget", installedVersion: "23.01", availableVersion: "24.08", state: "outdated", riskFraming: "A routine update of a file tool.", updateHandle: "7zip.7zip", canUpdate: true }],
    });
    const mark = view.mark();
    await open(view, "updateposture");
    const up = view.page.locator(".update-posture");
    const entry = await readEntry(view, mark, "update_posture_scan");
    assert.equal(entry.summary, "1 update available.");
    assert.equal(entry.result, "Packages from winget.");
    await shootBoth(view, "updateposture", "pro", ".update-posture");
    await script(view, "update_posture_apply", (body) => ({
      ok: false, summary: "Unavailable: per-item updates are not implemented on Windows yet.", detail: `Refused apply for \`${body.itemId}\`.`,
      command: "update_posture_apply", itemId: body.itemId, ledgerEntryId: null, comparisonId: null,
    }));
    const act = view.mark();
    await up.getByRole("button", { name: "Update 7-Zip" }).click();
    await view.dialog().waitFor();
    // The preview is in the log before anything is confirmed.
    assert.equal(view.entries(act)[0]?.summary, "Dry-run preview: would update 7-Zip from 23.01 to 24.08");
    assert.equal(view.since(act, "update_posture_apply").length, 0);
    await confirmDialog(view, "Update");
    assert.deepEqual(view.since(act, "update_posture_apply").map((c) => c.body), [{ itemId: "winget:7zip" }]);
    assert.equal(view.entries(act).find((e) => e.kind === "action")?.summary, "Unavailable: per-item updates are not implemented on Windows yet.");
    await up.getByText("Update not applied").waitFor();
    await unscript(view, "update_posture_apply");
    await shootExpert(view, "updateposture", ".update-posture", "7-Zip");
    await unscript(view, "update_posture_scan");
  });

  test("Remote & Fleet: the lock card at pro; at expert a refused process id makes no call, a kill, SSH and a snapshot restore are confirmed", async () => {
    const view = await page("pro");
    let mark = view.mark();
    await open(view, "fleet");
    await view.page.locator(".lock-card").waitFor();
    assert.equal(view.since(mark, "fleet_overview").length, 0);
    await shoot(view, "fleet-pro-1280x800", ".lock-card");
    await page("expert");
    for (const [c, a] of Object.entries({
      fleet_remote_status: {
        hostName: "TECH-BENCH", localHostname: "tech-bench", ipAddresses: ["192.168.1.20"],
        services: [{ id: "rdp", label: "Remote Desktop", enabled: false, detail: "off" }, { id: "ssh", label: "OpenSSH server", enabled: false, detail: "not installed" }],
        enableChecklist: [], note: "", scannedAt: "2026-12-19T10:00:00Z",
      },
      fleet_overview: {
        site: "Main office", path: "", complianceSummary: "1 device in the site fleet.", scannedAt: "2026-12-19T10:00:00Z",
        devices: [{ id: "d1", site: "Main office", hostName: "FRONT-DESK", model: "", serial: "", osVersion: "", filevault: "", firewall: "", gatekeeper: "", sip: "", postureScore: 80, capturedAt: "2026-12-18T09:30:00Z", notes: "" }],
      },
      fleet_get_status: {
        agent: { enabled: false, running: false, wssEndpoint: "", agentId: "", lastHeartbeatUnixMs: null, inboundCommands: 0, alertCount: 0, must4Note: "" },
        isolation: "unavailable", plannedIsolateRules: [], policy: { docWriteThreshold: 0, ransomExtThreshold: 0, protectedRoots: 0, allowlist: 0 },
        alerts: [], inventoryDevices: 1, must4Note: "",
      },
    })) await script(view, c, a);
    mark = view.mark();
    await open(view, "fleet");
    const rf = view.page.locator(".remote-fleet");
    await readEntry(view, mark, "fleet_overview");
    await rf.getByText("FRONT-DESK").waitFor();
    await shoot(view, "fleet-expert-1280x800", ".remote-fleet");
    await script(view, "fleet_kill_pid", (body) => ok(`Process ${body.pid} ended.`, { command: "fleet_kill_pid" }));
    const act = view.mark();
    for (const bad of ["0", "-4", "12.5", "abc", ""]) {
      await rf.getByLabel("Process id").fill(bad);
      await rf.getByRole("button", { name: "End process" }).click();
      assert.equal(await view.dialog().count(), 0, bad);
      assert.match(await rf.locator(".status-line").innerText(), /whole number above 0/);
    }
    assert.equal(view.since(act, "fleet_kill_pid").length, 0);
    await rf.getByLabel("Process id").fill("4242");
    await rf.getByRole("button", { name: "End process" }).click();
    await confirmDialog(view, "End process");
    assert.deepEqual(view.since(act, "fleet_kill_pid").map((c) => c.body), [{ pid: 4242, confirmed: true }]);
    assert.equal(view.entries(act).find((e) => e.kind === "action")?.summary, "Process 4242 ended.");
    await unscript(view, "fleet_kill_pid");
    // SSH and the snapshot restore would alter this machine: answered here, checked for what was sent.
    await script(view, "helper_run", ok("OpenSSH server turned on.", { command: "helper_run ssh_on" }));
    await script(view, "fleet_restore_snapshot", ok("Snapshot restored.", { command: "fleet_restore_snapshot" }));
    for (const [button, label, command, body, summary] of [
      ["Turn on SSH", "Turn on SSH", "helper_run", { actionId: "ssh_on", arg: null }, "OpenSSH server turned on."],
      ["Restore snapshot", "Restore", "fleet_restore_snapshot", { snapshotPath: null, confirmed: true }, "Snapshot restored."],
    ]) {
      const m = view.mark();
      await rf.getByRole("button", { name: button, exact: true }).click();
      await confirmDialog(view, label);
      assert.deepEqual(view.since(m, command).map((c) => c.body), [body], command);
      assert.equal(view.entries(m).find((e) => e.kind === "action")?.summary, summary);
    }
    await unscript(view, "helper_run");
    await unscript(view, "fleet_restore_snapshot");
    for (const c of ["fleet_remote_status", "fleet_overview", "fleet_get_status"]) await unscript(view, c);
  });

  test("Remote & Fleet with the real fleet commands: capture into a site, export, import, remove", async () => {
    // A fresh ostel: its fleet file and Downloads lie in its own folders.
    const view = await page("expert", { own: true });
    const home = others.at(-1);
    let mark = view.mark();
    await open(view, "fleet");
    const rf = view.page.locator(".remote-fleet");
    const empty = await readEntry(view, mark, "fleet_overview");
    assert.match(empty.summary, /^No devices/);
    assert.ok((await readEntry(view, mark, "fleet_get_status")).summary, "the status read has a summary");
    await rf.getByText("No devices are in the site fleet yet.").waitFor();
    await settled(view, ".remote-fleet");
    // This machine has no remote-access tools to ask: a failed read is not shown as "Off".
    await rf.locator(".fleet-facts").getByText("Could not be read", { exact: true }).waitFor();

    mark = view.mark();
    await rf.getByLabel("Site", { exact: true }).fill("Main office");
    await rf.getByLabel("Notes", { exact: true }).fill("Front desk");
    await rf.getByRole("button", { name: "Capture this device" }).click();
    await confirmDialog(view, "Capture");
    assert.deepEqual(view.since(mark, "fleet_capture_this_device").map((c) => c.body), [{ site: "Main office", notes: "Front desk" }]);
    assert.match(view.entries(mark).find((e) => e.kind === "action")?.summary ?? "", /^Captured .* into site fleet\.$/);
    await rf.locator(".care-row", { hasText: "Main office · Front desk" }).waitFor();
    assert.equal((await readEntry(view, mark, "fleet_overview")).summary.startsWith("1 device"), true);
    await settled(view, ".remote-fleet");
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      await shoot(view, `fleet-expert-real-${viewport.width}x${viewport.height}`, ".remote-fleet");
    }
    await view.page.setViewportSize(VIEWPORTS[0]);

    // The core writes the export into Downloads; the page shows and logs what it wrote.
    mark = view.mark();
    await rf.getByRole("button", { name: "Export fleet" }).click();
    await until("the export", async () => (await rf.locator(".status-line").innerText()).includes("Exported 1 device(s) to Downloads."));
    const downloads = join(home.root, "home", "Downloads");
    const written = readdirSync(downloads).filter((f) => /^VELK-fleet-Main_office-\d{8}-\d{6}\.json$/.test(f));
    assert.equal(written.length, 1);
    const exported = JSON.parse(readFileSync(join(downloads, written[0]), "utf8"));
    assert.equal(exported.devices[0].notes, "Front desk");
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.command.startsWith("write "), true);

    // Import: an empty field makes no call; a second device from another export is added.
    mark = view.mark();
    await rf.getByRole("button", { name: "Import", exact: true }).click();
    assert.equal(await view.dialog().count(), 0);
    assert.equal(view.since(mark, "fleet_import_json").length, 0);
    const other = { ...exported.devices[0], id: "back-office-1", hostName: "BACK-OFFICE", notes: "" };
    const json = JSON.stringify({ ...exported, devices: [other] });
    await rf.getByLabel("Fleet JSON to import").fill(json);
    await rf.getByRole("button", { name: "Import", exact: true }).click();
    await confirmDialog(view, "Import");
    assert.deepEqual(view.since(mark, "fleet_import_json").map((c) => c.body), [{ json }]);
    const row = rf.locator(".care-row", { hasText: "BACK-OFFICE" });
    await row.waitFor();
    assert.equal(await rf.locator(".care-row").count(), 2);

    mark = view.mark();
    await row.getByRole("button", { name: "Remove" }).click();
    await confirmDialog(view, "Remove");
    assert.deepEqual(view.since(mark, "fleet_remove_device").map((c) => c.body), [{ id: "back-office-1" }]);
    await until("the row to go", async () => (await row.count()) === 0);
    assert.equal(await rf.locator(".care-row").count(), 1);
    assert.doesNotMatch(await rf.innerText(), /MUST-4|netsh|powershell|\{"/i);
  });

  test("Remote & Fleet with the real fleet commands: agent started then stopped on request, isolation honestly unavailable", async () => {
    const view = await page("expert", { own: true });
    let mark = view.mark();
    await open(view, "fleet");
    const rf = view.page.locator(".remote-fleet");
    await readEntry(view, mark, "fleet_get_status");
    await rf.locator(".fleet-facts", { hasText: "Fleet agent" }).getByText("Stopped", { exact: true }).waitFor();
    // Opening the panel never starts the agent.
    assert.equal(view.since(mark, "fleet_agent_start").length, 0);
    await settled(view, ".remote-fleet");

    // Cancelling the confirmation sends nothing.
    mark = view.mark();
    await rf.getByRole("button", { name: "Start fleet agent" }).click();
    await view.dialog().getByRole("button", { name: "Cancel" }).click();
    await dialogClosed(view);
    assert.equal(view.since(mark, "fleet_agent_start").length, 0);

    await rf.getByRole("button", { name: "Start fleet agent" }).click();
    await confirmDialog(view, "Start agent");
    assert.equal(view.since(mark, "fleet_agent_start").length, 1);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "Fleet agent loop started (opt-in).");
    await rf.locator(".fleet-facts").getByText("Running", { exact: true }).waitFor();

    mark = view.mark();
    await rf.getByRole("button", { name: "Stop fleet agent" }).click();
    await confirmDialog(view, "Stop agent");
    assert.equal(view.since(mark, "fleet_agent_stop").length, 1);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "Fleet agent loop stopped.");
    await rf.locator(".fleet-facts").getByText("Stopped", { exact: true }).waitFor();

    await rf.locator(".fleet-facts").getByText("Not isolated", { exact: true }).waitFor();
    mark = view.mark();
    await rf.getByRole("button", { name: "Isolate this host" }).click();
    await confirmDialog(view, "Isolate");
    assert.deepEqual(view.since(mark, "fleet_trigger_local_isolate").map((c) => c.body), [{ confirmed: true }]);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "Isolation unavailable (honest-absent).");
    await until("the answer", async () => (await rf.locator(".status-line").innerText()).includes("Isolation unavailable (honest-absent)."));
    await rf.locator(".fleet-facts").getByText("Not available on this computer", { exact: true }).waitFor();
  });

  test("Security Centre at easy: score with its checks, startup applications, Harden with a silent snapshot", async () => {
    const view = await page("easy");
    const mark = view.mark();
    await open(view, "security", { area: "Protection", tab: "Protection" });
    const sc = view.page.locator(".security-centre");
    const entry = await readEntry(view, mark, "security_posture");
    if (entry.summary === NOT_MEASURED_ENTRY) {
      // Where no check can run (no PowerShell here) the ring shows no number.
      await sc.locator(".ring-score").first().waitFor();
      assert.equal(await sc.locator(".ring-score").first().innerText(), "—");
    } else {
      assert.match(entry.summary, POSTURE_ENTRY);
    }
    await settled(view, ".security-centre");
    assert.equal(view.since(mark, "security_startup_applications").length, 1);
    assert.equal(view.since(mark, "security_persistence_audit").length, 0);
    assert.ok(view.entries(mark).some((e) => e.kind === "read" && e.command === "security_startup_applications"));
    assert.ok(view.since(mark, "security_finding_store_load").length >= 1);
    await sc.locator(".sc-check").first().waitFor();
    // Check details that read like a tool's output are shown as plain sentences.
    assert.doesNotMatch(await sc.innerText(), /powershell|\.exe|os error/i);
    // The header shows the visit's posture.
    await view.page.getByText("Host protection").first().waitFor();
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      await shoot(view, `security-easy-${viewport.width}x${viewport.height}`, ".security-centre");
    }
    await view.page.setViewportSize(VIEWPORTS[0]);

    await script(view, "helper_run", ok("Recommended protection settings turned on.", { detail: "2 settings changed", command: "helper_run harden" }));
    await script(view, "disk_create_snapshot", ok("Local snapshot created.", { command: "disk_create_snapshot" }));
    const act = view.mark();
    await sc.getByRole("button", { name: "Harden", exact: true }).click();
    await view.dialog().getByRole("button", { name: "Harden", exact: true }).waitFor();
    assert.equal(await view.dialog().getByLabel(/snapshot|restore point/).count(), 0);
    assert.equal(await view.dialog().locator(".guard-hint").count(), 0);
    await shoot(view, "security-easy-confirmation-1280x800", ".modal");
    await confirmDialog(view, "Harden");
    assert.deepEqual(view.since(act, "helper_run").map((c) => c.body), [{ actionId: "harden", arg: null }]);
    assert.deepEqual(view.since(act, "disk_create_snapshot").map((c) => c.body), [{ note: "VELK before change (silent local snapshot)" }]);
    const logged = view.entries(act).filter((e) => e.kind === "action");
    assert.deepEqual(logged.map((e) => e.summary), ["Local snapshot created.", "Recommended protection settings turned on."]);
    assert.equal(logged[1].command, "helper_run harden");
    await until("the result", async () => (await sc.locator(".status-line").innerText()).includes("Recommended protection settings turned on."));
    await unscript(view, "helper_run");
    await unscript(view, "disk_create_snapshot");
  });

  test("Security Centre time limits: an abandoned read is not the visit's posture, and a refresh waits for it", async () => {
    const view = await page("expert", { own: true, clock: true });
    // The core never answers the posture and the profiles in this test.
    const held = [];
    for (const c of ["security_posture", "security_config_profiles"]) await view.page.route(`**/__velk/invoke/${c}`, (route) => void held.push(route));
    const mark = view.mark();
    await open(view, "security");
    await until("the reads", () => view.since(mark, "security_posture").length === 1 && view.since(mark, "security_config_profiles").length === 1);
    // The three reads are waited for together: nothing shows at the profiles' 90 s.
    await view.page.clock.runFor(90_000);
    assert.ok(!view.entries(mark).some((e) => e.command === "security_posture" || e.command === "security_config_profiles"));
    await view.page.clock.runFor(30_000);
    const entry = await until("the posture's limit", () => view.entries(mark).find((e) => e.command === "security_posture"));
    assert.equal(entry.summary, "Security posture: this check did not complete in time.");
    const profiles = await until("the profiles' limit", () => view.entries(mark).find((e) => e.command === "security_config_profiles"));
    assert.equal(profiles.summary, "Device management profiles: this check did not complete in time.");
    assert.ok(!view.entries(mark).some((e) => /score 0\/100/.test(e.summary)));
    const sc = view.page.locator(".security-centre");
    await sc.getByText("Security posture: this check did not complete in time.").waitFor();
    await sc.getByText("Not checked").first().waitFor();
    // Nothing measured: the header shows no posture ring.
    assert.equal(await view.page.getByText("This overall score is a mix. A single urgent item can still need action.").count(), 0);
    // A refresh while the abandoned reads still run starts no second one.
    await settled(view, ".security-centre");
    await sc.getByRole("button", { name: "Refresh" }).click();
    await until("the persistence re-read", () => view.since(mark, "security_persistence_audit").length === 2);
    assert.equal(view.since(mark, "security_posture").length, 1);
    assert.equal(view.since(mark, "security_config_profiles").length, 1);
    for (const r of held) await r.abort().catch(() => undefined);
    await view.context.close();
  });
});
