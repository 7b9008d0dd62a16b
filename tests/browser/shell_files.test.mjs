// The window shell's file access from the real `ostel`'s main page: text and
// byte files written below the run's own Downloads and Desktop folders and
// read back, the Downloads folder as the shell names it, paths outside the
// scope (a "..", a link, another folder) refused with nothing written, and
// the page's typed-path fallback, cancelled and answered, where the headless
// desktop has no file chooser.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, until } from "./harness.mjs";
import { answerPathAsk, openModule, openPanelPage, script, startPanelOstel, unscript, closePanelRun } from "./panels.mjs";

describe("shell file access", () => {
  let browser, ostel, view;

  before(async () => {
    browser = await launchBrowser();
    ostel = startPanelOstel();
    view = await openPanelPage(browser, ostel, "expert");
  });
  after(() => closePanelRun(view, browser, ostel));

  test("writes text and bytes below Downloads and Desktop and reads them back", async () => {
    assert.deepEqual(await view.shell("plugin:path|resolve_directory", { directory: "download" }),
      { outcome: "resolved", value: ostel.downloadsDir });
    const profile = join(ostel.downloadsDir, "exports", "VELK-machine-profile-2026-12-19.json");
    const text = JSON.stringify({ machine: "Bürorechner", disks: [1, 2] }, null, 2);
    assert.deepEqual(await view.shell("plugin:fs|write_text_file", { path: profile, contents: text }), { outcome: "resolved", value: null });
    assert.equal(readFileSync(profile, "utf8"), text);
    assert.deepEqual(await view.shell("plugin:fs|read_text_file", { path: profile }), { outcome: "resolved", value: text });

    const bytes = [0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x80, 0x0a];
    const pdf = join(ostel.desktopDir, "VELK-Report-client-2026-12-19.pdf");
    assert.deepEqual(await view.shell("plugin:fs|write_file", { path: pdf }, bytes), { outcome: "resolved", value: null });
    assert.deepEqual([...readFileSync(pdf)], bytes);
    // Written again, the file is replaced whole.
    assert.equal((await view.shell("plugin:fs|write_file", { path: pdf }, [1, 2])).outcome, "resolved");
    assert.deepEqual([...readFileSync(pdf)], [1, 2]);
  });

  test("refuses paths outside the scope and writes nothing there", async () => {
    const documents = join(ostel.root, "home", "Documents");
    mkdirSync(documents, { recursive: true });
    writeFileSync(join(documents, "notes.txt"), "mine");
    symlinkSync(documents, join(ostel.downloadsDir, "docs-link"));
    const cases = [
      [join(documents, "report.json"), /^Not allowed: .* is outside your Downloads and Desktop folders/],
      [join(ostel.downloadsDir, "..", "Documents", "report.json"), /^Not allowed: .* is outside your Downloads and Desktop folders/],
      [join(ostel.downloadsDir, "docs-link", "report.json"), /^Not allowed: a link on the way to .* leads out of your Downloads folder$/],
      ["report.json", /^Not allowed: report\.json is not a full path$/],
    ];
    for (const [path, refusal] of cases) {
      const answer = await view.shell("plugin:fs|write_text_file", { path, contents: "{}" });
      assert.equal(answer.outcome, "rejected", path);
      assert.match(answer.value, refusal, path);
      const raw = await view.shell("plugin:fs|write_file", { path }, [1]);
      assert.equal(raw.outcome, "rejected", path);
    }
    const read = await view.shell("plugin:fs|read_text_file", { path: join(documents, "notes.txt") });
    assert.equal(read.outcome, "rejected");
    assert.deepEqual(readdirSync(documents), ["notes.txt"]);
    assert.equal(existsSync(join(ostel.root, "home", "report.json")), false);
  });

  test("the typed-path fallback cancels with nothing done, and answers with the typed path", async () => {
    await openModule(view, "spacemap");
    const panel = view.page.locator(".space-map");
    await panel.waitFor();
    const mark = view.mark();
    await panel.getByRole("button", { name: "Choose folder…" }).click();
    await answerPathAsk(view.page, null);
    // The desktop chooser was asked first, and answered that it has none.
    assert.equal(view.since(mark, "plugin:dialog|open").length, 1);
    assert.equal(view.since(mark, "space_map_scan").length, 0);

    await script(view, "space_map_scan", (body) => ({ ok: true, summary: "Mapped.", platformNote: "", root: body.request.root, fullDiskApproved: false,
      truncated: false, scannedFiles: 0, largeFiles: [], categories: [], recoverableLargeBytes: 0, recoverableDuplicateBytes: 0, freeDiskBytes: 1000,
      scannedAt: "", duplicates: [] }));
    await panel.getByRole("button", { name: "Choose folder…" }).click();
    await answerPathAsk(view.page, ostel.downloadsDir);
    await until("the scan", () => view.since(mark, "space_map_scan").length === 1);
    assert.deepEqual(view.since(mark, "space_map_scan")[0].body.request.root, ostel.downloadsDir);
    await unscript(view, "space_map_scan");
  });
});
