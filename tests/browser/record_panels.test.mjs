// The record panels in the real `ostel` against Debian's chromium: the client
// reporter (through the easy "Summary" area and at expert), Client Education
// and the Value Ledger. Every PDF they make is rendered in the browser, saved
// through the shell into the test's Downloads folder and read back with
// poppler (pdfinfo, pdftotext); its first page is kept as a PNG beside the
// panels' screenshots. A device case is answered through the test's route, and
// the test checks the case event the reporter sends, and that a failed write
// logs no export and sends no event.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { developerMarkers } from "../../ui/src/lib/developerMarkers.js";
import { launchBrowser, until } from "./harness.mjs";
import { ARTEFACTS, answerPathAsk, confirmDialog, openModule, openPanelPage, readEntry, script, shoot, startPanelOstel, chooseLevel } from "./panels.mjs";

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];

function today() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const CLIENT = "Zoë Ødegård-Łukasz";
const ENGINEER = "Anaïs Brontë";

const CASE = {
  schemaVersion: 1,
  caseId: "DA-20261219-0042",
  status: "verified",
  purpose: "purchase_evaluation",
  technician: "Anaïs Brontë",
  identity: { manufacturer: "Lenovo", model: "ThinkPad T14 Gen 3", serialPublic: "PF3XK2ZQ", hostname: "ws-214", osName: "Windows 11 Pro", cpu: "Intel Core i5-1245U", ramSummary: "16 GB", storageSummary: "512 GB NVMe" },
  velkDeviceIndex: 82,
  assessment: { algorithmVersion: "vdi-1.2", index: {
    overall: 82, overallRisk: "low",
    dimensions: [
      { categoryId: "battery", label: "Battery health", score: 74, available: true, statusLabel: "Good" },
      { categoryId: "storage", label: "Storage health", score: 91, available: true, statusLabel: "Healthy" },
    ],
  }, technicalGrade: "good", cosmeticGrade: "excellent", cosmeticNotes: "Light wear on the palm rest.", redFlags: [{ id: "f1", severity: "medium", evidenceSummary: "Battery below 80% of design capacity", recommendedAction: "Plan a battery replacement" }] },
  prePurchase: { algorithmVersion: "pp-1.0", assessmentAlgorithmVersion: "vdi-1.2", decidedAt: "2026-12-19T09:20:00Z", outcome: "proceed_with_caution", reasons: [{ code: "BATTERY_WEAR", summary: "Battery capacity is reduced" }], overallRisk: "medium", technicalGrade: "good", cosmeticGrade: "excellent" },
  preSale: { algorithmVersion: "ps-1.0", assessmentAlgorithmVersion: "vdi-1.2", decidedAt: "2026-12-19T09:25:00Z", outcome: "ready_for_sale", reasons: [{ code: "CLEAN", summary: "Data wiped and verified" }], outstandingRecommendations: ["Include the original charger"], overallRisk: "low", technicalGrade: "good", cosmeticGrade: "excellent" },
  finalVerification: { outcome: "verified", completedAt: "2026-12-19T09:40:00Z", mode: "deep" },
  certificate: null,
};
const INTAKE = {
  schemaVersion: 1, caseId: CASE.caseId, mode: "deep", startedAt: "2026-12-19T08:40:00Z", finishedAt: "2026-12-19T08:52:00Z",
  steps: [
    { id: "identity", label: "Device identity", status: "ok", summary: "ThinkPad T14 Gen 3 · PF3XK2ZQ" },
    { id: "threats", label: "Threat Detection (quick)", status: "fail", summary: "Scanner unavailable" },
  ],
  batterySummary: "Present · 76% · maximum capacity 78%", diskSummary: "NVMe0: OK",
};

/** Saves through the proposed path (which must be <Downloads>/<name>) and reads the PDF back. */
async function saveAndRead(view, downloads, name, png) {
  const proposed = await answerPathAsk(view.page, join(downloads, name));
  assert.equal(proposed, join(downloads, name));
  const path = join(downloads, name);
  await until(`${name} to be written`, () => existsSync(path));
  const bytes = readFileSync(path);
  assert.equal(bytes.subarray(0, 5).toString(), "%PDF-");
  const info = execFileSync("pdfinfo", [path], { encoding: "utf8" });
  const pages = Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]);
  const text = execFileSync("pdftotext", ["-enc", "UTF-8", path, "-"], { encoding: "utf8" });
  // No developer remark, internal id or raw error reaches a client document.
  assert.deepEqual(developerMarkers(text), [], text);
  mkdirSync(ARTEFACTS, { recursive: true });
  execFileSync("pdftoppm", ["-png", "-r", "90", "-f", "1", "-l", "1", "-singlefile", path, join(ARTEFACTS, png)]);
  return { path, pages, text, fonts: execFileSync("pdffonts", [path], { encoding: "utf8" }) };
}

/** Screenshots of `panel` at both sizes, from the top of the page. */
async function shots(view, name, panel) {
  for (const size of SIZES) {
    await view.page.setViewportSize(size);
    await view.page.evaluate(() => {
      document.activeElement?.blur?.();
      for (const el of document.querySelectorAll("*")) if (el.scrollTop > 0) el.scrollTop = 0;
      window.scrollTo(0, 0);
    });
    await shoot(view, `${name}-${size.width}x${size.height}`, panel);
  }
  await view.page.setViewportSize(SIZES[0]);
}

function hasAll(text, expected) {
  const flat = text.replace(/\s+/g, " ");
  for (const t of expected) assert.ok(flat.includes(t), `the PDF holds ${JSON.stringify(t)}:\n${flat.slice(0, 3000)}`);
}

async function status(view, panel) {
  const line = view.page.locator(`${panel} .status-line`);
  await until("the status line", async () => (await line.isVisible()) && (await line.textContent()) !== "");
  return line.textContent();
}

describe("record panels", () => {
  let browser;
  const started = [];

  /** One ostel (its launch URL opens one page) with the page at `level`. */
  async function fresh(level, env = {}) {
    const ostel = startPanelOstel({ OSTEL_LEDGER_ROOT: "{root}/ledger", ...env });
    started.push(ostel);
    await ostel.ready;
    const view = await openPanelPage(browser, ostel, level);
    return { ostel, view, downloads: ostel.downloadsDir };
  }

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const o of started) await o.stop();
  });

  test("reporter through the easy Summary area: the visit report, a cancelled save, the guarded log clear", async () => {
    const { view, downloads } = await fresh("easy");
    const { page } = view;
    const mark = view.mark();
    await page.locator(".area-tile", { hasText: "Summary" }).click();
    const panel = page.locator(".client-reporter");
    await panel.waitFor();
    const read = await readEntry(view, mark, "session_log_read");
    assert.equal(read.module, "Deriro Varuzizo");
    assert.match(read.summary, /^Session log — \d+ (entry|entries)$/);

    // No client name: the proposed file is "VELK-Report-client-<today>.pdf" in Downloads; cancelling writes nothing.
    const before = view.mark();
    await page.getByRole("button", { name: "Export branded PDF" }).click();
    const proposed = await answerPathAsk(view.page, null);
    assert.equal(proposed, join(downloads, `VELK-Report-client-${today()}.pdf`));
    assert.equal(await status(view, ".client-reporter"), "Save cancelled.");
    assert.equal(existsSync(join(downloads, `VELK-Report-client-${today()}.pdf`)), false);
    assert.equal(view.entries(before).filter((e) => e.kind === "action").length, 0);

    // Client details edit the visit; a posture in which no check could run
    // gives no after score, a measured one does.
    await page.getByLabel("Engineer").fill(ENGINEER);
    await page.getByLabel("Client name").fill(CLIENT);
    await page.getByLabel("Site reference").fill("SITE-42 · Rue d’Été");
    await script(view, "security_posture", { score: 0, verdict: "critical", checks: [{ id: "firewall", state: "unknown" }] });
    const unmeasured = view.mark();
    await page.getByRole("button", { name: "Capture after score" }).click();
    await until("the not-measured entry", () => view.entries(unmeasured).find((e) => e.summary === "Security posture not measured — no check could run."));
    assert.equal(await status(view, ".client-reporter"), "The protection score could not be measured on this computer, so no after score was captured.");
    assert.equal(view.entries(unmeasured).some((e) => e.summary.startsWith("After-posture captured")), false);
    assert.match(await panel.locator(".reporter-posture").textContent(), /Not captured.*Not captured/);
    await script(view, "security_posture", { score: 86, verdict: "strong", checks: [{ id: "firewall", state: "pass" }, { id: "updates", state: "warn" }] });
    const capture = view.mark();
    await page.getByRole("button", { name: "Capture after score" }).click();
    const captured = await until("the after-posture entry", () => view.entries(capture).find((e) => e.summary.startsWith("After-posture captured")));
    const score = /score (\d+)\/100/.exec(captured.summary)[1];
    assert.match(captured.summary, /^After-posture captured — score \d+\/100 \(.+\)\.$/);
    await until("the after tile", async () => (await panel.locator(".reporter-posture").textContent()).includes(`${score}/100`));

    await shots(view, "reporter-easy", ".client-reporter");

    const exported = view.mark();
    await page.getByRole("button", { name: "Export branded PDF" }).click();
    const pdf = await saveAndRead(view, downloads, `VELK-Report-Zo-deg-rd-ukasz-${today()}.pdf`, "reporter-visit-report");
    assert.match(pdf.fonts, /Lato-Regular/);
    hasAll(pdf.text, [CLIENT, ENGINEER, "Visit report", `${score}/100`, "After-posture captured", "SITE-42 · Rue d’Été"]);
    assert.equal(await status(view, ".client-reporter"), `Saved ${pdf.path}`);
    const entry = await until("the export entry", () => view.entries(exported).find((e) => e.kind === "action"));
    assert.deepEqual([entry.module, entry.summary, entry.result], ["Deriro Varuzizo", `Branded optimisation report exported for ${CLIENT}.`, pdf.path]);
    assert.equal(view.since(exported, "device_assurance_append_event").length, 0);

    // Clearing the log goes through the guarded action and leaves its own entry.
    const cleared = view.mark();
    await page.getByRole("button", { name: "Clear session log" }).click();
    await confirmDialog(view, "Clear session log");
    await until("the clear call", () => view.since(cleared, "session_log_clear").length === 1);
    const action = await until("the clear entry", () => view.entries(cleared).find((e) => e.command === "session_log_clear"));
    assert.equal(action.kind, "action");
    await until("the re-read log", async () => (await panel.locator(".reporter-log-row").count()) <= 2);
  });

  test("reporter at expert: the three device-case documents, the case event, and a failed write that logs nothing", async () => {
    const { ostel, view, downloads } = await fresh("expert");
    const { page } = view;
    await script(view, "device_assurance_get_case", CASE);
    await script(view, "device_assurance_get_intake", INTAKE);
    await script(view, "device_assurance_append_event", { ok: true });
    const mark = view.mark();
    await openModule(view, "reporter");
    const panel = page.locator(".client-reporter");
    await panel.waitFor();
    await readEntry(view, mark, "session_log_read");
    await page.getByLabel("Engineer").fill(ENGINEER);
    await shots(view, "reporter-expert", ".client-reporter");

    await page.getByLabel("Report type").selectOption("pre_purchase");
    await page.getByLabel("Device case").fill(CASE.caseId);
    await page.getByRole("button", { name: "Load case" }).click();
    await until("the case line", async () => (await panel.locator(".reporter-case").textContent()).includes("ThinkPad T14 Gen 3"));
    await shots(view, "reporter-expert-case", ".client-reporter");

    // A write the shell refuses: the failure is shown, nothing is logged as exported, no case event is sent.
    const failed = view.mark();
    await page.getByRole("button", { name: "Export branded PDF" }).click();
    await answerPathAsk(view.page, join(ostel.root, "outside", "report.pdf"));
    const refusal = await status(view, ".client-reporter");
    assert.ok(refusal.startsWith("The report could not be saved. "), refusal);
    assert.match(refusal, /write/);
    assert.equal(view.entries(failed).filter((e) => e.kind === "action").length, 0);
    assert.equal(view.since(failed, "device_assurance_append_event").length, 0);

    const kinds = [
      ["pre_purchase", "VELK-PrePurchase", "Pre-Purchase PDF exported", ["Pre-Purchase Assessment", "Proceed with caution", "Battery capacity is reduced", "Scanner unavailable"]],
      ["pre_sale", "VELK-PreSale", "Pre-Sale PDF exported", ["Pre-Sale Readiness Report", "Ready for sale", "Include the original charger"]],
      ["certificate", "VELK-Verified", "VELK Verified PDF exported", ["VELK Verified", "CERTIFICATE OF DEVICE VERIFICATION", today()]],
    ];
    for (const [kind, prefix, summary, texts] of kinds) {
      await page.getByLabel("Report type").selectOption(kind);
      const at = view.mark();
      await page.getByRole("button", { name: "Export branded PDF" }).click();
      const pdf = await saveAndRead(view, downloads, `${prefix}-Lenovo-ThinkPad-T14-Gen-3-${today()}.pdf`, `reporter-${kind}`);
      hasAll(pdf.text, [CASE.caseId, "PF3XK2ZQ", "82", ENGINEER, ...texts]);
      if (kind === "certificate") assert.equal(pdf.pages, 1);
      // Every font is embedded: the title serif is Caladea, not the viewer's own Times.
      assert.match(pdf.fonts, /Caladea-Regular/);
      assert.doesNotMatch(pdf.fonts, /Times/);
      for (const line of pdf.fonts.split("\n").slice(2).filter(Boolean)) assert.match(line, /\byes\s+yes\s+(yes|no)\s+\d+\s+\d+\s*$/, line);
      const [event] = await until("the case event", () => { const e = view.since(at, "device_assurance_append_event"); return e.length ? e : null; });
      assert.deepEqual(event.body, { request: { caseId: CASE.caseId, kind: "report_exported", summary, detail: pdf.path, operator: ENGINEER } });
    }

    // A case that has not reached a report is refused before any dialog, as in Device Assurance.
    await script(view, "device_assurance_get_case", { ...CASE, status: "intake_done", preSale: null, finalVerification: null });
    await page.getByRole("button", { name: "Load case" }).click();
    await until("the case read again", async () => (await panel.locator(".reporter-case").textContent()).includes("intake done"));
    for (const [kind, refusal] of [
      ["pre_sale", "Run Pre-Sale Check first."],
      ["certificate", "The certificate needs a final verification with the outcome verified. Complete final verification first."],
    ]) {
      await page.getByLabel("Report type").selectOption(kind);
      const at = view.mark();
      await page.getByRole("button", { name: "Export branded PDF" }).click();
      await until(`the ${kind} refusal`, async () => (await status(view, ".client-reporter")) === refusal);
      assert.equal(view.since(at, "plugin:dialog|save").length, 0);
      assert.equal(view.since(at, "device_assurance_append_event").length, 0);
    }
  });

  test("client education at pro and expert: the one-page explainer", async () => {
    const { view, downloads } = await fresh("pro");
    const { page } = view;
    const name = `VELK-Your-Machine-Explained-${today()}.pdf`;
    for (const level of ["pro", "expert"]) {
      if (level === "expert") await chooseLevel(view, "expert");
      const mark = view.mark();
      await openModule(view, "fieldcare");
      await openModule(view, "clienteducation");
      await page.locator(".client-education").waitFor();
      const read = await until("the read entry", () => view.entries(mark).find((e) => e.kind === "read" && e.module === "Client Education"));
      assert.match(read.summary, /^Client Education — \d+ explainers ready$/);
      await shots(view, `clienteducation-${level}`, ".client-education");
    }
    await page.getByRole("button", { name: "Save one-page PDF" }).click();
    assert.equal(await answerPathAsk(view.page, null), join(downloads, name));
    assert.equal(await status(view, ".client-education"), "Save cancelled.");

    // Six explainers fill the page; a seventh is offered only once one is taken off, and it still fits one page.
    assert.equal(await page.getByLabel("Include Passwords and sign-in").isDisabled(), true);
    await page.getByLabel("Include A faster start").uncheck();
    await page.getByLabel("Include Passwords and sign-in").check();
    const saved = view.mark();
    await page.getByRole("button", { name: "Save one-page PDF" }).click();
    const pdf = await saveAndRead(view, downloads, name, "clienteducation-explainer");
    assert.equal(pdf.pages, 1);
    hasAll(pdf.text, ["Your machine, explained", "Your protection score", "Passwords and sign-in", "Signs worth a call"]);
    assert.ok(!pdf.text.includes("A faster start"));
    assert.equal(await status(view, ".client-education"), `Saved ${pdf.path}`);
    const entry = await until("the saved entry", () => view.entries(saved).find((e) => e.kind === "action"));
    assert.equal(entry.result, pdf.path);
  });

  test("value ledger at pro and expert: the restraint message, measured outcomes, the quarterly statement", async () => {
    const { ostel, view, downloads } = await fresh("pro");
    const { page } = view;
    const panel = page.locator(".value-ledger");
    // Before any measured outcome (the window's own maintenance catch-up may
    // already have recorded its checks): the restraint message, no invented totals.
    let mark = view.mark();
    await openModule(view, "valueledger");
    await panel.waitFor();
    const read = await readEntry(view, mark, "value_ledger_snapshot");
    assert.match(read.summary, /^Value ledger — \d+ entr(y|ies), 0 measured outcomes$/);
    // The ledger's own empty message, or its visits that changed nothing in plain words.
    const restraint = /^(No ledger entries yet\. .*never invented totals\.|\d+ checks? across \d+ visits? found nothing that needed changing\. That is the result you want\.)$/;
    await until("the restraint message", async () => restraint.test(await panel.locator(".ledger-restraint").textContent().catch(() => "")));
    assert.equal(await panel.locator(".tiles").count(), 0);

    const ledger = join(ostel.root, "ledger");
    mkdirSync(ledger, { recursive: true });
    const line = (id, at, kind, domain, amount, unit, key, evidence, session) =>
      JSON.stringify({ id, recordedAt: at, kind, domain, amount, unit, titleMetricKey: key, evidenceSummary: evidence, assumptionLabel: null, source: { comparisonId: `cmp-${id}`, sessionId: session, interventionId: null } });
    appendFileSync(join(ledger, "entries.jsonl"), [
      line("le-0", "2026-06-30T09:00:00+00:00", "measured", "storageReclaimedBytes", 1073741824, "bytes", "storage.reclaimed_bytes.measured", "Reclaim of an earlier quarter", "visit-0"),
      line("le-1", "2026-10-02T09:00:00+00:00", "restraint", "checksRun", 14, "count", "visit.restraint.checks_run", "Field care visit — nothing material needed", "visit-1"),
      line("le-2", "2026-11-12T10:30:00+00:00", "measured", "storageReclaimedBytes", 3650722201, "bytes", "storage.reclaimed_bytes.measured", "Verified quarantine reclaim of temporary files", "visit-2"),
      line("le-3", "2026-12-01T15:10:00+00:00", "measured", "storageReclaimedBytes", 524288000, "bytes", "m25.browser_data.reclaimed_bytes.measured", "Browser caches cleared", "visit-3"),
    ].join("\n") + "\n");

    for (const level of ["pro", "expert"]) {
      if (level === "expert") await chooseLevel(view, "expert");
      mark = view.mark();
      await openModule(view, "fieldcare");
      await openModule(view, "valueledger");
      await panel.waitFor();
      const r = await readEntry(view, mark, "value_ledger_snapshot");
      assert.match(r.summary, /^Value ledger — \d+ entries, 1 measured outcome$/);
      await until("the totals", async () => (await panel.locator(".tiles").textContent().catch(() => "")).includes("Storage reclaimed"));
      if (level === "expert") await page.getByRole("button", { name: "Corporate view" }).click();
      await shots(view, `valueledger-${level}`, ".value-ledger");
    }
    const saved = view.mark();
    await page.getByRole("button", { name: "Save quarterly statement" }).click();
    const pdf = await saveAndRead(view, downloads, `VELK-Quarterly-Value-${today()}.pdf`, "valueledger-statement");
    // The quarter of the day it is saved, named, with only that quarter's outcomes and no session ids.
    const quarter = `Q${Math.floor(new Date().getMonth() / 3) + 1} ${new Date().getFullYear()}`;
    hasAll(pdf.text, ["Quarterly value statement", "CORPORATE VIEW", quarter, "Storage reclaimed", "3.89 GB", "Browser data cleared"]);
    assert.doesNotMatch(pdf.text, /Reclaim of an earlier quarter|visit-\d|restraint/i);
    assert.equal(await status(view, ".value-ledger"), `Saved ${pdf.path}`);
    const entry = await until("the saved entry", () => view.entries(saved).find((e) => e.kind === "action"));
    assert.equal(entry.result, pdf.path);
  });
});
