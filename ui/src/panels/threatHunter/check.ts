// The check tab's scans and findings: the engine's readiness, the quick and
// folder scans, and the merged findings list, drawn a window of rows at a
// time, with "Set aside" and "Adapt".

import { chooseFolder } from "../../lib/dialogs";
import { append, clear, h } from "../../lib/dom";
import { securityFindingToSessionSeverity, type SessionSeverity } from "../../lib/ipc";
import { byLevel, errorText, moreDetail, plainStatement, plural, toActionResult } from "../../lib/panelKit";
import type { SecurityFinding } from "../../lib/session";
import { logEntry } from "../../lib/sessionLog";
import { PLAIN_ENGINE_STATEMENT, SCAN_SCOPE_TEXT, hitDisplayName, isRemediableEngine, mergeFindings, remediationCountText, type Finding, type Hit } from "../../lib/threatHunter";
import type { ThreatScanReport } from "../../lib/records";
import { MODULE, str, type Hunt } from "./shared";

const ROW_HEIGHT = 68;
const OVERSCAN = 6;

function findingKey(f: Finding): string {
  return JSON.stringify([f.hit.path, str(f.hit.rule), str(f.hit.engine)]);
}

function severityClass(severity: unknown): string {
  const s = str(severity).toLowerCase();
  return s === "high" || s === "critical" ? "sev-critical" : s === "medium" ? "sev-warn" : "sev-info";
}

function severityWord(severity: unknown, easy: boolean): string {
  const s = str(severity).toLowerCase();
  if (easy) return s === "high" || s === "critical" ? "Serious" : s === "medium" ? "Worth a look" : s === "low" ? "Minor" : "Noted";
  return s === "" ? "unrated" : s;
}

function sourceWord(source: Finding["source"]): string {
  return source === "scan" ? "Found by scan" : source === "pending" ? "Found in the background" : "Found by real-time protection";
}

export function createCheckSection(hunt: Hunt) {
  const { ctx, ipc, visit, easy, guard, show, engineBox, scanBox, findingsBox, state } = hunt;

  let scanHits: Hit[] = [];
  // No scan has answered yet in this panel: an empty list is no all-clear.
  let scanned = false;
  let scanSummary = "";
  let scanning: "" | "quick" | "deep" = "";
  let selection = new Set<string>();

  async function afterScan(report: ThreatScanReport, command: string) {
    scanHits = report.hits;
    scanned = true;
    scanSummary = report.summary;
    state.engine = report.engineStatus;
    selection = new Set();
    void logEntry({ module: MODULE, kind: "read", summary: scanSummary, command, result: report.methodology });
    const paths = [...new Set(scanHits.filter((hit) => isRemediableEngine(hit.engine)).map((hit) => hit.path))];
    if (paths.length > 0) {
      try {
        const outcomes = await ipc.avRemediateDetections({ paths });
        const moved = outcomes.filter((o) => o.quarantined).length;
        if (moved > 0) {
          show(remediationCountText(moved));
          await hunt.readQuarantine();
        }
      } catch (e) {
        show(`Found items could not be moved into quarantine: ${errorText(e)}`, true);
      }
    }
  }

  async function runScan(kind: "quick" | "deep") {
    if (scanning) return;
    let path = "";
    if (kind === "deep") {
      const chosen = await chooseFolder("Choose folder to scan");
      if (chosen === null) return;
      path = chosen;
    }
    scanning = kind;
    renderScans();
    show("");
    try {
      const report = kind === "quick" ? await ipc.threatQuickScan() : await ipc.threatDeepScan({ path });
      if (state.disposed) return;
      await afterScan(report, kind === "quick" ? "threat_quick_scan" : `threat_deep_scan ${path}`);
    } catch (e) {
      show(errorText(e), true);
    } finally {
      scanning = "";
    }
    if (!state.disposed) hunt.render();
  }

  function currentFindings(): Finding[] {
    return mergeFindings(scanHits, state.pending, state.realtimeFindings);
  }

  async function setAside() {
    const chosen = currentFindings().filter((f) => selection.has(findingKey(f)));
    const paths = [...new Set(chosen.map((f) => f.hit.path))];
    if (paths.length === 0) return;
    void logEntry({ module: MODULE, kind: "read", summary: `Dry-run preview: would set aside ${paths.length}`, command: "threat_quarantine dry-run" });
    const result = await guard({
      module: MODULE,
      title: `Set aside ${plural(paths.length, "item")}`,
      description: byLevel(ctx.level,
        "The selected files are moved into VELK's secure quarantine, where they cannot run. You can put them back later.",
        `Moves ${paths.join(", ")} into the quarantine vault. Each item can be restored from the Set Aside tab.`),
      undoHint: "Restore the set from the Set Aside tab.",
      hideSessionLogHint: easy,
      confirmLabel: "Set Aside",
      run: async () => toActionResult(await ipc.threatQuarantine({ paths })),
    });
    if (result === null) return;
    const gone = new Set(paths);
    scanHits = scanHits.filter((hit) => !gone.has(hit.path));
    state.pending = state.pending.filter((hit) => !gone.has(hit.path));
    selection = new Set();
    await ipc.residentPendingClear({ paths }).catch(() => undefined);
    await hunt.readQuarantine();
    show(result.summary, !result.ok);
    hunt.selectTab("quarantine");
  }

  async function adapt(hit: Hit) {
    try {
      const finding = await ipc.securityAdaptThreatHit({ hit });
      if (typeof finding.id === "string") visit.addSecurityFinding(finding as SecurityFinding);
      visit.addFinding({
        module: MODULE,
        severity: securityFindingToSessionSeverity(finding.severity) as SessionSeverity,
        title: finding.title || hitDisplayName(hit),
        detail: finding.detail,
        action: finding.actionHint ?? "",
      });
      show(`Added to this visit's findings: ${finding.title || hitDisplayName(hit)}.`);
    } catch (e) {
      show(errorText(e), true);
    }
  }

  function renderEngine() {
    clear(engineBox);
    const ready = state.engine?.rulesCompiled === true && state.engine?.ruleCount > 0;
    const statement = plainStatement(state.engine?.note, ready ? PLAIN_ENGINE_STATEMENT : "The harmful-software checker is not ready.");
    append(engineBox,
      h("div", { class: "th-engine-head" },
        h("span", { class: `dot ${ready ? "dot-ok" : state.engine ? "dot-warn" : "dot-off"}`, "aria-hidden": "true" }),
        h("div", {},
          h("p", { class: "card-title" }, state.engine === null ? "Checker status unknown" : ready ? byLevel(ctx.level, "Ready to check", "Engine ready") : "Engine not ready"),
          h("p", { class: "muted small" }, state.engine === null ? "The checker's status could not be read. Use Refresh to try again." : statement))),
      state.engine && !easy
        ? h("dl", { class: "facts" },
            h("dt", {}, "Rules"), h("dd", {}, String(state.engine.ruleCount)),
            h("dt", {}, "Rule set"), h("dd", {}, state.engine.rulesetVersion || "—"))
        : null,
      state.engine && easy
        ? moreDetail(ctx.level, h("dl", { class: "facts" },
            h("dt", {}, "Rules"), h("dd", {}, String(state.engine.ruleCount)),
            h("dt", {}, "Rule set"), h("dd", {}, state.engine.rulesetVersion || "—")))
        : null);
  }

  function renderScans() {
    clear(scanBox);
    const quick = h("button", { class: "btn btn-primary", type: "button", "aria-busy": scanning === "quick" ? "true" : null, disabled: scanning !== "", onclick: () => void runScan("quick") },
      scanning === "quick" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null, scanning === "quick" ? "Checking…" : "Check Downloads and Temp");
    const deep = h("button", { class: "btn btn-ghost", type: "button", "aria-busy": scanning === "deep" ? "true" : null, disabled: scanning !== "", onclick: () => void runScan("deep") },
      scanning === "deep" ? h("span", { class: "spinner", "aria-hidden": "true" }) : null, scanning === "deep" ? "Scanning folder…" : "Scan a Folder You Choose");
    append(scanBox,
      h("p", { class: "card-title" }, byLevel(ctx.level, "Check for problems", "On-demand scan")),
      h("div", { class: "row" }, quick, deep),
      h("p", { class: "muted small" }, SCAN_SCOPE_TEXT),
      scanSummary ? h("p", { class: "th-summary" }, scanSummary) : null);
  }

  function findingRow(f: Finding, top: number): HTMLElement {
    const key = findingKey(f);
    const box = h("input", { type: "checkbox", "aria-label": `Select ${hitDisplayName(f.hit)}`, checked: selection.has(key) });
    box.addEventListener("change", () => {
      if (box.checked) selection.add(key);
      else selection.delete(key);
      renderFindingsHead();
    });
    return h("li", { class: `th-row finding ${severityClass(f.hit.severity)}`, style: { top: `${top}px`, height: `${ROW_HEIGHT - 6}px` }, "data-path": f.hit.path },
      box,
      h("div", { class: "th-row-main" },
        h("div", { class: "th-row-title" },
          h("span", { class: "th-name" }, hitDisplayName(f.hit)),
          h("span", { class: `sev-tag ${severityClass(f.hit.severity)}` }, severityWord(f.hit.severity, easy))),
        h("div", { class: "th-row-sub muted small", title: f.hit.path },
          easy ? `${str(f.hit.family) || "Suspicious file"} · ${sourceWord(f.source)}` : `${f.hit.path} · ${str(f.hit.rule) || str(f.hit.family)} · ${sourceWord(f.source)}`)),
      h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void adapt(f.hit) }, "Adapt"));
  }

  const findingsHead = h("div", { class: "th-findings-head" });
  function renderFindingsHead() {
    clear(findingsHead);
    const count = currentFindings().length;
    const chosen = currentFindings().filter((f) => selection.has(findingKey(f))).length;
    append(findingsHead,
      h("p", { class: "card-title" }, count > 0 ? `${plural(count, byLevel(ctx.level, "item", "finding"))} to review`
        : scanned ? byLevel(ctx.level, "Nothing harmful found", "No findings")
        : byLevel(ctx.level, "Not checked yet: run a scan", "No scan run yet")),
      h("button", { class: "btn btn-primary", type: "button", disabled: chosen === 0, onclick: () => void setAside() }, chosen > 0 ? `Set aside (${chosen})` : "Set aside"));
  }

  function renderVisibleRows() {
    if (!state.findingsViewport) return;
    const rows = currentFindings();
    const inner = state.findingsViewport.firstElementChild as HTMLElement;
    clear(inner);
    inner.style.height = `${rows.length * ROW_HEIGHT}px`;
    const height = state.findingsViewport.clientHeight || 400;
    const first = Math.max(0, Math.floor(state.findingsViewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(rows.length, Math.ceil((state.findingsViewport.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    for (let i = first; i < last; i++) inner.append(findingRow(rows[i]!, i * ROW_HEIGHT));
  }

  function renderFindings() {
    if (state.tab !== "scan") return;
    state.findingsScrollTop = state.findingsViewport?.scrollTop ?? state.findingsScrollTop;
    clear(findingsBox);
    renderFindingsHead();
    const rows = currentFindings();
    findingsBox.append(findingsHead);
    if (rows.length === 0) {
      findingsBox.append(h("p", { class: "muted small" }, scanSummary ? byLevel(ctx.level, "The last check found nothing to worry about.", "The last scan reported no hits.") : "Run a check to see results here."));
      state.findingsViewport = null;
      return;
    }
    const viewport = h("div", { class: "th-viewport", style: { maxHeight: `${Math.min(rows.length, 6) * ROW_HEIGHT + 4}px` } }, h("ul", { class: "th-rows" }));
    viewport.addEventListener("scroll", () => renderVisibleRows(), { passive: true });
    state.findingsViewport = viewport;
    findingsBox.append(viewport);
    viewport.scrollTop = state.findingsScrollTop;
    renderVisibleRows();
  }

  return { renderEngine, renderScans, renderFindings };
}
