// The review tab: evidence correlated and scored per object, remediation
// offered only on complete evidence, what the protection can do, and the
// findings added to this visit.

import { h } from "../../lib/dom";
import { byLevel, errorText, moreDetail, plainStatement, plural, toActionResult } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { hitDisplayName, mergeScored, remediationBlock, type ScoredObject } from "../../lib/threatHunter";
import { MODULE, type Json, str, num, type Hunt } from "./shared";

export function createEvidenceSection(hunt: Hunt) {
  const { ctx, ipc, visit, easy, guard, show, body, state } = hunt;

  let correlating = false;

  async function correlate() {
    if (correlating) return;
    correlating = true;
    hunt.renderTab();
    try {
      const report = await ipc.threatCorrelateSnapshot();
      const scored = await ipc.threatScoreCorrelationReport({ report });
      const merged = mergeScored(visit.state.scoredCorrelationReport, scored as Json & { objects?: ScoredObject[] });
      visit.update({ scoredCorrelationReport: { ...merged, remediations: visit.state.visitRemediations } });
      const count = scored.objects.length;
      void logEntry({ module: MODULE, kind: "read", summary: `Correlation: ${plural(count, "correlated object")} scored.`, command: "threat_score_correlation_report" });
    } catch (e) {
      show(errorText(e), true);
    } finally {
      correlating = false;
    }
    if (!state.disposed) hunt.renderTab();
  }

  async function remediate(o: ScoredObject) {
    void logEntry({ module: MODULE, kind: "read", summary: `Dry-run preview: evidence-gated remediate ${o.objectKey}`, command: "security_centre_remediate dry-run" });
    let answer: Json | null = null;
    const result = await guard({
      module: MODULE,
      title: "Remove what the evidence points to",
      description: `The files related to ${o.objectKey} are moved into secure quarantine. Nothing is deleted.`,
      undoHint: "Restore the set from the Set Aside tab.",
      hideSessionLogHint: easy,
      confirmLabel: "Move into secure quarantine",
      run: async () => {
        answer = await ipc.securityCentreRemediate({ request: { objectKey: o.objectKey, confirmed: true } });
        const a = answer;
        const r = toActionResult(a);
        return {
          ok: a.ok === true,
          summary: r.summary || (a.ok === true ? `Remediated ${o.objectKey}.` : str(a.refusalReason) || "Remediation refused."),
          detail: r.detail || `${num(a.relatedPathsActioned)} of ${num(a.relatedPathsReported)} related paths moved.`,
          command: "security_centre_remediate",
        };
      },
    });
    if (result === null) return;
    if (answer) visit.update({ visitRemediations: [...visit.state.visitRemediations, answer] });
    await correlate();
    await hunt.readQuarantine();
    show(result.summary, !result.ok);
    if (result.ok) hunt.selectTab("quarantine");
  }

  function renderEvidenceTab() {
    const scored = visit.state.scoredCorrelationReport as { objects?: ScoredObject[] } | null;
    const objects = scored?.objects ?? [];
    body.append(h("div", { class: "card" },
      h("div", { class: "th-card-head" },
        h("p", { class: "card-title" }, byLevel(ctx.level, "How sure are we?", "Evidence correlation")),
        h("button", { class: "btn btn-primary btn-sm", type: "button", disabled: correlating, "aria-busy": correlating ? "true" : null, onclick: () => void correlate() }, correlating ? "Correlating…" : "Correlate evidence")),
      h("p", { class: "muted small" }, byLevel(ctx.level,
        "VELK compares what each check found before it offers to remove anything.",
        "Signals from the rule engine, persistence and signatures are scored per object; removal is offered only on complete, present evidence.")),
      objects.length === 0 ? h("p", { class: "muted small" }, scored ? "No correlated objects." : "Not correlated yet in this visit.") : null,
      objects.length > 0
        ? h("ul", { class: "findings" }, ...objects.map((o) => {
            const block = remediationBlock(o);
            return h("li", { class: "finding" },
              h("div", { class: "th-row-title" },
                h("span", { class: "th-name" }, fileNameOrKey(o.objectKey)),
                h("span", { class: "sev-tag" }, `${o.score ?? "—"} · ${str(o.verdict)}`)),
              easy ? null : h("span", { class: "muted small mono" }, o.objectKey),
              moreDetail(ctx.level, h("p", { class: "small" }, str(o.howCalculated))),
              block === null
                ? h("div", { class: "row" }, h("button", { class: "btn btn-primary btn-sm", type: "button", onclick: () => void remediate(o) }, "Remediate"))
                : h("p", { class: "muted small" }, block));
          }))
        : null));
    if (state.criteria) {
      const yesNo = (v: unknown) => (v === true ? "Yes" : v === false ? "No" : str(v) || "—");
      body.append(h("div", { class: "card" },
        h("p", { class: "card-title" }, "What this computer's protection can do"),
        h("p", { class: "small" }, plainStatement(state.criteria.statement, "Files found harmful are held in a secure vault and can be put back later.")),
        moreDetail(ctx.level, h("dl", { class: "facts" },
          h("dt", {}, "Secure vault"), h("dd", {}, state.criteria.vault !== "" ? "Yes" : "No"),
          h("dt", {}, "Full scan available"), h("dd", {}, yesNo(state.criteria.fullScanAvailable)),
          h("dt", {}, "Scheduled scans"), h("dd", {}, yesNo(state.criteria.scheduledScan)),
          h("dt", {}, "Definition updates verified"), h("dd", {}, yesNo(state.criteria.definitionKeyInstalled))))));
    }
    const sessionFindings = visit.state.findings.filter((f) => f.module === MODULE);
    if (sessionFindings.length > 0) {
      body.append(h("div", { class: "card" },
        h("p", { class: "card-title" }, "Added to this visit"),
        h("ul", { class: "findings" }, ...sessionFindings.map((f) => h("li", { class: `finding sev-${f.severity}` },
          h("span", { class: "th-name" }, f.title), h("span", { class: "muted small" }, f.detail))))));
    }
  }

  return { renderEvidenceTab };
}

function fileNameOrKey(key: string): string {
  return hitDisplayName({ path: key });
}
