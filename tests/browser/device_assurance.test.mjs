// Device Assurance in the real `ostel` against Debian's chromium, with the
// case store in the run's own folder: the case list read at pro and expert, a
// new case through the guarded action, a quick intake on this machine and a
// deep one whose threat check fails, the cosmetic grade and the pre-purchase
// decision with its PDF saved through the shell and read back, the
// certificate (refused before any dialog, then from a verified case, with a
// cancelled and a failed save issuing nothing), the preservation gate and a
// file preservation into the test's folder with its progress and a cancel,
// and refurbishment with the final verification.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { developerMarkers } from "../../ui/src/lib/developerMarkers.js";
import { launchBrowser, until } from "./harness.mjs";
import { ARTEFACTS, answerPathAsk, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, unscript, closePanelRun, chooseLevel, shootSizes } from "./panels.mjs";

const PANEL = ".device-assurance";
const VIDEO_FILES = 200;

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

describe("device assurance panel", () => {
  let browser, ostel, view, home, downloads;
  let caseId = "";

  const level = (name) => chooseLevel(view, name);
  async function open() {
    await openModule(view, "fieldcare");
    await openModule(view, "deviceassurance");
  }
  const da = () => view.page.locator(PANEL);
  const status = () => da().locator(".status-line");
  async function statusSays(text) {
    let seen = "";
    try {
      await until(`the status "${text}"`, async () => (seen = await status().innerText().catch(() => "")).includes(text));
    } catch (e) {
      throw new Error(`${e.message}; the status line says "${seen}"`);
    }
  }
  const entry = (mark, summary) => until(`the entry "${summary}"`, () => view.entries(mark).find((e) => (summary instanceof RegExp ? summary.test(e.summary) : e.summary === summary)), 180_000);
  /** Both sizes, with `target` (a card of the stage) in view. */
  const shootBoth = (name, target = null) => shootSizes(view, name, PANEL, target);
  /** The typed-path field that stands in for the desktop's chooser: a path, or null to cancel; yields the value it offered. */
  const answerPath = (path) => answerPathAsk(view.page, path);
  function pdfText(file) {
    const text = execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8" });
    // No developer remark, internal id or raw error reaches a client document.
    assert.deepEqual(developerMarkers(text), [], text);
    return text;
  }
  function pdfPicture(file, name) {
    mkdirSync(ARTEFACTS, { recursive: true });
    execFileSync("pdftoppm", ["-png", "-r", "70", "-f", "1", "-l", "1", "-singlefile", file, join(ARTEFACTS, name)]);
    assert.ok(statSync(join(ARTEFACTS, `${name}.png`)).size > 5_000);
  }

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel({ OSTEL_DEVICE_ASSURANCE_ROOT: "{root}/device-assurance" });
    home = join(ostel.root, "home");
    downloads = ostel.downloadsDir;
    // The owner's folders: a few documents, and enough videos that a copy runs long enough to be cancelled.
    mkdirSync(join(home, "Documents"), { recursive: true });
    for (const n of ["letter.txt", "taxes.txt", "notes.md"]) writeFileSync(join(home, "Documents", n), `${n}\n`);
    mkdirSync(join(home, "Videos"), { recursive: true });
    for (let i = 0; i < VIDEO_FILES; i++) writeFileSync(join(home, "Videos", `clip-${i}.bin`), randomBytes(1 << 20));
    view = await openPanelPage(browser, ostel, "pro");
  });
  after(() => closePanelRun(view, browser, ostel));

  test("opens at pro and expert: the status and the case list, logged with the number of cases", async () => {
    for (const name of ["pro", "expert"]) {
      if (name === "expert") await level("expert");
      const mark = view.mark();
      await open();
      const read = await readEntry(view, mark, "device_assurance_list_cases");
      assert.equal(read.summary, "Device Assurance — 0");
      assert.equal(view.since(mark, "device_assurance_status").length, 1);
      await da().getByText("No cases yet.").waitFor();
      await shootBoth(`deviceassurance-${name}`);
    }
    await level("pro");
    await open();
  });

  test("a new case through the guarded action: the form's identity, the confirmation and its entry", async () => {
    // A refurbishment started without a case opens the form for one.
    await da().getByRole("button", { name: "Start refurbishment", exact: true }).click();
    assert.equal(await da().getByLabel("Purpose").inputValue(), "refurbishment");
    await da().getByRole("button", { name: "Close form" }).click();

    await da().getByLabel("Technician", { exact: true }).fill("Tess Tech");
    await da().getByRole("button", { name: "New case" }).click();
    await da().getByLabel("Purpose").selectOption("purchase_evaluation");
    await da().getByLabel("Manufacturer").fill("Acme");
    await da().getByLabel("Model", { exact: true }).fill("Book 14");
    await da().getByLabel("Serial number").fill("SN-77AB");
    await da().getByLabel("Organisation").fill("Corner Shop Ltd");
    await shoot(view, "deviceassurance-new-case-1280x800", PANEL);
    const mark = view.mark();
    await da().getByRole("button", { name: "Create case" }).click();
    await view.dialog().getByText("Create case").first().waitFor();
    await confirmDialog(view, "Create case");
    const sent = view.since(mark, "device_assurance_create_case")[0].body.request;
    assert.deepEqual(sent, {
      purpose: "purchase_evaluation", technician: "Tess Tech", organisation: "Corner Shop Ltd", location: "", sourceReference: "", notes: "",
      identity: { manufacturer: "Acme", model: "Book 14", serialPublic: "SN-77AB", hostname: "", osName: "", cpu: "", ramSummary: "", storageSummary: "", internalKey: "", hardwareUuidInternal: "" },
    });
    const created = view.entries(mark).find((e) => e.kind === "action");
    assert.match(created.summary, /^Created VELK-\d{4}-\d{6}$/);
    assert.equal(created.command, "device_assurance_create_case");
    caseId = created.summary.slice("Created ".length);
    await da().locator(".card-title", { hasText: `Case ${caseId}` }).waitFor();
    await until("the case list read again", () => view.since(mark, "device_assurance_list_cases").length > 0);
    assert.ok(view.since(mark, "device_assurance_list_events").length > 0);
  });

  test("a quick intake on this machine: five steps, each ok or failed with its summary, the snapshot saved", async () => {
    const mark = view.mark();
    await da().getByLabel("Intake depth").selectOption("quick");
    await da().getByRole("button", { name: "Run intake" }).click();
    await entry(mark, `Intake quick complete for ${caseId}`);
    assert.deepEqual(view.since(mark, "device_assurance_mark_running").map((c) => c.body), [{ caseId }]);
    const { snapshot, identity } = view.since(mark, "device_assurance_save_intake")[0].body.request;
    assert.equal(snapshot.schemaVersion, 1);
    assert.equal(snapshot.mode, "quick");
    assert.equal(snapshot.caseId, caseId);
    assert.deepEqual(snapshot.steps.map((s) => [s.id, s.label]), [
      ["identity", "Device identity"], ["vitals", "Vitals"], ["battery", "Battery"], ["storage", "Storage (Rara Zavidi)"], ["security", "Security posture"],
    ]);
    for (const s of snapshot.steps) {
      assert.ok(s.status === "ok" || s.status === "fail", s.id);
      assert.notEqual(s.summary, "", s.id);
    }
    // Nothing a quick intake does not measure is filled.
    for (const key of ["threatHitCount", "threatSummary", "persistenceElevatedCount", "peripheralSummary"]) assert.equal(snapshot[key], null, key);
    assert.equal(identity.manufacturer, "Acme");
    assert.equal(view.since(mark, "device_assurance_mark_intake_failed").length, 0);
    const steps = da().locator(".da-step");
    await until("the saved steps", async () => (await steps.count()) === 5 && (await da().locator(".da-step-ok, .da-step-fail").count()) === 5);
    await shootBoth("deviceassurance-intake-done", da().locator(".card", { hasText: "Intake depth" }));
  });

  test("a deep intake whose threat check fails still saves, with that step failed and no hit count", async () => {
    await script(view, "threat_quick_scan", "The rule set could not be loaded.", "rejected");
    const mark = view.mark();
    await da().getByLabel("Intake depth").selectOption("deep");
    await da().getByRole("button", { name: "Run intake" }).click();
    await entry(mark, `Intake deep complete for ${caseId}`);
    const { snapshot } = view.since(mark, "device_assurance_save_intake")[0].body.request;
    assert.deepEqual(snapshot.steps.map((s) => s.id), ["identity", "vitals", "battery", "storage", "security", "inventory", "peripherals", "threats", "persistence"]);
    const threats = snapshot.steps.find((s) => s.id === "threats");
    assert.equal(threats.label, "Threat Detection (quick)");
    assert.equal(threats.status, "fail");
    assert.equal(threats.summary, "The rule set could not be loaded.");
    assert.equal(snapshot.threatHitCount, null);
    assert.equal(snapshot.threatSummary, null);
    assert.equal(view.since(mark, "device_assurance_mark_intake_failed").length, 0);
    await da().locator('.da-step[data-step="threats"].da-step-fail').waitFor();
    await unscript(view, "threat_quick_scan");
  });

  test("an intake that cannot be saved is marked failed with the error's text", async () => {
    await script(view, "device_assurance_save_intake", "Case store is read-only.", "rejected");
    try {
      const mark = view.mark();
      await da().getByLabel("Intake depth").selectOption("quick");
      await da().getByRole("button", { name: "Run intake" }).click();
      await entry(mark, `Intake quick failed for ${caseId}`);
      assert.deepEqual(view.since(mark, "device_assurance_mark_intake_failed").map((c) => c.body), [{ caseId, reason: "Case store is read-only." }]);
      await statusSays("The intake could not be saved: Case store is read-only.");
    } finally {
      await unscript(view, "device_assurance_save_intake");
    }
  });

  test("cosmetic grade and the pre-purchase decision; its PDF saved, read back and recorded in the case", async () => {
    let mark = view.mark();
    await da().getByRole("button", { name: "Export Pre-Purchase PDF" }).click();
    await statusSays("Run Pre-Purchase Check first.");
    assert.equal(view.since(mark, "plugin:dialog|save").length, 0);

    await da().getByLabel("Cosmetic grade").selectOption("good");
    await da().getByLabel("Cosmetic notes").fill("Light scuff on the lid");
    mark = view.mark();
    await da().getByRole("button", { name: "Save cosmetic grade" }).click();
    await confirmDialog(view, "Save grade");
    assert.deepEqual(view.since(mark, "device_assurance_set_cosmetic")[0].body, { request: { caseId, cosmeticGrade: "good", cosmeticNotes: "Light scuff on the lid", operator: "Tess Tech" } });
    assert.equal(view.entries(mark).find((e) => e.kind === "action").summary, `Cosmetic grade Good for ${caseId}`);
    await da().locator(".tile", { hasText: "Cosmetic grade" }).getByText("Good").waitFor();

    mark = view.mark();
    await da().getByRole("button", { name: "Run Pre-Purchase Check" }).click();
    await confirmDialog(view, "Run Pre-Purchase Check");
    assert.deepEqual(view.since(mark, "device_assurance_run_pre_purchase")[0].body, { caseId });
    assert.match(view.entries(mark).find((e) => e.kind === "action").summary, new RegExp(`^Pre-Purchase Check for ${caseId}: (Recommended|Recommended with conditions|Manual review required|Not recommended)$`));
    await da().locator(".da-decision").waitFor();
    await shootBoth("deviceassurance-decision", da().locator(".da-decision"));

    mark = view.mark();
    const name = `VELK-PrePurchase-${caseId}-${today()}.pdf`;
    await da().getByRole("button", { name: "Export Pre-Purchase PDF" }).click();
    assert.equal(await answerPath(join(downloads, name)), join(downloads, name));
    await statusSays(`Saved ${join(downloads, name)}`);
    const file = join(downloads, name);
    assert.ok(existsSync(file));
    const text = pdfText(file);
    assert.match(text, new RegExp(caseId));
    assert.match(text, /Pre-Purchase/);
    pdfPicture(file, "deviceassurance-prepurchase-pdf");
    const appended = view.since(mark, "device_assurance_append_event")[0].body.request;
    assert.deepEqual(appended, { caseId, kind: "report_exported", summary: "Pre-Purchase PDF exported", detail: file, operator: "Tess Tech" });
    await da().locator(".da-events").getByText("Pre-Purchase PDF exported").waitFor();

    // The same report can go to the reporter instead, with the case's record.
    await da().getByRole("button", { name: "Open Pre-Purchase in reporter" }).click();
    await view.page.locator('[data-module="reporter"][aria-current="page"]').waitFor();
    await view.page.locator(".client-reporter").getByText(`Device case ${caseId}`).waitFor();
    await open();
    await da().getByRole("button", { name: `Open ${caseId}` }).click();
    await da().locator(".card-title", { hasText: `Case ${caseId}` }).waitFor();
  });

  test("the certificate: refused before any dialog, then from a verified case saved and issued; a cancelled or failed save issues nothing", async () => {
    let mark = view.mark();
    await da().getByRole("button", { name: "Export certificate PDF" }).click();
    await statusSays("The certificate needs a final verification with the outcome verified.");
    assert.equal(view.since(mark, "plugin:dialog|save").length, 0);
    assert.equal(await view.page.locator(".path-ask").count(), 0);

    // The store answers this case as verified.
    await view.page.route("**/__velk/invoke/device_assurance_get_case", async (route) => {
      const response = await route.fetch();
      const c = await response.json();
      c.status = "verified";
      c.finalVerification = {
        schemaVersion: 1, startedAt: c.updatedAt, startedBy: "Tess Tech", completedAt: c.updatedAt, mode: "quick",
        before: null, after: null, deltas: [], outcome: "verified", summary: "Final verification passed — device verified on re-measure.", reasons: [],
      };
      await route.fulfill({ response, body: JSON.stringify(c) });
    });
    let issued = null;
    await script(view, "device_assurance_issue_certificate", (body) => {
      issued = body;
      return { caseId, status: "verified", certificate: { certificateId: `CERT-${caseId}-20261219080000`, pdfPath: body.request.pdfPath } };
    });
    try {
      await da().getByRole("button", { name: "Refresh" }).click();
      await da().locator(".da-case-head .sev-tag", { hasText: "Verified" }).waitFor();

      mark = view.mark();
      await da().getByRole("button", { name: "Export certificate PDF" }).click();
      await answerPath(null);
      await statusSays("Save cancelled.");
      await da().getByRole("button", { name: "Export certificate PDF" }).click();
      // The shell writes only inside Downloads and Desktop or where its own chooser pointed.
      await answerPath(join(ostel.root, "elsewhere", "certificate.pdf"));
      await statusSays("The report could not be saved. ");
      assert.equal(issued, null);
      assert.equal(view.since(mark, "device_assurance_issue_certificate").length, 0);
      assert.equal(view.since(mark, "device_assurance_append_event").length, 0);

      const name = `VELK-Verified-${caseId}-${today()}.pdf`;
      await da().getByRole("button", { name: "Export certificate PDF" }).click();
      assert.equal(await answerPath(join(downloads, name)), join(downloads, name));
      await statusSays("issued");
      const file = join(downloads, name);
      assert.deepEqual(issued, { request: { caseId, operator: "Tess Tech", inspectionDate: today(), pdfPath: file } });
      assert.match(pdfText(file), /VELK Verified/);
      pdfPicture(file, "deviceassurance-certificate-pdf");
    } finally {
      await unscript(view, "device_assurance_issue_certificate");
      await view.page.unroute("**/__velk/invoke/device_assurance_get_case");
      if ((await view.page.locator(".path-ask").count()) > 0) await answerPath(null);
    }
    await da().getByRole("button", { name: "Refresh" }).click();
  });

  test("preservation gate, then user folders copied into the test's folder with progress and a cancel in the middle", async () => {
    let mark = view.mark();
    await da().getByRole("button", { name: "Apply preservation gate" }).click();
    await confirmDialog(view, "Apply gate");
    const gate = view.since(mark, "device_assurance_apply_preservation_gate")[0].body.request;
    assert.equal(gate.caseId, caseId);
    assert.deepEqual(Object.keys(gate.evidence), ["backupState", "summary", "destinations", "latestBackup", "latestBackupAgeHours", "ageThresholdHours", "honestyNote", "scannedAt"]);
    assert.equal(typeof gate.recoverySummary, "string");
    assert.match(view.entries(mark).find((e) => e.kind === "action").summary, new RegExp(`^Preservation gate for ${caseId}: `));

    mark = view.mark();
    await da().getByRole("button", { name: "Discover user folders" }).click();
    await statusSays("Tick consent before discovering user folders.");
    assert.equal(view.since(mark, "device_assurance_file_preserve_discover").length, 0);
    await da().getByLabel("The owner consents to VELK reading and copying their user folders").check();
    await da().getByRole("button", { name: "Discover user folders" }).click();
    const box = (name) => da().getByRole("checkbox", { name: `Select ${name}`, exact: true });
    await box("Documents").waitFor();
    // Every available folder starts selected; those not present cannot be chosen.
    const available = ["Desktop", "Documents", "Videos", "Downloads"];
    for (const name of available) assert.ok(await box(name).isChecked(), name);
    for (const name of ["Pictures", "Music"]) assert.ok(await box(name).isDisabled(), name);
    for (const name of available) await box(name).uncheck();
    await da().getByRole("button", { name: "Estimate" }).click();
    await statusSays("Select at least one available category.");
    assert.equal(view.since(mark, "device_assurance_file_preserve_estimate").length, 0);
    await box("Documents").check();
    await box("Videos").check();
    await da().getByRole("button", { name: "Estimate" }).click();
    await da().getByText(`${VIDEO_FILES + 3} files`).waitFor();
    assert.deepEqual(view.since(mark, "device_assurance_file_preserve_estimate")[0].body, { request: { caseId, consent: true, categoryIds: ["documents", "videos"], customPaths: [] } });

    const destination = join(ostel.root, "preserved");
    mark = view.mark();
    await da().getByRole("button", { name: "Copy + verify…" }).click();
    await view.page.locator(".path-ask").getByText("Destination folder (full path)").waitFor();
    await answerPath(destination);
    await confirmDialog(view, "Copy + verify");
    const progress = da().locator(".da-progress-line");
    await until("progress of the copy", async () => / of \d+ files done/.test(await progress.innerText().catch(() => "")));
    // Cancelled at once, while the copy runs: on a busy machine the two
    // screenshots could outlast the copy.
    await da().getByRole("button", { name: "Cancel copy" }).click();
    await shootBoth("deviceassurance-preservation", da().getByRole("button", { name: "Copy + verify…" }));
    const done = await entry(mark, new RegExp(`^File preservation for ${caseId}: `));
    assert.match(done.summary, /: Cancelled — /);
    assert.match(done.result, /Preservation status: Cancelled/);
    assert.equal(view.since(mark, "device_assurance_file_preserve_cancel").length, 1);
    const run = view.since(mark, "device_assurance_file_preserve_run")[0].body.request;
    assert.deepEqual(run, { caseId, consent: true, operator: "Tess Tech", destination, categoryIds: ["documents", "videos"], customPaths: [] });
    const copied = readdirSync(join(destination, `VELK-Preserve-${caseId}`, "Videos")).length;
    assert.ok(copied < VIDEO_FILES, `copied ${copied}`);
    await da().locator(".tile", { hasText: "Result" }).getByText("Cancelled").waitFor();
    assert.equal(await da().getByRole("button", { name: "Cancel copy" }).isVisible(), false);
  });

  test("refurbishment stages, the final verification with a fresh intake, custody and a note", async () => {
    let mark = view.mark();
    await da().getByRole("button", { name: "Start refurbishment checklist" }).click();
    await confirmDialog(view, "Start refurbishment");
    assert.deepEqual(view.since(mark, "device_assurance_refurbishment_start")[0].body, { request: { caseId, operator: "Tess Tech" } });
    const stage = da().locator(".da-stage").first();
    await stage.waitFor();
    const label = await stage.locator(".care-name").innerText();
    mark = view.mark();
    await stage.getByLabel(`Status of ${label}`).selectOption("pass");
    await stage.getByLabel(`Notes for ${label}`).fill("Done");
    await stage.getByRole("button", { name: `Save ${label}` }).click();
    await confirmDialog(view, "Save stage");
    const set = view.since(mark, "device_assurance_refurbishment_set_stage")[0].body.request;
    assert.equal(set.status, "pass");
    assert.equal(set.notes, "Done");

    mark = view.mark();
    await da().getByRole("button", { name: "Begin final verification" }).click();
    await confirmDialog(view, "Begin verification");
    await da().getByText("Pending", { exact: true }).waitFor();
    await da().getByLabel("Re-measure depth").selectOption("quick");
    await da().getByRole("button", { name: "Complete final verification" }).click();
    await confirmDialog(view, "Run and complete");
    await entry(mark, `Intake quick complete for ${caseId}`);
    const done = await entry(mark, new RegExp(`^Final verification for ${caseId}: `));
    assert.match(done.summary, /: (Verified|Needs work|Failed)$/);
    assert.deepEqual(view.since(mark, "device_assurance_final_verification_complete")[0].body, { request: { caseId, mode: "quick", operator: "Tess Tech" } });
    await da().locator(".da-case-head .sev-tag", { hasText: /Verified|Needs work|Rejected/ }).waitFor();
    await shootBoth("deviceassurance-verification", da().locator(".card", { hasText: "Re-measure depth" }));

    // Custody and a technician note, each confirmed, with the panel's technician as operator.
    mark = view.mark();
    await da().getByLabel("Received by").fill("Front desk");
    await da().getByLabel("Received from").fill("Jo Client");
    await da().getByLabel("Received at").fill("Shop counter, Monday");
    await da().getByRole("button", { name: "Save custody" }).click();
    await confirmDialog(view, "Save custody");
    assert.deepEqual(view.since(mark, "device_assurance_set_custody")[0].body, {
      request: { caseId, receivedBy: "Front desk", receivedFrom: "Jo Client", receivedAt: "Shop counter, Monday", custodyNotes: "", operator: "Tess Tech" },
    });
    await da().getByLabel("Technician note").fill("Keyboard cleaned");
    await da().getByRole("button", { name: "Add note" }).click();
    await confirmDialog(view, "Add note");
    assert.deepEqual(view.since(mark, "device_assurance_append_event").map((c) => c.body), [
      { request: { caseId, kind: "technician_note", summary: "Keyboard cleaned", detail: "", operator: "Tess Tech" } },
    ]);
    await da().locator(".da-events").getByText("Keyboard cleaned").waitFor();

    // The case at expert, with the details a technician there sees as well.
    await level("expert");
    await open();
    await da().getByRole("button", { name: `Open ${caseId}` }).click();
    await da().getByText("Device key").waitFor();
    await shootBoth("deviceassurance-expert-case", da().locator(".da-case-head"));
    await level("pro");
  });
});
