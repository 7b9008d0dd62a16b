// The health-trend picture over real health_trends_status answers of the
// real `ostel`: an empty store, three samples with their forecast, and
// samples with gaps, which break the line and leave a "no reading" mark.
// The picture module of the pages (ui/src/lib/trendChart.ts) is bundled for
// the test and drawn at 1280×800; screenshots are kept as test artefacts.
// Also the Full System Scan panel against the real field_care_run: its steps
// appear from the "field-care-progress" events, and with the purge box the
// page fetches the "field-care-purge" token before the call.
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { ARTEFACTS, PRESET, WAIT_MS, answerRealtimeStart, closeRun, launchBrowser, openContext, openWindow, startOstel, until } from "./harness.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const UI = join(HERE, "..", "..", "ui");

const EXPERT = { ...PRESET, "velk-user-mode-v1": "expert" };

async function chartBundle() {
  const { build } = await import(join(UI, "node_modules", "rolldown", "dist", "index.mjs"));
  const out = await build({
    input: join(UI, "src", "lib", "trendChart.ts"),
    output: { format: "iife", name: "VelkTrendChart" },
    write: false,
  });
  return out.output[0].code;
}

function sample(at, fields, note = "planted") {
  const all = { freeDiskGb: null, diskUsedPct: null, memUsedGb: null, memTotalGb: null, swapUsedGb: null,
    postureScore: null, ostelIndexScore: null, ssdWearPct: null, ...fields };
  return JSON.stringify({ recordedAt: at, sessionId: "trends-1", ...all, note });
}

describe("health trends picture and the Full System Scan", () => {
  let browser, ostel, bundle, context, page, key;

  before(async () => {
    bundle = await chartBundle();
    browser = await launchBrowser();
    ostel = startOstel([], {
      OSTEL_TRENDS_ROOT: "{root}/trends",
      OSTEL_LEDGER_ROOT: "{root}/ledger",
      USERPROFILE: "{root}/home",
      TEMP: "{root}/tmp",
      TMPDIR: "{root}/tmp",
    });
    mkdirSync(join(ostel.root, "home", "Downloads"), { recursive: true });
    // One page for the whole run: the window's launch address serves once.
    // The picture's bundle is added by the test, past the page's own policy.
    context = await openContext(browser, { viewport: { width: 1280, height: 800 }, bypassCSP: true });
    await context.addInitScript((preset) => {
      if (sessionStorage.getItem("velk-test-preset") === null) {
        for (const [k, v] of Object.entries(preset)) localStorage.setItem(k, v);
        sessionStorage.setItem("velk-test-preset", "1");
      }
    }, EXPERT);
    // Accepting the protection disclosure starts real-time protection.
    await answerRealtimeStart(context);
    page = await context.newPage();
    // The window runs the due maintenance checks once it opens, and they
    // record a trend sample: the pictures are drawn only after that run.
    const catchUp = page.waitForResponse((r) => r.url().endsWith("/__velk/invoke/maintenance_run_due"));
    key = await openWindow(page, ostel);
    await catchUp;
    await page.addScriptTag({ content: bundle });
  });
  after(() => closeRun(context, browser, ostel));

  // Draws the answer of health_trends_status over the page, as a panel places it.
  async function drawTrends(name, lines) {
    const store = join(ostel.root, "trends");
    rmSync(store, { recursive: true, force: true });
    if (lines !== null) {
      mkdirSync(store, { recursive: true });
      writeFileSync(join(store, "samples.jsonl"), lines.map((l) => `${l}\n`).join(""));
    }
    const status = await page.evaluate(async (k) => {
      const r = await fetch("/__velk/invoke/health_trends_status", {
        method: "POST",
        headers: { "X-Velk-Key": k, "X-Velk-Window": "main", "Content-Type": "application/json" },
        body: "{}",
        cache: "no-store",
      });
      const answer = await r.json();
      document.getElementById("trend-host")?.remove();
      const host = document.createElement("div");
      host.id = "trend-host";
      Object.assign(host.style, { position: "fixed", inset: "0", overflow: "auto", zIndex: "100000", padding: "16px",
        background: getComputedStyle(document.body).backgroundColor, color: getComputedStyle(document.body).color });
      host.append(window.VelkTrendChart.renderHealthTrends(answer));
      document.body.append(host);
      return answer;
    }, key);
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTEFACTS, `health-trends-${name}.png`) });
    return { status, host: page.locator("#trend-host") };
  }

  test("an empty store shows no samples yet and the not-enough phrase", async () => {
    const { status, host } = await drawTrends("empty", null);
    assert.equal(status.sampleCount, 0);
    assert.equal(status.series.length, 7);
    await host.getByText("No samples yet").waitFor();
    assert.match(await host.locator(".trend-phrase").innerText(), /^Not enough available free-disk samples/);
    assert.equal(await host.locator("svg").count(), 0);
    assert.equal(await host.locator(".trend-count").innerText(), "0 samples");
  });

  test("three samples: seven charts in order and the forecast under free disk, without a date", async () => {
    const { status, host } = await drawTrends("three-samples", [
      sample("2025-01-01T00:00:00+00:00", { freeDiskGb: 100, diskUsedPct: 80, postureScore: 70, ostelIndexScore: 88 }),
      sample("2025-01-11T00:00:00+00:00", { freeDiskGb: 90, diskUsedPct: 82, postureScore: 72, ostelIndexScore: 86 }),
      sample("2025-01-21T00:00:00+00:00", { freeDiskGb: 80, diskUsedPct: 84, postureScore: 75, ostelIndexScore: 84 }),
    ]);
    assert.equal(status.forecast.ok, true);
    const metrics = await host.locator("figure.trend-chart").evaluateAll((els) => els.map((e) => e.dataset.metric));
    assert.deepEqual(metrics, status.series.map((s) => s.metricKey));
    assert.equal(metrics.length, 7);
    const free = host.locator('figure[data-metric="storage.free_disk_gb"]');
    assert.equal(await free.locator("path.trend-line").count(), 1);
    assert.equal(await free.locator("circle.trend-point").count(), 3);
    assert.equal(await free.locator(".trend-gap").count(), 0);
    const forecast = await free.locator(".trend-forecast").innerText();
    assert.match(forecast, /~3 months \(range: 2–5\)/);
    assert.match(forecast, /Slope -1\.0000 GB\/day/);
    assert.doesNotMatch(forecast, /\d{4}-\d{2}-\d{2}/);
    assert.deepEqual(await free.locator(".trend-x-label").allTextContents(),
      ["2025-01-01 00:00 UTC", "2025-01-11 00:00 UTC", "2025-01-21 00:00 UTC"]);
    // Readable at this size: the labels are drawn at 11 px or more.
    const px = await free.locator(".trend-x-label").first().evaluate((e) => e.getBoundingClientRect().height);
    assert.ok(px >= 11, `label height ${px}`);
    // Memory was never read: a mark for each sample, no line.
    const memory = host.locator('figure[data-metric="memory.used_gb"]');
    assert.equal(await memory.locator("path.trend-line").count(), 0);
    assert.equal(await memory.locator(".trend-gap").count(), 3);
    assert.equal(await host.locator(".trend-count").innerText(), "3 samples");
    await host.evaluate((e) => { e.scrollTop = 700; });
    await page.screenshot({ path: join(ARTEFACTS, "health-trends-three-samples-lower.png") });
  });

  test("gaps break the line, are marked on the axis and are never drawn as zero", async () => {
    const { host } = await drawTrends("gaps", [
      sample("2025-02-01T08:00:00Z", { freeDiskGb: 50 }),
      sample("2025-02-02T08:00:00Z", { freeDiskGb: null }),
      sample("2025-02-03T08:00:00Z", { freeDiskGb: 48 }),
      sample("2025-02-04T08:00:00Z", { freeDiskGb: 47 }),
      sample("not a time", { freeDiskGb: 46 }),
    ]);
    const free = host.locator('figure[data-metric="storage.free_disk_gb"]');
    // Index 0 stands alone (a point, no segment); 2–4 make one line.
    assert.equal(await free.locator("path.trend-line").count(), 1);
    assert.equal(await free.locator("circle.trend-point").count(), 4);
    const gaps = free.locator(".trend-gap");
    assert.equal(await gaps.count(), 1);
    assert.equal(await gaps.first().getAttribute("data-index"), "1");
    assert.equal(await gaps.first().locator("title").textContent(), "2025-02-02 08:00 UTC: no reading");
    // The segment starts at the third sample: nothing bridges the gap.
    const [gapX, lineStart] = await free.evaluate((fig) => {
      const line = fig.querySelector("path.trend-line").getAttribute("d");
      const gap = fig.querySelector(".trend-gap line");
      return [(Number(gap.getAttribute("x1")) + Number(gap.getAttribute("x2"))) / 2, Number(/^M([\d.]+)/.exec(line)[1])];
    });
    assert.ok(lineStart > gapX, `line starts at ${lineStart}, gap at ${gapX}`);
    // The lowest value is the bottom of the scale, not zero.
    assert.match(await free.locator(".trend-y-label").first().textContent(), /^46/);
    assert.ok((await free.locator(".trend-x-label").allTextContents()).includes("not a time"));
    assert.match(await free.locator(".trend-legend").innerText(), /✕ no reading \(1\)/);

    await host.getByRole("button", { name: "Show as table" }).click();
    const table = host.locator("table.trend-table");
    await table.waitFor();
    const row = await table.locator("tbody tr").nth(1).locator("td").first().innerText();
    assert.equal(row, "—");
    assert.equal(await table.locator("tbody tr").count(), 5);
    await page.screenshot({ path: join(ARTEFACTS, "health-trends-gaps-table.png") });
  });

  test("Full System Scan: live steps from the events and the purge token fetched before the call", async () => {
    await page.evaluate(() => document.getElementById("trend-host")?.remove());
    const calls = [];
    page.on("request", (r) => {
      const m = /\/__velk\/invoke\/([^/?]+)$/.exec(r.url());
      if (m) calls.push({ name: decodeURIComponent(m[1]), body: r.postDataJSON?.() ?? null });
    });
    // The resident disclosure shows only when the core has preferences to disclose.
    const disclosure = page.getByRole("heading", { name: "Protection is on" });
    if (await disclosure.isVisible()) await page.getByRole("button", { name: "Continue" }).click();
    const panel = page.locator(".panel.fieldcare");
    await panel.waitFor();
    const start = panel.getByRole("button", { name: "Start Full System Scan" });

    // Steps are shown while the run goes: the first row turns up before the answer.
    const answered = page.waitForResponse((r) => r.url().endsWith("/__velk/invoke/field_care_run"), { timeout: 4 * WAIT_MS });
    await start.click();
    await until("a live step", async () => (await panel.locator(".step-ok, .step-run").count()) > 0);
    const beforeAnswer = calls.filter((c) => c.name === "field_care_run").length === 1;
    assert.ok(beforeAnswer);
    const answer = await (await answered).json();
    await panel.locator(".fc-result .fc-summary").waitFor();
    const statuses = await panel.locator(".steps .step-status").allTextContents();
    // A step that read nothing says "not checked", never "done"; the purge was not asked for.
    assert.equal(statuses.length, 9);
    assert.equal(statuses[3], "not checked");
    assert.equal(statuses[7], "skipped");
    for (const [i, s] of statuses.entries()) if (i !== 7) assert.ok(["done", "not checked"].includes(s), `${i}: ${s}`);
    for (const [i, step] of answer.steps.filter((s) => s.status !== "run").entries()) {
      if (/not measured|unavailable|could not/i.test(step.summary)) assert.equal(statuses[i], "not checked", step.summary);
    }
    assert.equal(calls.find((c) => c.name === "field_care_run").body.purgeCaches, false);
    assert.match(await panel.locator(".fc-summary .lead").innerText(), /^Full System Scan complete — VELK Index \d+ \(\w+\), posture —,/);
    // No posture check can run here: the result says so rather than showing 0.
    assert.equal(answer.postureVerdict, "unknown");
    assert.equal(await panel.locator(".fc-summary dd").nth(1).innerText(), "not measured");
    // The header shows no protection score from it either.
    assert.equal(await page.locator(".header-posture").count(), 0);
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTEFACTS, "full-system-scan.png") });
    await page.mouse.wheel(0, 800);
    await page.screenshot({ path: join(ARTEFACTS, "full-system-scan-lower.png") });
    assert.equal(answer.steps.length, 17);

    // With the box ticked: confirmation, then the token, then the run with consent.
    const mark = calls.length;
    await panel.locator("#fc-purge").check();
    await start.click();
    await page.getByRole("button", { name: "Run with purge" }).click();
    await page.waitForResponse((r) => r.url().endsWith("/__velk/invoke/field_care_run"));
    await panel.locator(".fc-result .fc-summary").waitFor();
    const names = calls.slice(mark).map((c) => c.name);
    const tokenAt = names.indexOf("issue_purge_confirmation");
    const runAt = names.indexOf("field_care_run");
    assert.ok(tokenAt >= 0 && runAt > tokenAt, names.join(","));
    const run = calls.slice(mark)[runAt].body;
    assert.equal(run.purgeCaches, true);
    assert.equal(run.consent, true);
    assert.equal(typeof run.confirmationToken, "string");
    const purgeStatus = await panel.locator(".steps li").nth(7).locator(".step-status").innerText();
    assert.equal(purgeStatus, "done");
    await page.screenshot({ path: join(ARTEFACTS, "full-system-scan-purge.png") });
  });
});
