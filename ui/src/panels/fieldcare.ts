// Full System Scan: one guided pass with live step progress, an optional
// approved purge of large temporary files, and the visit's result view.

import { logEntry } from "../lib/sessionLog";
import { append, h, clear } from "../lib/dom";
import { onEvent, type StepProgress } from "../lib/events";
import {
  STEPS, componentScoreText, findingSeverity, postureText, runLogResult, signedGb, urgentCount, urgentText, visitScore,
  type FieldCareReport,
} from "../lib/fieldcare";
import { errorText } from "../lib/format";
import { confirmOnly } from "../lib/guarded";
import { pageText } from "../lib/clientText";
import { postureMeasured } from "../lib/posture";
import type { Posture } from "../lib/session";
import { NOT_MEASURED, stepClass, stepWord, unreadSteps } from "../lib/status";
import { postureRing } from "../lib/ring";
import type { Panel, PanelContext } from "./types";

const MODULE = "Full System Scan";

export function createFieldCarePanel(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const steps = new Map<string, StepProgress>();
  let running = false;
  let error = "";
  let report: FieldCareReport | null = (visit.state.fieldCareReport as FieldCareReport | null) ?? null;

  const purgeBox = h("input", { type: "checkbox", id: "fc-purge" });
  const startBtn = h("button", { class: "btn btn-primary", type: "button" }, easy ? "Check this computer" : "Start Full System Scan");
  const stepList = h("ol", { class: "steps", "aria-live": "polite" });
  const errorBox = h("div", { class: "error-card", role: "alert", hidden: true });
  const resultBox = h("div", { class: "fc-result" });

  function renderSteps() {
    clear(stepList);
    for (const s of STEPS) {
      const state = steps.get(s.id);
      const status = state?.status ?? "";
      const summary = state?.summary ?? "";
      stepList.append(
        h("li", { class: stepClass(status, summary), "data-step": s.id },
          h("span", { class: "step-dot", "aria-hidden": "true" }),
          h("span", { class: "step-label" }, easy ? s.easy : s.label),
          h("span", { class: "step-status" }, stepWord(status, summary, easy)),
          summary && pageText(ctx.level, summary) ? h("span", { class: "step-summary", title: ctx.level === "expert" ? summary : "" }, pageText(ctx.level, summary)) : null));
    }
  }

  function renderResult() {
    clear(resultBox);
    errorBox.hidden = error === "";
    errorBox.textContent = error;
    startBtn.disabled = running;
    startBtn.textContent = running ? "Scanning…" : easy ? "Check this computer" : "Start Full System Scan";
    if (!report) return;
    const r = report;
    const measured = visitScore(r);
    const score = measured ?? 0;
    // An index that nothing fed shows no number and no verdict.
    const verdict = measured === undefined ? "unknown" : r.ostelIndex?.verdict ?? r.healthVerdict ?? "";
    const unread = unreadSteps(r.steps ?? [...steps.values()]);
    const purged = (r.steps ?? [...steps.values()]).some((s) => s.id === "safe_caches" && s.status === "ok");
    const findings = r.findings ?? [];
    const idx = r.ostelIndex;
    const tile = (label: string, value: string) => h("div", { class: "tile" }, h("span", { class: "tile-label" }, label), h("span", { class: "tile-value" }, value));
    const before = r.before ?? {};
    const after = r.after ?? {};
    const diskDiff = (after.freeDiskGb ?? 0) - (before.freeDiskGb ?? 0);
    const entries = r.spaceLens?.entries ?? [];
    const note = r.spaceLens?.note ?? "";
    const largest = Math.max(0, ...entries.map((e) => e.sizeGb));
    append(resultBox,
      h("section", { class: "card fc-summary" },
        postureRing(score, verdict, "Overall visit", 112),
        h("div", { class: "fc-summary-text" },
          h("p", { class: "lead" }, r.summary ?? ""),
          h("p", { class: "muted" }, urgentText(urgentCount(findings))),
          h("dl", { class: "facts" },
            h("dt", {}, "Duration"), h("dd", {}, `${((r.durationMs ?? 0) / 1000).toFixed(1)} s`),
            h("dt", {}, "Host protection"), h("dd", {}, postureText(r)),
            h("dt", {}, "Index used"), h("dd", {}, measured === undefined ? NOT_MEASURED : `${idx?.usedWeight ?? 0} of ${idx?.maxWeight ?? 0}`)))),
      idx
        ? h("details", { class: "card fold" }, h("summary", {}, "How this is calculated"),
            h("p", {}, idx.howCalculated ?? ""),
            h("ul", { class: "plain" }, ...(idx.inputs ?? []).map((c) => h("li", {}, `${c.label} · ${c.weight} · ${componentScoreText(c)}`))))
        : null,
      h("div", { class: "tiles" },
        tile("Free disk before", `${(before.freeDiskGb ?? 0).toFixed(2)} GB`),
        tile("Free disk after", `${(after.freeDiskGb ?? 0).toFixed(2)} GB`),
        tile("Difference", signedGb(diskDiff)),
        tile("CPU before", `${Math.round(before.cpuPercent ?? 0)} %`),
        tile("CPU after", `${Math.round(after.cpuPercent ?? 0)} %`),
        tile("Threats", String(r.threatHitCount ?? 0)),
        tile("App-safety shortcuts", String(r.gatekeeperBypassHits ?? 0)),
        tile("Startup flags", String(r.persistenceRiskCount ?? 0))),
      h("section", { class: "card" }, h("h3", { class: "card-title" }, "Largest items"),
        note.includes("Zurar Arod worker failed.")
          ? h("p", { class: "muted" }, "This large-file check could not be completed.")
          : entries.length === 0
            ? h("p", { class: "muted" }, "Nothing over ~50 MB in scoped folders.")
            : h("ul", { class: "bars" }, ...entries.map((e) =>
                h("li", {}, h("span", { class: "bar-label", title: e.path }, `${e.label} · ${e.sizeGb.toFixed(2)} GB`),
                  h("span", { class: "bar-track" }, h("span", { class: "bar-fill", style: { width: `${Math.max(4, largest > 0 ? (e.sizeGb / largest) * 100 : 4)}%` } })))))),
      h("section", { class: "card" }, h("h3", { class: "card-title" }, "Findings"),
        findings.length === 0
          ? h("p", { class: "muted" }, unread === 0
            ? "No elevated findings — session looks clean."
            : `No elevated findings in the checks that ran; ${unread === 1 ? "1 area" : `${unread} areas`} could not be checked in full, so this is not an all-clear.`)
          : h("ul", { class: "findings" }, ...findings.map((f) =>
              h("li", { class: `finding sev-${findingSeverity(f.severity)}` }, h("strong", {}, f.title), h("span", {}, f.detail), f.action ? h("span", { class: "muted" }, f.action) : null)))),
      h("section", { class: "card receipt" }, h("h3", { class: "card-title" }, "Visit receipt"),
        h("dl", { class: "facts" },
          h("dt", {}, "Examined"), h("dd", {}, `${STEPS.length} areas`),
          h("dt", {}, "Found"), h("dd", {}, `${findings.length} finding${findings.length === 1 ? "" : "s"}`),
          h("dt", {}, "Done"), h("dd", {}, r.summary ?? ""),
          // The free-space difference alone is not a clearing: other programs write meanwhile.
          h("dt", {}, "Changed"), h("dd", {}, purged && (r.freedDiskGb ?? 0) > 0 ? `${(r.freedDiskGb ?? 0).toFixed(2)} GB of temporary files cleared` : "Nothing"),
          h("dt", {}, "Left alone"), h("dd", {}, "Everything else: files, apps and settings were only read."))),
    );
  }

  async function run(purge: boolean) {
    if (running) return;
    running = true;
    steps.clear();
    error = "";
    report = null;
    renderSteps();
    renderResult();
    try {
      const consent = purge ? await ipc.confirmDelete("field-care-purge") : null;
      const result = (await ipc.fieldCareRun(consent)) as FieldCareReport;
      report = result;
      visit.update({ fieldCareReport: result });
      void logEntry({ module: MODULE, kind: "action", summary: result.summary ?? "", result: runLogResult(result) });
      try {
        // A posture in which no check could run says nothing about this computer.
        const posture = (await ipc.posture()) as Posture;
        if (postureMeasured(posture)) visit.recordScanPosture(posture);
      } catch {
        // the header keeps the posture it had
      }
      for (const f of result.findings ?? []) {
        visit.addFinding({ module: MODULE, severity: findingSeverity(f.severity), title: f.title, detail: f.detail, action: f.action ?? "" });
      }
    } catch (e) {
      error = errorText(e);
    } finally {
      running = false;
      visit.update({ pendingFieldCareRun: false });
      renderResult();
    }
  }

  function start() {
    if (running) return;
    if (!purgeBox.checked) {
      void run(false);
      return;
    }
    void confirmOnly({
      module: MODULE,
      title: easy ? "Check and clear large temporary files?" : "Run Full System Scan with purge",
      description: "After the checks, up to 5 temporary files of 100 MB or more are deleted permanently.",
      irreversible: true,
      destructive: true,
      confirmLabel: easy ? "Check and clear files" : "Run with purge",
      hideSessionLogHint: easy,
    }).then((ok) => {
      if (ok) void run(true);
    });
  }

  startBtn.addEventListener("click", start);
  const stopListening = onEvent<StepProgress>("field-care-progress", (p) => {
    if (!p || typeof p.id !== "string") return;
    steps.set(p.id, p);
    renderSteps();
  });

  const el = h("div", { class: "panel fieldcare" },
    h("section", { class: "card fc-start" },
      h("p", { class: "modal-text" }, easy
        ? "One check covers health, space, protection and the apps that start with the computer. Nothing is changed unless you approve it."
        : "Runs the health, space, protection, startup and harmful-software checks in one pass and records the results for the visit report."),
      h("label", { class: "check", for: "fc-purge" }, purgeBox, "Also clear large temporary files (100 MB or more, up to 5) — only if you approve"),
      h("div", { class: "row" }, startBtn)),
    errorBox,
    h("section", { class: "card" }, h("h3", { class: "card-title" }, "Progress"), stepList),
    resultBox);
  renderSteps();
  renderResult();

  return {
    el,
    dispose: stopListening,
    requestRun: () => {
      if (running) return;
      purgeBox.checked = false;
      void run(false);
    },
  };
}
