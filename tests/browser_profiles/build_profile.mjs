// Makes a real browser profile for the purge tests: Debian's chromium
// (through playwright-core, as the browser tests drive it) or firefox-esr
// (headless, driven by the pages themselves) browses a small loopback site:
// two pages, a form, a download and a page icon.
//
//   node build_profile.mjs chromium USER-DATA-DIR DOWNLOADS browse|start
//   node build_profile.mjs firefox PROFILE-DIR DOWNLOADS browse|start
//
// "browse" visits the site; "start" only starts the browser on the profile
// and closes it again, so that what it writes back on its own can be seen.
// Prints one JSON line: {"origin": "http://127.0.0.1:PORT"}.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

const [engine, dir, downloads, mode] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let done;
const finished = new Promise((r) => (done = r));
const pages = {
  "/velk-visit-one.html":
    '<html><head><title>Visit one</title><link rel="icon" href="/velk-icon.png"></head><body>' +
    '<a id="next" href="/velk-visit-two.html">two</a>' +
    (engine === "firefox" ? '<script>setTimeout(() => { location.href = "/velk-visit-two.html"; }, 800);</script>' : "") +
    "</body></html>",
  "/velk-visit-two.html":
    '<html><head><title>Visit two</title></head><body><form id="f" action="/velk-sent.html" method="get">' +
    '<input name="email" autocomplete="email"><input name="town" autocomplete="address-level2">' +
    '<button id="send">send</button></form>' +
    (engine === "firefox"
      ? '<script>setTimeout(() => { document.querySelector("[name=email]").value = "velk@example.org";' +
        'document.getElementById("f").requestSubmit(); }, 800);</script>'
      : "") +
    "</body></html>",
  "/velk-sent.html":
    '<html><head><title>Sent</title></head><body><a id="get" href="/velk-download.bin" download>get</a>' +
    (engine === "firefox"
      ? '<script>setTimeout(() => document.getElementById("get").click(), 500);</script>'
      : "") +
    "</body></html>",
};
const server = createServer((req, res) => {
  const path = req.url.split("?")[0];
  if (path === "/velk-download.bin") {
    setTimeout(done, 3000);  // the last step: time to record the download
    res.writeHead(200, { "content-type": "application/octet-stream", "content-disposition": "attachment" });
    res.end("velk download body");
  } else if (path === "/velk-icon.png") {
    res.writeHead(200, { "content-type": "image/png" });
    res.end(Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
      "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082", "hex"));
  } else if (pages[path]) {
    res.writeHead(200, { "content-type": "text/html" });
    res.end(pages[path]);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

async function chromium() {
  const require = createRequire(new URL("../browser/package.json", import.meta.url));
  const { chromium } = require("playwright-core");
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    downloadsPath: downloads,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  if (mode === "browse") {
    await page.goto(`${origin}/velk-visit-one.html`);
    await page.click("#next");
    await page.waitForURL(/velk-visit-two/);
    await page.fill("[name=email]", "velk@example.org");
    await page.fill("[name=town]", "Velkton");
    await page.click("#send");
    await page.waitForURL(/velk-sent/);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#get")]);
    await download.path();
  }
  // History is written on a timer; the close writes what is left.
  await sleep(mode === "browse" ? 3000 : 5000);
  await context.close();
}

async function firefox() {
  writeFileSync(join(dir, "user.js"), [
    ["browser.download.folderList", 2], ["browser.download.dir", JSON.stringify(downloads)],
    ["browser.download.useDownloadDir", true], ["browser.download.always_ask_before_handling_new_types", false],
    ["browser.shell.checkDefaultBrowser", false], ["datareporting.policy.dataSubmissionEnabled", false],
    ["toolkit.telemetry.reportingpolicy.firstRun", false], ["browser.aboutwelcome.enabled", false],
    ["app.update.auto", false], ["browser.startup.page", 1],
  ].map(([k, v]) => `user_pref("${k}", ${v});`).join("\n") + "\n");
  const url = mode === "browse" ? `${origin}/velk-visit-one.html` : "about:blank";
  const child = spawn("firefox-esr", ["--headless", "--no-remote", "--profile", dir, url], { stdio: "ignore" });
  const exited = new Promise((r) => child.on("exit", r));
  if (mode === "browse") {
    await Promise.race([finished, sleep(60_000)]);
    await sleep(2000);
  } else {
    await sleep(8000);
  }
  child.kill("SIGTERM");  // Firefox quits cleanly on SIGTERM
  if ((await Promise.race([exited.then(() => true), sleep(30_000)])) !== true) child.kill("SIGKILL");
}

try {
  await (engine === "firefox" ? firefox() : chromium());
  console.log(JSON.stringify({ origin }));
} finally {
  server.close();
  process.exit(process.exitCode ?? 0);  // pending waits end with it
}
