// Wi-Fi Surveyor: the current radio and channel congestion, walk samples
// taken at named places, and latency or throughput tests sent only to the
// destinations the survey allows (the first one unless another is chosen).
// A test sends traffic off this computer, so it is confirmed first.

import { card, panelFrame, replace, scanner, showResult } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { errorText, labelledField, plural, toActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { factRows, localTime, measured, shownText } from "../lib/systemTools";
import type { SurveyDestination, SurveyRun, WalkSample, WifiRadio } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Wi-Fi Surveyor";
export const MAX_LABEL = 80;

export type Destination = SurveyDestination;

const KIND_WORD: Record<string, string> = { latency: "Latency", throughput: "Throughput" };

/** The destination a test goes to: the chosen one when the survey allows it, else the first allowed one. */
export function pickDestination(allowed: Destination[], chosen: string): Destination | null {
  return allowed.find((d) => d.id === chosen) ?? allowed[0] ?? null;
}

/** A location label as typed: trimmed, not empty, at most 80 characters; else null. */
export function locationLabel(text: string): string | null {
  const t = text.trim();
  return t === "" || t.length > MAX_LABEL ? null : t;
}

function radioFacts(r: WifiRadio): HTMLElement {
  return factRows([
    ["Network", r.ssid],
    ["Access point", r.bssid],
    ["Signal", measured(r.rssiDbm, " dBm")],
    ["Noise", measured(r.noiseDbm, " dBm")],
    ["Channel", r.channel === null ? "" : `${r.channel}${r.channelBandGhz ? ` (${r.channelBandGhz} GHz)` : ""}`],
    ["Link rate", measured(r.txRateMbps, " Mbit/s")],
    ["Standard", r.phyMode],
    ["Security", r.security],
  ]);
}

export default function createWifiSurveyor(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  let allowed: Destination[] = [];
  let samples: WalkSample[] = [];
  let runs: SurveyRun[] = [];
  const frame = panelFrame({
    className: "wifi-surveyor",
    intro: "The Wi-Fi radio, crowded channels, readings taken room by room, and speed tests to fixed, trusted destinations.",
    refreshLabel: "Survey again",
    onRefresh: () => void read(),
  });
  const radioBox = h("div", {});
  const congestionBox = h("div", {});
  const samplesBox = h("div", {});
  const runsBox = h("div", {});
  const label = h("input", { type: "text", class: "text-field", placeholder: "Kitchen", maxlength: MAX_LABEL });
  const sampleBtn = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void sample() }, "Take sample here");
  const destination = h("select", { class: "text-field", onchange: () => fillKinds() });
  const kind = h("select", { class: "text-field" });
  const runBtn = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void runTest() }, "Run test");
  label.addEventListener("keydown", (e) => {
    if (e.key === "Enter") void sample();
  });
  replace(frame.body,
    card("Current radio", radioBox),
    card("Channel congestion", congestionBox),
    card("Walk survey", labelledField("wifi-location", "Location label", label), h("div", { class: "row" }, sampleBtn), samplesBox),
    card("Latency and throughput", labelledField("wifi-destination", "Destination", destination), labelledField("wifi-kind", "Test", kind), h("div", { class: "row" }, runBtn), runsBox));

  const scan = scanner(frame, {
    module: MODULE,
    command: "wifi_surveyor_survey",
    busyLabel: "Surveying the Wi-Fi radio and nearby networks…",
    read: () => ipc.wifiSurveyorSurvey(),
  });

  async function read() {
    const s = await scan.run();
    if (disposed || !s) return;
    const r = s.radio;
    replace(radioBox,
      r.ok ? radioFacts(r) : h("p", { class: "muted small" }, "The Wi-Fi radio could not be read on this computer."),
      r.ok && shownText(s.platformNote) ? h("p", { class: "muted small" }, shownText(s.platformNote)) : null,
      h("p", { class: "muted small" }, `Surveyed ${localTime(s.scannedAt) || "just now"}.`));
    const c = s.congestion;
    replace(congestionBox, !c.available
      ? h("p", { class: "muted small" }, "Nearby networks could not be listed on this computer.")
      : h("div", {},
        h("p", { class: "care-summary" }, `${plural(c.nearbyCount, "network")} nearby, ${c.networksOnCurrent} on this channel${c.currentChannel === null ? "" : ` (${c.currentChannel})`}.`),
        h("ul", { class: "care-rows" }, ...c.nearby.map((n) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, n.ssid || "Hidden network")),
          h("div", { class: "care-row-end" }, h("span", { class: "sev-tag" }, `Channel ${n.channel}`), h("span", { class: "care-size" }, `${n.rssiDbm} dBm`))))),
        shownText(c.note) ? h("p", { class: "muted small" }, shownText(c.note)) : null));
    allowed = s.allowedDestinations;
    const before = destination.value;
    replace(destination, ...allowed.map((d) => h("option", { value: d.id }, d.label)));
    destination.value = pickDestination(allowed, before)?.id ?? "";
    fillKinds();
    samples = s.walkSamples;
    runs = s.recentRuns;
    showSamples();
    showRuns();
  }

  function fillKinds() {
    const d = pickDestination(allowed, destination.value);
    const before = kind.value;
    replace(kind, ...(d?.kinds ?? []).map((k) => h("option", { value: k }, KIND_WORD[k] ?? k)));
    if (d?.kinds.includes(before)) kind.value = before;
    runBtn.disabled = d === null || kind.value === "";
  }

  function showSamples() {
    replace(samplesBox, samples.length === 0
      ? h("p", { class: "muted small" }, "Walk to a room, name it and take a sample there.")
      : h("ul", { class: "care-rows" }, ...samples.map((s) => h("li", { class: "care-row" },
        h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, s.locationLabel), h("span", { class: "muted small care-sub" }, localTime(s.sampledAt))),
        h("div", { class: "care-row-end" }, h("span", { class: "care-size" }, s.radio.ok ? measured(s.radio.rssiDbm, " dBm") || "No signal figure" : "Not measured"))))));
  }

  function showRuns() {
    replace(runsBox, runs.length === 0 ? null : h("ul", { class: "care-rows" }, ...runs.map((r) => {
      const figures = [
        measured(r.latencyAvgMs, " ms average", 1), measured(r.jitterMs, " ms jitter", 1), measured(r.lossPct, " % loss", 1), measured(r.throughputMbps, " Mbit/s", 1),
      ].filter(Boolean).join(" · ");
      const where = allowed.find((d) => d.id === r.destinationId)?.label ?? r.host;
      return h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, `${KIND_WORD[r.kind] ?? r.kind} · ${where}`),
          h("span", { class: "muted small care-wrap" }, figures || shownText(r.summary) || "Not measured.")),
        h("div", { class: "care-row-end" }, h("span", { class: `sev-tag ${r.ok ? "sev-pass" : ""}` }, r.ok ? "Done" : "Not measured")));
    })));
  }

  async function sample() {
    const locationLabelText = locationLabel(label.value);
    if (locationLabelText === null) {
      frame.status.show(`Name the place first (up to ${MAX_LABEL} characters), for example \u201cKitchen\u201d.`, true);
      return;
    }
    sampleBtn.disabled = true;
    try {
      // The command answers no sample (where it cannot take one it refuses with its reason).
      await ipc.wifiSurveyorSampleWalk({ locationLabel: locationLabelText });
      void logEntry({ module: MODULE, kind: "read", summary: `Walk sample — ${locationLabelText}`, command: "wifi_surveyor_sample_walk", result: null });
      if (disposed) return;
      showSamples();
      label.value = "";
      frame.status.show(`Sample taken at \u201c${locationLabelText}\u201d.`);
    } catch (e) {
      if (!disposed) frame.status.show(shownText(errorText(e)) || failureText(errorText(e)), true);
    } finally {
      sampleBtn.disabled = false;
    }
  }

  async function runTest() {
    const d = pickDestination(allowed, destination.value);
    const k = kind.value;
    if (d === null || !d.kinds.includes(k)) return;
    const word = (KIND_WORD[k] ?? k).toLowerCase();
    const result = await guard({
      module: MODULE,
      title: `Run a ${word} test to ${d.label}`,
      description: `Sends a short burst of test traffic to ${d.host}, a destination on VELK's allow-list, and records the result on this computer.`,
      confirmLabel: "Run test",
      run: async () => {
        const answer = await ipc.wifiSurveyorRun({ kind: k, destinationId: d.id });
        const r = answer.run;
        if (!disposed) {
          runs = [r, ...runs.filter((x) => x.id !== r.id)];
          showRuns();
        }
        return toActionResult({ ok: answer.ok, summary: r.summary, detail: r.detail, command: r.command || `wifi_surveyor_run ${k} ${d.id}` });
      },
    });
    if (!result || disposed) return;
    showResult(frame, { ...result, summary: shownText(result.summary) || (result.ok ? "Test done." : "The test could not be run on this computer.") });
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
