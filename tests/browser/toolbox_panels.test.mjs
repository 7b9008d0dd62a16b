// The toolbox, runbook, backup-assurance and peripheral-verifier panels in
// the real `ostel` against Debian's chromium. Reads run for real; tool runs
// and runbook runs are answered through the test's route and the test checks
// what the page sent, the delete token's subject and its order included.
// Backup Assurance's threshold, verified mark and drill, and the Peripheral
// Verifier's results, go to the real commands, whose stores lie in the test's
// own folder. Then the expert card at pro and screenshots of every panel at
// each of its levels.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { FLAGS, launchBrowser, until } from "./harness.mjs";
import { answerPathAsk, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, closePanelRun, VIEWPORTS, chooseLevel } from "./panels.mjs";

const PANELS = {
  toolbox: ".toolbox",
  runbooks: ".runbooks",
  runbooklibrary: ".runbook-library",
  backupassurance: ".backup-assurance",
  peripheralverifier: ".peripheral-verifier",
};
const READS = {
  toolbox: "toolbox_list",
  runbooks: "runbooks_list",
  runbooklibrary: "runbook_library_list",
  backupassurance: "backup_assurance_scan",
  peripheralverifier: "peripheral_verifier_report",
};
const EXPERT_ONLY = ["toolbox", "runbooklibrary", "peripheralverifier"];
// Chromium's own fake microphone drives the level meter.
const MEDIA_FLAGS = ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"];

describe("toolbox and record panels", () => {
  let browser, ostel, view;
  const panel = (id) => view.page.locator(PANELS[id]);
  const level = (name) => chooseLevel(view, name);

  async function open(id) {
    // A module opened again from elsewhere mounts a fresh panel.
    await openModule(view, "fieldcare");
    const mark = view.mark();
    await openModule(view, id);
    await panel(id).waitFor();
    const entry = await readEntry(view, mark, READS[id]);
    await until(`${id} to finish reading`, async () => (await panel(id).getAttribute("aria-busy")) !== "true");
    return { mark, entry };
  }

  before(async () => {
    browser = await launchBrowser([...FLAGS, ...MEDIA_FLAGS]);
    ostel = startPanelOstel({ OSTEL_PERIPHERAL_VERIFIER_ROOT: "{root}/verifier" });
    // These tools and runbooks are another system's: the page is told it runs there.
    view = await openPanelPage(browser, ostel, "expert", VIEWPORTS[0], { permissions: ["microphone"], host: { label: "macOS arm64", os: "macos", arch: "aarch64", detail: "arch=aarch64" } });
  });
  after(() => closePanelRun(view, browser, ostel));

  test("Toolbox: the allow-listed tools, a tool run confirmed with what the page sent, the helper's sample", async () => {
    const { mark, entry } = await open("toolbox");
    assert.equal(entry.summary, "Toolbox — 6 allow-listed tools");
    assert.equal(view.since(mark, "toolbox_policy_note").length, 1);
    const tb = panel("toolbox");
    await tb.getByText("Toolbox has no unrestricted terminal.", { exact: false }).waitFor();
    for (const name of ["nettop sample", "powermetrics sample", "fs_usage sample", "vm_stat", "iostat", "sysctl hw"]) {
      await tb.getByRole("button", { name: `Run ${name}`, exact: true }).waitFor();
    }

    await script(view, "toolbox_run", { id: "vm_stat", ok: true, text: "Pages free:  123456.\nPages active:  654321.", command: "vm_stat", note: "" });
    const run = view.mark();
    await tb.getByRole("button", { name: "Run vm_stat", exact: true }).click();
    await view.dialog().getByText("Memory pressure snapshot.").waitFor();
    await confirmDialog(view, "Run tool");
    assert.deepEqual(view.since(run, "toolbox_run").map((c) => c.body), [{ id: "vm_stat" }]);
    const action = view.entries(run).find((e) => e.kind === "action");
    assert.equal(action.summary, "vm_stat — sample taken.");
    assert.equal(action.command, "vm_stat");
    await tb.locator(".tool-output", { hasText: "Pages free:  123456." }).waitFor();
    await shoot(view, "toolbox-expert-output-1280x800", PANELS.toolbox);
    // A run the user cancels sends nothing.
    const cancelled = view.mark();
    await tb.getByRole("button", { name: "Run iostat", exact: true }).click();
    await view.dialog().getByRole("button", { name: "Cancel" }).click();
    assert.equal(view.since(cancelled, "toolbox_run").length, 0);
    await unscript(view, "toolbox_run");

    // The helper answers for itself and changes nothing: it runs for real.
    const helper = view.mark();
    await tb.getByRole("button", { name: "Power / thermal sample", exact: true }).click();
    await confirmDialog(view, "Take sample");
    assert.deepEqual(view.since(helper, "helper_run").map((c) => c.body), [{ actionId: "powermetrics", arg: null }]);
    assert.equal(view.entries(helper).find((e) => e.kind === "action")?.command, "powermetrics");
    await tb.locator(".status-line", { hasText: "NotApplicable — powermetrics is macOS-only." }).waitFor();
  });

  test("Toolbox viewer: one file chosen through the typed-path fallback, shown read-only", async () => {
    await open("toolbox");
    const tb = panel("toolbox");
    const file = join(ostel.downloadsDir, "settings.json");
    writeFileSync(file, '{"b":1,"a":[true,null]}');
    const mark = view.mark();
    await tb.getByRole("button", { name: "Open a file…" }).click();
    // The typed-path field starts in the Downloads folder.
    assert.ok((await answerPathAsk(view.page, file)).startsWith(ostel.downloadsDir));
    await until("the view", () => view.since(mark, "toolbox_view_file").length === 1);
    assert.deepEqual(view.since(mark, "toolbox_view_file")[0].body, { path: file });
    await tb.locator(".tool-output", { hasText: '"b": 1' }).waitFor();
    const entry = await until("the read entry", () => view.entries(mark).find((e) => e.command === "toolbox_view_file"));
    assert.equal(entry.kind, "read");
    assert.equal(entry.summary, `Viewed ${file}`);
    await shoot(view, "toolbox-expert-viewer-1280x800", PANELS.toolbox);

    // A refusal is shown as the viewer words it; a cancelled chooser asks nothing.
    const refused = view.mark();
    await tb.getByRole("button", { name: "Open a file…" }).click();
    await answerPathAsk(view.page, join(ostel.downloadsDir, "notes..txt"));
    await tb.getByText("Refused path traversal.", { exact: true }).waitFor();
    await tb.getByRole("button", { name: "Open a file…" }).click();
    await answerPathAsk(view.page, null);
    assert.equal(view.since(refused, "toolbox_view_file").length, 1);
  });

  test("Runbooks: a run confirmed with the runbook's changes and undo text", async () => {
    const { entry } = await open("runbooks");
    assert.equal(entry.summary, "Runbooks — 8 runbooks listed");
    const rb = panel("runbooks");
    await script(view, "runbook_run", { ok: true, summary: "DNS cache flushed.", detail: "dscacheutil: done", command: "dscacheutil -flushcache" });
    const mark = view.mark();
    await rb.getByRole("button", { name: "Run Flush DNS cache", exact: true }).click();
    await view.dialog().getByText("Clears the DNS resolver cache and restarts mDNSResponder so stale lookups are discarded.", { exact: true }).waitFor();
    await view.dialog().getByText("Undo: Automatic — the cache repopulates from live queries.", { exact: true }).waitFor();
    await confirmDialog(view, "Run runbook");
    assert.deepEqual(view.since(mark, "runbook_run").map((c) => c.body), [{ id: "flush_dns" }]);
    const action = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(action.summary, "DNS cache flushed.");
    assert.equal(action.command, "dscacheutil -flushcache");
    assert.equal(action.undoHint, "Automatic — the cache repopulates from live queries.");
    await rb.locator(".status-line", { hasText: "DNS cache flushed." }).waitFor();
    await shoot(view, "runbooks-expert-run-1280x800", PANELS.runbooks);
    await unscript(view, "runbook_run");
  });

  test("Runbook Library: the listing logged with its signature; a run that deletes asks for its token first", async () => {
    const { entry } = await open("runbooklibrary");
    assert.equal(entry.result, "Signature valid · library version 2 · bundle ostel-builtin-m22-v2");
    const lib = panel("runbooklibrary");
    await lib.getByText("Signature valid", { exact: true }).waitFor();

    // The built-in runbooks only guide: a run asks for no token and sends no consent.
    await script(view, "runbook_library_run", (body) => ({ ok: false, runbookId: body.runbookId, name: "Printer Subsystem Reset", outcome: "notApplicable",
      summary: "Manual steps listed.", detail: "• Stop Print Spooler", steps: [], ledgerRecorded: false, platformNote: "" }));
    let mark = view.mark();
    await lib.getByRole("button", { name: "Run Printer Subsystem Reset", exact: true }).click();
    await confirmDialog(view, "Run runbook");
    assert.deepEqual(view.since(mark, "runbook_library_run").map((c) => c.body), [{ runbookId: "rb01_printer_subsystem_reset", consent: false, confirmationToken: null }]);
    assert.equal(view.since(mark, "issue_purge_confirmation").length, 0);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.command, "runbook_library_run rb01_printer_subsystem_reset");

    // A listed runbook with a deleting step: the token for its subject, then the run with it.
    await script(view, "runbook_library_list", {
      ok: true, summary: "1 runbook.", bundleId: "test-bundle", libraryVersion: 3, signatureValid: true, platformNote: "",
      runbooks: [{ id: "rb02_teams_cache_repair", version: 1, name: "Microsoft Teams Cache Repair", preconditions: "Teams slow.", evidence: [], postCheck: "Teams launches.", platforms: ["windows"], valueNote: "",
        steps: [{ id: "clear", label: "Clear Teams caches", action: "m365:clear_teams_caches", gated: true, instruction: "" }] }],
    });
    await open("runbooklibrary");
    await lib.getByText("Deletes data", { exact: true }).waitFor();
    mark = view.mark();
    await lib.getByRole("button", { name: "Run Microsoft Teams Cache Repair", exact: true }).click();
    await view.dialog().getByText("Irreversible", { exact: false }).waitFor();
    await shoot(view, "runbooklibrary-expert-delete-confirmation-1280x800", ".modal");
    assert.equal(view.since(mark, "issue_purge_confirmation").length, 0);
    await confirmDialog(view, "Run and delete");
    const calls = view.calls.slice(mark).filter((c) => c.name === "issue_purge_confirmation" || c.name === "runbook_library_run");
    assert.deepEqual(calls.map((c) => c.name), ["issue_purge_confirmation", "runbook_library_run"]);
    assert.deepEqual(calls[0].body, { subject: "runbook-delete:rb02_teams_cache_repair" });
    const token = await until("the token's answer", () => calls[0].answer);
    assert.deepEqual(calls[1].body, { runbookId: "rb02_teams_cache_repair", consent: true, confirmationToken: token.token ?? token });
    assert.equal(view.entries(mark).find((e) => e.command?.startsWith("runbook_library_run"))?.kind, "irreversible");
    await unscript(view, "runbook_library_list");
    await unscript(view, "runbook_library_run");
  });

  test("Backup Assurance: could not verify is not no backup; threshold, verified mark and drill through the guarded action", async () => {
    const { entry } = await open("backupassurance");
    assert.equal(entry.summary, "Unavailable: Backup Assurance is not implemented on Windows yet.");
    const ba = panel("backupassurance");
    await ba.locator(".ba-state-word", { hasText: "Could not verify" }).waitFor();
    assert.equal(await ba.getByText(/no backup configured/i).count(), 0);
    assert.equal(await ba.getByLabel("Age threshold (hours)").inputValue(), "48");

    // A threshold that is not a whole number is refused before any call.
    let mark = view.mark();
    await ba.getByLabel("Age threshold (hours)").fill("1.5");
    await ba.getByRole("button", { name: "Set threshold" }).click();
    await ba.locator(".status-line", { hasText: "whole number of hours" }).waitFor();
    assert.equal(await view.dialog().count(), 0);
    assert.equal(view.since(mark, "backup_assurance_set_threshold").length, 0);

    mark = view.mark();
    await ba.getByLabel("Age threshold (hours)").fill("72");
    await ba.getByRole("button", { name: "Set threshold" }).click();
    await view.dialog().getByText("A backup older than 72 hours will count as stale.").waitFor();
    await confirmDialog(view, "Set threshold");
    assert.deepEqual(view.since(mark, "backup_assurance_set_threshold").map((c) => c.body), [{ hours: 72 }]);
    const set = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(set.summary, "Unavailable on Windows.");
    assert.equal(set.command, "backup_assurance_set_threshold");
    // The answer stands as it is, and the scan read again still holds 48.
    await ba.locator(".status-line", { hasText: "Unavailable on Windows." }).waitFor();
    await readEntry(view, mark, "backup_assurance_scan");
    assert.equal(await ba.getByLabel("Age threshold (hours)").inputValue(), "48");

    mark = view.mark();
    await ba.getByRole("button", { name: "Mark backup as verified" }).click();
    await confirmDialog(view, "Mark as verified");
    assert.deepEqual(view.since(mark, "backup_assurance_mark_verified").map((c) => c.body), [{ note: "technician confirmed observation" }]);
    assert.equal(view.entries(mark).find((e) => e.kind === "action")?.summary, "Unavailable on Windows — cannot invent a verified backup.");

    mark = view.mark();
    await ba.getByLabel("Drill outcome").selectOption("fail");
    await ba.getByRole("button", { name: "Log restore drill" }).click();
    await confirmDialog(view, "Log drill");
    assert.deepEqual(view.since(mark, "backup_assurance_log_restore_drill").map((c) => c.body),
      [{ outcome: "fail", detail: "Guided sample-file restore logged from Backup Assurance UI." }]);

    // A scan's own threshold replaces the default; a state the page does not know is never "no backup".
    await script(view, "backup_assurance_scan", { ok: true, summary: "Checked.", state: "somethingNew", ageThresholdHours: 96, latestBackupAgeHours: 30, ageAlert: false });
    await open("backupassurance");
    assert.equal(await ba.getByLabel("Age threshold (hours)").inputValue(), "96");
    await ba.locator(".ba-state-word", { hasText: "Could not verify" }).waitFor();
    await unscript(view, "backup_assurance_scan");
  });

  test("Peripheral Verifier: PASS recorded without a dialog, logged as an action and counted; the microphone meter moves", async () => {
    const { entry } = await open("peripheralverifier");
    assert.equal(entry.summary, "Evidence store — 0 pass, 0 fail, 8 not tested (inventory Unavailable).");
    const pv = panel("peripheralverifier");
    await pv.getByLabel("Note for Camera preview").fill("Image sharp, both lights on");
    // A note typed in another row is kept when the list is drawn again.
    await pv.getByLabel("Note for Microphone level").fill("Headset only");
    const mark = view.mark();
    await pv.getByRole("button", { name: "PASS for Camera preview", exact: true }).click();
    await until("the report read again", () => view.since(mark, "peripheral_verifier_report").length === 1);
    assert.equal(await view.dialog().count(), 0);
    assert.deepEqual(view.since(mark, "peripheral_verifier_set_result").map((c) => c.body),
      [{ testId: "camera_preview", result: "pass", note: "Image sharp, both lights on" }]);
    const action = view.entries(mark).find((e) => e.kind === "action");
    assert.equal(action.summary, "Camera preview: PASS recorded");
    assert.equal(action.command, "peripheral_verifier_set_result");
    await pv.locator(".tile", { hasText: "PASS" }).locator(".tile-value", { hasText: "1" }).waitFor();
    const reread = await readEntry(view, mark, "peripheral_verifier_report");
    assert.equal(reread.summary, "Evidence store — 1 pass, 0 fail, 7 not tested (inventory Unavailable).");
    assert.equal(await pv.getByLabel("Note for Microphone level").inputValue(), "Headset only");
    const evidence = join(ostel.root, "verifier", "evidence.json");
    assert.ok(existsSync(evidence));
    assert.equal(JSON.parse(readFileSync(evidence, "utf8")).find((r) => r.testId === "camera_preview").result, "pass");

    await pv.getByRole("button", { name: "Start microphone meter" }).click();
    await until("the meter to move", async () => Number(await pv.getByRole("meter", { name: "Microphone level" }).getAttribute("aria-valuenow")) > 0);
    await shoot(view, "peripheralverifier-expert-meter-1280x800", PANELS.peripheralverifier);
    await pv.getByRole("button", { name: "Stop microphone meter" }).click();
  });

  test("screenshots of every panel at expert level", async () => {
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      for (const id of Object.keys(PANELS)) {
        await open(id);
        await shoot(view, `${id}-expert-${viewport.width}x${viewport.height}`, PANELS[id]);
      }
    }
    await view.page.setViewportSize(VIEWPORTS[0]);
  });

  test("at pro the expert modules show their card and read nothing; the others open", async () => {
    await level("pro");
    for (const viewport of VIEWPORTS) {
      await view.page.setViewportSize(viewport);
      for (const id of EXPERT_ONLY) {
        await openModule(view, "runbooks");
        const mark = view.mark();
        await openModule(view, id);
        await view.page.locator(".lock-card").waitFor();
        assert.equal(await panel(id).count(), 0);
        assert.equal(view.since(mark, READS[id]).length, 0);
        await shoot(view, `${id}-pro-${viewport.width}x${viewport.height}`, ".lock-card");
      }
      for (const id of ["runbooks", "backupassurance"]) {
        await open(id);
        await shoot(view, `${id}-pro-${viewport.width}x${viewport.height}`, PANELS[id]);
      }
    }
    await view.page.setViewportSize(VIEWPORTS[0]);
    await level("expert");
  });

  test("on a system that cannot run them, runbooks and tools say so and offer no Run", async () => {
    // The page asks for its system again after a reload, now answered by the core.
    await view.context.unroute("**/__velk/invoke/platform_host");
    const host = (await view.shell("platform_host")).value;
    await view.page.reload();
    await view.page.getByRole("navigation", { name: "Modules" }).waitFor();
    for (const [id, name] of [["runbooks", "Run Flush DNS cache"], ["toolbox", "Run vm_stat"]]) {
      await open(id);
      const button = panel(id).getByRole("button", { name, exact: true });
      await button.waitFor();
      assert.equal(await button.isDisabled(), host.os !== "macos", `${id} on ${host.os}`);
      if (host.os !== "macos") assert.ok((await panel(id).getByText("Not available on this computer").count()) > 0);
      await shoot(view, `${id}-expert-not-here-1280x800`, PANELS[id]);
    }
  });

});
