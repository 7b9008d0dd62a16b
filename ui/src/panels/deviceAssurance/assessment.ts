// The assessment of a case and its decisions: the scores and red flags, the
// cosmetic grade, and the Pre-Purchase and Pre-Sale Checks.

import { card, replace, tile } from "../../lib/careKit";
import { h } from "../../lib/dom";
import { labelledField } from "../../lib/panelKit";
import { type Json, str, list, texts, obj, GRADES, word, when, muted, btn, select, input, type CaseWork } from "./shared";

export function createAssessmentStep(work: CaseWork) {
  const { ipc, expert, caseId, operator, needCase, change, done } = work;

  const assessBody = h("div", { class: "da-stack" });
  const cosmetic = select("da-cosmetic", GRADES);
  const cosmeticNotes = input("da-cosmetic-notes", "Scratches, dents, screen, keyboard…");
  const decisionsBody = h("div", { class: "da-stack" });
  const assessCard = card("Assessment and decisions", assessBody,
    h("div", { class: "da-grid" }, labelledField("da-cosmetic", "Cosmetic grade", cosmetic), labelledField("da-cosmetic-notes", "Cosmetic notes", cosmeticNotes)),
    h("div", { class: "row" },
      btn("Save cosmetic grade", () => void setCosmetic()),
      btn("Run Pre-Purchase Check", () => void decide("pre_purchase")),
      btn("Run Pre-Sale Check", () => void decide("pre_sale"))),
    decisionsBody);

  function renderAssessment() {
    const a = obj(work.current?.assessment);
    if (!a) {
      replace(assessBody, muted("Run an intake to score the device, or save a cosmetic grade to start the assessment."));
    } else {
      const idx = obj(a.index) ?? {};
      const flags = list(a.redFlags);
      replace(assessBody,
        h("div", { class: "tiles" },
          tile("Device Index", typeof idx.overall === "number" ? `${idx.overall}/100` : "Unavailable"),
          tile("Technical grade", word(a.technicalGrade)),
          tile("Cosmetic grade", word(a.cosmeticGrade)),
          tile("Overall risk", word(idx.overallRisk))),
        idx.overallAvailable === false && str(idx.overallUnavailableReason) ? muted(str(idx.overallUnavailableReason)) : null,
        h("ul", { class: "care-rows da-dimensions" }, ...list(idx.dimensions).map((d) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, str(d.label)),
            d.available === false && str(d.unavailableReason) ? h("span", { class: "muted small care-sub care-wrap" }, str(d.unavailableReason)) : null),
          h("div", { class: "care-row-end" }, h("span", { class: "sev-tag" }, str(d.statusLabel) || "—"),
            h("span", { class: "care-size" }, typeof d.score === "number" ? `${d.score}/100` : "—"))))),
        flags.length === 0 ? muted("No red flags.") : h("div", { class: "da-stack" }, h("p", { class: "small da-sub" }, `Red flags (${flags.length})`),
          h("ul", { class: "da-flags" }, ...flags.map((f) => h("li", { class: "small" },
            h("span", { class: `sev-tag ${str(f.severity) === "critical" || str(f.severity) === "high" ? "sev-critical" : "sev-warn"}` }, str(f.severity)),
            " ", str(f.evidenceSummary), str(f.recommendedAction) ? h("span", { class: "muted" }, ` — ${str(f.recommendedAction)}`) : null)))),
        str(a.recommendedAction) ? h("p", { class: "small" }, h("strong", {}, "Next step: "), str(a.recommendedAction)) : null,
        expert ? muted(`Scoring rules ${str(a.algorithmVersion)} · scored ${when(a.scoredAt)}`) : null);
      cosmetic.value = str(a.cosmeticGrade) || "ungraded";
      cosmeticNotes.value = str(a.cosmeticNotes);
    }
    const decision = (title: string, d: Json | null) => d
      ? h("div", { class: "card inset da-decision" },
        h("div", { class: "da-head-row" }, h("p", { class: "da-sub" }, title), h("span", { class: "sev-tag" }, word(d.outcome))),
        h("ul", { class: "da-reasons small" }, ...list(d.reasons).map((r) => h("li", {}, str(r.summary)))),
        texts(d.outstandingRecommendations).length > 0
          ? h("div", { class: "small" }, h("strong", {}, "Outstanding: "), texts(d.outstandingRecommendations).join(" · ")) : null,
        muted(`Decided ${when(d.decidedAt)}${expert ? ` · rules ${str(d.algorithmVersion)}` : ""}`))
      : null;
    const pp = decision("Pre-Purchase Check", obj(work.current?.prePurchase));
    const ps = decision("Pre-Sale Check", obj(work.current?.preSale));
    replace(decisionsBody, pp, ps, !pp && !ps ? muted("No decision yet.") : null);
  }

  async function setCosmetic() {
    if (!needCase()) return;
    const grade = cosmetic.value;
    const notes = cosmeticNotes.value.trim();
    await change({
      title: `Set cosmetic grade ${word(grade)}`,
      description: `Records the cosmetic grade of case ${caseId()}${notes ? ` with the notes "${notes}"` : ""}.`,
      confirmLabel: "Save grade",
      run: async () => {
        await ipc.deviceAssuranceSetCosmetic({ request: { caseId: caseId(), cosmeticGrade: grade, cosmeticNotes: notes, operator: operator() } });
        return done(`Cosmetic grade ${word(grade)} for ${caseId()}`, "device_assurance_set_cosmetic", notes);
      },
    });
  }

  async function decide(kind: "pre_purchase" | "pre_sale") {
    if (!needCase()) return;
    const title = kind === "pre_purchase" ? "Pre-Purchase Check" : "Pre-Sale Check";
    await change({
      title: `Run ${title}`,
      description: `Decides from the case's assessment whether the device is ${kind === "pre_purchase" ? "recommended for purchase" : "ready for sale"}, and records the decision with its reasons.`,
      confirmLabel: `Run ${title}`,
      run: async () => {
        const c = kind === "pre_purchase"
          ? await ipc.deviceAssuranceRunPrePurchase({ caseId: caseId() })
          : await ipc.deviceAssuranceRunPreSale({ caseId: caseId() });
        const d = obj(kind === "pre_purchase" ? c.prePurchase : c.preSale) ?? {};
        return done(`${title} for ${caseId()}: ${word(d.outcome)}`, kind === "pre_purchase" ? "device_assurance_run_pre_purchase" : "device_assurance_run_pre_sale",
          list(d.reasons).map((r) => str(r.summary)).join("\n"));
      },
    });
  }

  return { card: assessCard, render: renderAssessment };
}
