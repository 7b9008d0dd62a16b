// The smart scan seen from the main page of the real `ostel`: the page holds
// its window's event stream, calls smart_scan_run and receives every row of
// the answer, in order, as a "smart-scan-progress" event while the scan runs.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { closeRun, launchBrowser, openContext, openWindow, startOstel } from "./harness.mjs";

describe("smart scan progress", () => {
  let browser, ostel, context, page, key;

  before(async () => {
    browser = await launchBrowser();
    ostel = startOstel([], { USERPROFILE: "{root}/home", TEMP: "{root}/tmp", TMPDIR: "{root}/tmp" });
    mkdirSync(join(ostel.root, "home", "Downloads"), { recursive: true });
    context = await openContext(browser);
    page = await context.newPage();
    key = await openWindow(page, ostel);
  });
  after(() => closeRun(context, browser, ostel));

  test("the ten rows of the answer arrive as smart-scan-progress events, in order", async () => {
    const { answer, outcome, events } = await page.evaluate(async (k) => {
      const headers = { "X-Velk-Key": k, "X-Velk-Window": "main" };
      // This stream takes the window's place from the page's own client.
      const stream = await fetch("/__velk/events", { headers, cache: "no-store" });
      const reader = stream.body.pipeThrough(new TextDecoderStream()).getReader();
      const events = [];
      let buffer = "";
      const reading = (async () => {
        while (events.length < 10) {
          const { value, done } = await reader.read();
          if (done) return;
          buffer += value;
          let end;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            const frame = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const name = /^event: ?(.*)$/m.exec(frame)?.[1];
            const data = /^data: ?(.*)$/m.exec(frame)?.[1];
            if (name === "smart-scan-progress") events.push(JSON.parse(data));
          }
        }
      })();
      // The shell has taken the stream as the window's once its answer has begun.
      const r = await fetch("/__velk/invoke/smart_scan_run", {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/json" },
        body: "{}",
        cache: "no-store",
      });
      const answer = await r.json();
      await reading;
      return { answer, outcome: r.headers.get("X-Velk-Outcome"), events };
    }, key);

    assert.equal(outcome, "resolved");
    assert.deepEqual(
      answer.steps.map((s) => `${s.id} ${s.status}`),
      ["metrics run", "metrics ok", "cleanup run", "cleanup ok", "declutter run", "declutter ok", "posture run",
        "posture ok", "privacy run", "privacy ok"],
    );
    assert.deepEqual(events, answer.steps);
    assert.deepEqual(Object.keys(events[0]), ["id", "label", "status", "summary"]);
    // No posture check can run here: the posture measured nothing and is no "critical" reading.
    assert.equal(answer.postureVerdict, "unknown");
    assert.equal(answer.steps[7].summary, "0 · unknown");
    assert.equal(answer.recommendations.length, Number(/posture \d+, (\d+) recommendation/.exec(answer.summary)[1]));
  });
});
