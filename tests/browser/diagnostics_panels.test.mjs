// The diagnostics panels in the real `ostel` against Debian's chromium:
// Vitals with its full refresh into the visit (machine in the header, posture
// before and after); Deep Diagnostics with the machine profile saved through
// the shell's file access; Rara Zavidi's volume choice, repair, snapshot and
// thinning, and the Windows repairs with a Windows user agent; Network
// Analyzer's reads, a refused host and DNS list, ping and the DNS change; Log
// & Crash's search and an excerpt. Changes that would alter this machine are
// answered through the test's route and the test checks what the page sent.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, until } from "./harness.mjs";
import { answerPathAsk, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, chooseLevel, shootSizes, closePanelRuns } from "./panels.mjs";

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36 Edg/124.0";
const PANELS = { vitals: ".vitals", diagnostics: ".deep-diagnostics", disk: ".disk-doctor", network: ".network-analyzer", logs: ".log-crash" };
const ok = (summary, extra = {}) => ({ ok: true, summary, detail: "", command: "", ...extra });
const check = (id, state) => ({ id, label: id, state, detail: "", weight: 10, remediation: null, autoFixable: false });

describe("diagnostics panels", () => {
  // A launch URL admits one page: the tests share one page and change its
  // level; the Windows page has an ostel of its own.
  let browser, ostel, shared;
  const views = [];
  const others = [];
  async function page(level) {
    if (!shared) {
      shared = await openPanelPage(browser, ostel, level);
      views.push(shared);
    } else {
      // Away from the panels first: a level change mounts the shown module again.
      await openModule(shared, "fieldcare");
      await chooseLevel(shared, level);
    }
    return shared;
  }
  // Going through another module first mounts a fresh panel.
  async function open(view, id) {
    await openModule(view, "fieldcare");
    await openModule(view, id);
  }
  const panel = (view, id) => view.page.locator(PANELS[id]);
  const settled = (view, id) => until(`${id} to finish reading`, async () => (await panel(view, id).getAttribute("aria-busy")) === "false");
  const shootBoth = (view, name, sel) => shootSizes(view, name, sel);
  /** An expert module at pro: its card in place of the panel, and none of its reads. */
  async function lockedAtPro(id, read) {
    const view = await page("pro");
    const mark = view.mark();
    await open(view, id);
    await view.page.locator(".lock-card").waitFor();
    assert.equal(await panel(view, id).count(), 0);
    assert.equal(view.since(mark, read).length, 0);
    await shootBoth(view, `${id}-pro`, ".lock-card");
  }

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel();
  });
  after(() => closePanelRuns(views, browser, [ostel, ...others]));

  test("Vitals: the four reads, and a full refresh that records the machine and the posture before and after", async () => {
    for (const level of ["pro", "expert"]) {
      const view = await page(level);
      const mark = view.mark();
      await open(view, "vitals");
      const entry = await readEntry(view, mark, "vitals_read");
      assert.match(entry.summary, /^Vitals — CPU \d+ %, memory [\d.]+ GB of [\d.]+ GB, disk [\d.]+ GB of [\d.]+ GB$/);
      await settled(view, "vitals");
      for (const c of ["vitals_read", "battery_report", "network_status", "thermal_read"]) assert.equal(view.since(mark, c).length, 1, c);
      assert.equal(view.since(mark, "security_posture").length, 0);
      await panel(view, "vitals").locator(".tile-label", { hasText: "Processor" }).waitFor();
      await shootBoth(view, `vitals-${level}`, PANELS.vitals);
    }

    // The full refresh: the machine read here goes into the header, the first
    // measured posture is the visit's "before", the next its "after".
    // Still the expert panel of the last round.
    const view = shared;
    const vt = panel(view, "vitals");
    await script(view, "machine_identity", { model: "Bench Tower 7", chip: "Test CPU", serial: "SN-42", osVersion: "Debian 12", osBuild: "6.1", hostName: "bench-7" });
    let score = 62;
    await script(view, "security_posture", () => ({ score, verdict: "adequate", checks: [check("firewall", "pass"), check("disk_encryption", "warn")], scannedAt: "2026-01-01T00:00:00Z" }));
    const mark = view.mark();
    await vt.getByRole("button", { name: "Full refresh" }).click();
    await until("the posture entry", () => view.entries(mark).find((e) => e.command === "security_posture"));
    await settled(view, "vitals");
    for (const c of ["vitals_read", "battery_report", "network_status", "thermal_read", "machine_identity", "security_posture"]) assert.equal(view.since(mark, c).length, 1, c);
    assert.equal(view.entries(mark).find((e) => e.command === "security_posture").summary, "Security posture scanned — score 62/100 (Good).");
    await view.page.locator(".header .machine-model", { hasText: "Bench Tower 7 · Test CPU" }).waitFor();
    await vt.getByText("Protection this visit: 62/100 at the first check.").waitFor();
    score = 70;
    await vt.getByRole("button", { name: "Full refresh" }).click();
    await vt.getByText("Protection this visit: 62/100 before, 70/100 now.").waitFor();
    await shootBoth(view, "vitals-expert-full-refresh", PANELS.vitals);
    await unscript(view, "security_posture");
    await unscript(view, "machine_identity");
  });

  test("Deep Diagnostics: its card at pro; at expert inventory and crash summary together, warranty notes in the visit", async () => {
    await lockedAtPro("diagnostics", "diagnostics_inventory");
    const view = await page("expert");
    const mark = view.mark();
    await open(view, "diagnostics");
    await readEntry(view, mark, "diagnostics_inventory");
    await readEntry(view, mark, "diagnostics_crash_summary");
    await settled(view, "diagnostics");
    const dg = panel(view, "diagnostics");
    await dg.locator(".card-title", { hasText: "Hardware" }).waitFor();
    // The tools' own failure text is replaced by a plain sentence.
    const text = await dg.innerText();
    assert.doesNotMatch(text, /powershell|os error|Unavailable:/i);
    await dg.getByLabel("Warranty notes for this visit").fill("Warranty until 2027-03, claim W-1182.");
    await shootBoth(view, "diagnostics-expert", PANELS.diagnostics);
    // The refresh stands in for a change: both reads again.
    const again = view.mark();
    await dg.getByRole("button", { name: "Refresh" }).click();
    await readEntry(view, again, "diagnostics_inventory");
    await readEntry(view, again, "diagnostics_crash_summary");
    await settled(view, "diagnostics");
    assert.equal(await dg.getByLabel("Warranty notes for this visit").inputValue(), "Warranty until 2027-03, claim W-1182.");
  });

  test("Deep Diagnostics: the machine profile saved below Downloads, read back; outside the scope and cancelled write nothing", async () => {
    const view = await page("expert");
    await open(view, "diagnostics");
    await settled(view, "diagnostics");
    const dg = panel(view, "diagnostics");
    const downloads = ostel.downloadsDir;
    const exportBtn = dg.getByRole("button", { name: "Export profile (JSON)" });

    // Saved: the typed path below the test's Downloads folder.
    const target = join(downloads, "bench-profile.json");
    let mark = view.mark();
    await exportBtn.click();
    const offered = await answerPathAsk(view.page, target);
    const named = /\/VELK-machine-profile-(\d{4}-\d{2}-\d{2})\.json$/.exec(offered);
    assert.ok(named && offered.startsWith(`${downloads}/`), offered);
    const logged = await until("the export entry", () => view.entries(mark).find((e) => e.summary === "Machine profile exported to JSON."));
    assert.equal(logged.kind, "action");
    assert.equal(logged.result, target);
    assert.equal(view.since(mark, "plugin:fs|write_text_file").length, 1);
    const written = readFileSync(target, "utf8");
    assert.match(written, /^\{\n {2}"/);
    const profile = JSON.parse(written);
    assert.ok(Array.isArray(profile.sections) && profile.sections.length > 0);
    // The default name carries the scan's date.
    assert.equal(profile.scannedAt.slice(0, 10), named[1]);
    assert.equal(profile.warrantyNotes, "Warranty until 2027-03, claim W-1182.");
    assert.equal(typeof profile.crashSummary?.totalCrashes, "number");
    await dg.locator(".status-line", { hasText: "Machine profile exported to JSON" }).waitFor();

    // Outside the scope: refused, nothing written, nothing logged as exported.
    const outside = join(ostel.root, "home", "outside-profile.json");
    mark = view.mark();
    await exportBtn.click();
    await answerPathAsk(view.page, outside);
    await dg.locator(".status-line.status-error", { hasText: "The profile was not saved" }).waitFor();
    assert.equal(existsSync(outside), false);
    assert.equal(view.entries(mark).filter((e) => e.summary === "Machine profile exported to JSON.").length, 0);

    // Cancelled: no write at all.
    const before = readdirSync(downloads, { recursive: true }).length;
    mark = view.mark();
    await exportBtn.click();
    await answerPathAsk(view.page, null);
    await dg.locator(".status-line", { hasText: "Export cancelled — no path chosen." }).waitFor();
    assert.equal(view.since(mark, "plugin:fs|write_text_file").length, 0);
    assert.equal(readdirSync(downloads, { recursive: true }).length, before);
  });

  test("Rara Zavidi: selects \"/\" and lists the volumes; repair, safety snapshot and thinning with what the page sent", async () => {
    for (const level of ["pro", "expert"]) {
      const view = await page(level);
      const mark = view.mark();
      await open(view, "disk");
      const entry = await readEntry(view, mark, "disk_overview");
      assert.match(entry.summary, /^Disk overview — \d+ volumes?$/);
      await settled(view, "disk");
      const dd = panel(view, "disk");
      assert.equal(await dd.getByLabel("Volume").inputValue(), "/");
      await dd.locator(".care-name", { hasText: "(/)" }).first().waitFor();
      assert.equal(await dd.getByRole("button", { name: "Run System File Checker" }).count(), 0);
      assert.equal(await dd.getByRole("button", { name: "Run DISM health restore" }).count(), 0);
      await shootBoth(view, `disk-${level}`, PANELS.disk);
    }
    // Still the expert panel of the last round.
    const view = shared;
    const dd = panel(view, "disk");

    await script(view, "disk_repair_volume", ok("Volume / repaired: no problems found.", { command: "fsck -y /" }));
    let mark = view.mark();
    await dd.getByRole("button", { name: "Repair volume" }).click();
    await view.dialog().getByText("Undo: Roll back with the local snapshot made first.").waitFor();
    await confirmDialog(view, "Repair volume");
    assert.deepEqual(view.since(mark, "disk_repair_volume").map((c) => c.body), [{ mountPoint: "/" }]);
    assert.equal(view.since(mark, "disk_create_snapshot").length, 0);
    const repaired = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(repaired.summary, "Volume / repaired: no problems found.");
    assert.equal(repaired.command, "fsck -y /");
    await dd.locator(".status-line", { hasText: "Volume / repaired" }).waitFor();
    await unscript(view, "disk_repair_volume");

    // A verify asks first, says it can take minutes, and is logged as an action.
    await script(view, "disk_verify_volume", ok("Volume / verified: no problems found.", { command: "fsck -n /" }));
    mark = view.mark();
    await dd.getByRole("button", { name: "Verify volume" }).click();
    await view.dialog().getByText(/can take several minutes \(up to about 12\)/).waitFor();
    assert.equal(view.since(mark, "disk_verify_volume").length, 0);
    await shootBoth(view, "disk-expert-verify-confirmation", ".modal");
    await confirmDialog(view, "Verify volume");
    assert.deepEqual(view.since(mark, "disk_verify_volume").map((c) => c.body), [{ mountPoint: "/" }]);
    const verified = view.entries(mark).find((e) => e.command === "fsck -n /");
    assert.equal(verified.kind, "action");
    assert.equal(verified.summary, "Volume / verified: no problems found.");
    await dd.locator(".status-line", { hasText: "Volume / verified" }).waitFor();
    await unscript(view, "disk_verify_volume");

    await script(view, "disk_create_snapshot", ok("Local snapshot created.", { command: "disk_create_snapshot" }));
    mark = view.mark();
    await dd.getByRole("button", { name: "Create safety snapshot" }).click();
    await confirmDialog(view, "Create snapshot");
    assert.deepEqual(view.since(mark, "disk_create_snapshot").map((c) => c.body), [{ note: "VELK safety snapshot" }]);
    await unscript(view, "disk_create_snapshot");

    // Thinning cannot be undone: the token for "tm-thin" is fetched after the
    // confirmation and sent with the deleting command.
    await script(view, "disk_purge_local_tm_snapshots", ok("2 local snapshots thinned.", { command: "tmutil thinlocalsnapshots" }));
    mark = view.mark();
    await dd.getByRole("button", { name: "Thin local snapshots" }).click();
    await view.dialog().getByText("Irreversible — not moved to VELK quarantine. Cannot be undone here.").waitFor();
    assert.equal(view.since(mark, "issue_purge_confirmation").length, 0);
    await confirmDialog(view, "Thin snapshots");
    const [token] = view.since(mark, "issue_purge_confirmation");
    assert.deepEqual(token.body, { subject: "tm-thin" });
    const [purge] = view.since(mark, "disk_purge_local_tm_snapshots");
    const issued = typeof token.answer === "string" ? token.answer : token.answer?.token ?? token.answer?.confirmationToken;
    assert.deepEqual(purge.body, { consent: true, confirmationToken: issued });
    assert.equal(view.entries(mark).find((e) => e.kind === "irreversible")?.summary, "2 local snapshots thinned.");
    await unscript(view, "disk_purge_local_tm_snapshots");
  });

  test("Rara Zavidi with a Windows user agent: System File Checker and DISM through the guarded action", async () => {
    const own = startPanelOstel();
    others.push(own);
    const view = await openPanelPage(browser, own, "pro", undefined, { userAgent: WINDOWS_UA });
    views.push(view);
    await open(view, "disk");
    await settled(view, "disk");
    const dd = panel(view, "disk");
    // No "C:\" here: the first reported volume is selected.
    assert.equal(await dd.getByLabel("Volume").inputValue(), "/");
    assert.equal(await dd.getByRole("button", { name: "Create safety snapshot" }).count(), 0);
    assert.equal(await dd.getByRole("button", { name: "Thin local snapshots" }).count(), 0);
    await shootBoth(view, "disk-pro-windows", PANELS.disk);
    for (const [button, command, confirm, summary] of [
      ["Run System File Checker", "disk_sfc_scannow", "Run System File Checker", "System File Checker found no integrity violations."],
      ["Run DISM health restore", "disk_dism_restore_health", "Run DISM", "The component store was repaired."],
    ]) {
      await script(view, command, ok(summary, { command }));
      const mark = view.mark();
      await dd.getByRole("button", { name: button }).click();
      await view.dialog().getByLabel("Create a restore point first").waitFor();
      await confirmDialog(view, confirm);
      assert.equal(view.since(mark, command).length, 1);
      assert.equal(view.since(mark, "disk_create_snapshot").length, 0);
      assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, summary);
      await unscript(view, command);
    }
  });

  test("Network Analyzer: four reads together, a refused host and DNS list call nothing, ping, and Set DNS with the current servers as undo", async () => {
    for (const level of ["pro", "expert"]) {
      const view = await page(level);
      const mark = view.mark();
      await open(view, "network");
      // The ladder takes seconds: the panel is busy meanwhile and counts the checks done.
      if (level === "pro") await panel(view, "network").locator(".care-busy", { hasText: /Checking the connection… \([0-3] of 4 checks done\)/ }).waitFor();
      await readEntry(view, mark, "network_connectivity_ladder");
      await settled(view, "network");
      for (const c of ["network_connectivity_ladder", "network_dns_info", "network_wifi_scan", "network_proxy_state"]) assert.equal(view.since(mark, c).length, 1, c);
      const na = panel(view, "network");
      await na.locator(".na-ladder .step").first().waitFor();
      assert.doesNotMatch(await na.innerText(), /powershell|os error|Unavailable:/i);
      await shootBoth(view, `network-${level}`, PANELS.network);
    }
    // Still the expert panel of the last round.
    const view = shared;
    const na = panel(view, "network");

    // Refused before any call, with a clear message.
    let mark = view.mark();
    for (const [host, message] of [
      ["-f example.org", "A host cannot begin with “-”."],
      ["   ", "Enter a host name or IP address first."],
      ["example.org -c 1000", "A host cannot contain spaces."],
      ["example.org;reboot", "A host cannot contain characters such as"],
    ]) {
      await na.getByLabel("Host").fill(host);
      await na.getByRole("button", { name: "Ping" }).click();
      await na.getByRole("alert").filter({ hasText: message }).waitFor();
      await na.getByRole("button", { name: "Traceroute" }).click();
    }
    await na.getByLabel("Host").fill("-f example.org");
    await na.getByRole("button", { name: "Ping" }).click();
    await shoot(view, "network-expert-refused-host", PANELS.network);
    assert.equal(view.since(mark, "network_ping").length + view.since(mark, "network_traceroute").length, 0);

    // A ping of the loopback address, trimmed first.
    mark = view.mark();
    await na.getByLabel("Host").fill("  127.0.0.1 ");
    await na.getByRole("button", { name: "Ping" }).click();
    await na.locator(".na-output", { hasText: "127.0.0.1" }).waitFor();
    assert.deepEqual(view.since(mark, "network_ping").map((c) => c.body), [{ host: "127.0.0.1" }]);
    const pinged = await until("the ping entry", () => view.entries(mark).find((e) => /^Ping /.test(e.summary)));
    assert.equal(pinged.kind, "read");
    assert.equal(pinged.summary, "Ping 127.0.0.1 — answered");

    // Set DNS: an empty list or a name is refused before any call; a good list
    // is confirmed with the current servers as the undo line.
    mark = view.mark();
    for (const [servers, message] of [["", "Enter at least one DNS server address"], ["1.1.1.1, dns.example", "“dns.example” is not an IP address."]]) {
      await na.getByLabel("DNS servers").fill(servers);
      await na.getByRole("button", { name: "Set DNS" }).click();
      await na.getByRole("alert").filter({ hasText: message }).waitFor();
    }
    assert.equal(await view.dialog().count(), 0);
    assert.equal(view.since(mark, "network_set_dns").length, 0);
    const current = (await na.locator(".fleet-facts dd.mono").first().innerText()).trim();
    await script(view, "network_set_dns", ok("DNS servers set to 1.1.1.1, 9.9.9.9.", { command: "network_set_dns" }));
    await na.getByLabel("DNS servers").fill("1.1.1.1, 9.9.9.9");
    await na.getByRole("button", { name: "Set DNS" }).click();
    const undo = current === "none reported" ? "Undo: Set DNS back to automatic (from the network)." : `Undo: Set DNS back to ${current}.`;
    await view.dialog().getByText(undo).waitFor();
    await shoot(view, "network-expert-set-dns-confirm", ".modal");
    await confirmDialog(view, "Set DNS");
    assert.deepEqual(view.since(mark, "network_set_dns").map((c) => c.body), [{ servers: ["1.1.1.1", "9.9.9.9"] }]);
    const changed = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(changed.summary, "DNS servers set to 1.1.1.1, 9.9.9.9.");
    assert.equal(changed.undoHint, undo.slice("Undo: ".length));
    await unscript(view, "network_set_dns");

    await script(view, "network_flush_dns", ok("DNS cache flushed.", { command: "resolvectl flush-caches" }));
    mark = view.mark();
    await na.getByRole("button", { name: "Flush DNS cache" }).click();
    await confirmDialog(view, "Flush DNS cache");
    assert.equal(view.since(mark, "network_flush_dns").length, 1);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "DNS cache flushed.");
    await unscript(view, "network_flush_dns");
  });

  test("Log & Crash: its card at pro; at expert presets and crash reports, a search with its hours, an excerpt by path", async () => {
    await lockedAtPro("logs", "logs_crash_browse");
    const view = await page("expert");
    // A report in a crash-report folder, which the excerpt reads.
    const report = join(ostel.root, "home", "CrashDumps", "app.crash");
    mkdirSync(join(ostel.root, "home", "CrashDumps"), { recursive: true });
    writeFileSync(report, "Faulting application name: app.exe, version: 2.4.1.0\nException code: 0xc0000005\nFault offset: 0x0001a2b3\n");
    await script(view, "logs_crash_browse", { items: [{ name: "app.crash", path: report, modified: "2026-01-01T10:00:00Z", kind: "crash" }], plainEnglish: "1 crash report.", scannedAt: "2026-01-01T10:00:00Z" });
    const mark = view.mark();
    await open(view, "logs");
    await readEntry(view, mark, "logs_crash_browse");
    await settled(view, "logs");
    assert.equal(view.since(mark, "logs_presets").length, 1);
    const lc = panel(view, "logs");
    await lc.getByRole("button", { name: "Errors / warnings" }).waitFor();

    const search = view.mark();
    await lc.getByLabel("Search the logs").fill("disk error");
    await lc.getByLabel("Period").selectOption({ label: "Last 3 days" });
    await lc.getByRole("button", { name: "Search", exact: true }).click();
    const entry = await until("the search entry", () => view.entries(search).find((e) => /^Log search /.test(e.summary)));
    assert.deepEqual(view.since(search, "logs_search").map((c) => c.body), [{ query: "disk error", hours: 72 }]);
    assert.match(entry.summary, /^Log search “disk error” over 72 h — \d+ entr(y|ies)$/);
    // A preset fills the query with its predicate and searches.
    const preset = view.mark();
    await lc.getByRole("button", { name: "Application Error" }).click();
    await until("the preset search", () => view.since(preset, "logs_search").length === 1);
    assert.deepEqual(view.since(preset, "logs_search")[0].body, { query: "Application Error", hours: 72 });
    assert.equal(await lc.getByLabel("Search the logs").inputValue(), "Application Error");

    const ex = view.mark();
    await lc.getByRole("button", { name: "Show excerpt of app.crash" }).click();
    await lc.locator(".card-title", { hasText: "Excerpt: app.crash" }).waitFor();
    assert.deepEqual(view.since(ex, "logs_panic_excerpt").map((c) => c.body), [{ path: report }]);
    await readEntry(view, ex, "logs_panic_excerpt");
    await lc.getByText("Exception code: 0xc0000005", { exact: false }).waitFor();
    await shootBoth(view, "logs-expert", PANELS.logs);
    await unscript(view, "logs_crash_browse");
  });
});
