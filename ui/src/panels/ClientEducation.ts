// Client Education: short, plain explanations to leave with the client, a few
// of them filled in from what this visit measured, and the one-page PDF.

import { card, panelFrame, replace } from "../lib/careKit";
import { h } from "../lib/dom";
import { exportPdf } from "../lib/exportPdf";
import { formatBytes } from "../lib/panelKit";
import { verdictWord } from "../lib/posture";
import { explainerDocument, reportDate, type ExplainerTopic } from "../lib/reportDocument";
import { logEntry } from "../lib/sessionLog";
import type { Panel, PanelContext } from "./types";

const MODULE = "Client Education";
/** More than this many explanations no longer fit on the one page. */
export const MAX_ON_PAGE = 6;

interface Explainer extends ExplainerTopic {
  id: string;
}

/** The explanations, with what this visit measured where it knows it. */
export function explainers(visit: PanelContext["visit"]): Explainer[] {
  const s = visit.state;
  const posture = s.postureAfter ?? s.postureBefore;
  const reclaimed = s.optimizationDelta?.bytesReclaimed ?? 0;
  return [
    {
      id: "score",
      title: "Your protection score",
      body: `The score out of 100 sums up many separate checks: updates, the firewall, disk encryption, antivirus and more. ${
        posture ? `Today it reads ${Math.round(posture.score)}/100 (${verdictWord(String(posture.verdict ?? ""))}). ` : ""
      }A single urgent item can still need action even when the score looks good.`,
    },
    {
      id: "space",
      title: "Where your disk space went",
      body: `Computers keep copies of things they have used recently so they open faster, and those copies grow. ${
        reclaimed > 0 ? `${formatBytes(reclaimed)} was freed during this visit. ` : ""
      }What was removed went into VELK quarantine first, so it can be brought back if something is missed.`,
    },
    {
      id: "updates",
      title: "Why updates matter",
      body: "Most attacks use weaknesses that have already been fixed. Letting updates install — and restarting when asked — closes those doors. A restart a week is a good habit.",
    },
    {
      id: "backups",
      title: "Backups you can trust",
      body: "A backup only counts if it is recent and can be restored. Keep one copy away from this computer, and try bringing a single file back now and then so you know it works.",
    },
    {
      id: "startup",
      title: "A faster start",
      body: "Many programs start themselves when you sign in and run quietly in the background. Turning off the ones you do not need makes the computer ready sooner and leaves more memory for your work.",
    },
    {
      id: "warning",
      title: "Signs worth a call",
      body: "Pop-ups asking you to phone a number, a browser home page you did not choose, or files you cannot open: stop, do not pay anything, and get in touch before clicking further.",
    },
    {
      id: "passwords",
      title: "Passwords and sign-in",
      body: "Use a different password for each important account and let a password manager remember them. Turn on two-step sign-in for email first: it protects every other account.",
    },
    {
      id: "privacy",
      title: "What stays on this computer",
      body: "VELK works on this computer and sends nothing about your files anywhere. The report you receive lists everything that was read or changed during the visit.",
    },
  ];
}

/** What this visit measured, for the strip above the explanations. */
function glance(visit: PanelContext["visit"]): Array<[string, string]> {
  const s = visit.state;
  const out: Array<[string, string]> = [];
  const posture = s.postureAfter ?? s.postureBefore;
  if (posture) out.push(["Protection score", `${Math.round(posture.score)}/100 · ${verdictWord(String(posture.verdict ?? ""))}`]);
  if ((s.optimizationDelta?.bytesReclaimed ?? 0) > 0) out.push(["Space freed", formatBytes(s.optimizationDelta!.bytesReclaimed)]);
  if (s.findings.length) out.push(["Points noted", String(s.findings.length)]);
  if (s.engineer.trim()) out.push(["Your engineer", s.engineer.trim()]);
  return out;
}

const DEFAULT_ON_PAGE = ["score", "space", "updates", "backups", "startup", "warning"];

export default function createClientEducation(ctx: PanelContext): Panel {
  const { visit } = ctx;
  const chosen = new Set(DEFAULT_ON_PAGE);
  let saving = false;
  let disposed = false;
  const frame = panelFrame({
    className: "client-education record-panel",
    intro: "Plain explanations to go through with the client and leave behind on one printed page.",
    refreshLabel: "Refresh",
    onRefresh: () => render(),
  });
  const list = h("div", { class: "edu-grid" });
  const countLine = h("p", { class: "muted small" });
  const saveBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void save() }, "Save one-page PDF");

  function render() {
    const topics = explainers(visit);
    replace(list, ...topics.map((t) => {
      const box = h("input", { type: "checkbox", checked: chosen.has(t.id), "aria-label": `Include ${t.title}` }) as HTMLInputElement;
      box.disabled = !chosen.has(t.id) && chosen.size >= MAX_ON_PAGE;
      box.addEventListener("change", () => {
        if (box.checked) chosen.add(t.id);
        else chosen.delete(t.id);
        render();
      });
      return h("article", { class: `edu-card${chosen.has(t.id) ? " chosen" : ""}` },
        h("label", { class: "check edu-pick" }, box, h("span", { class: "edu-title" }, t.title)),
        h("p", { class: "edu-body" }, t.body));
    }));
    countLine.textContent = `${chosen.size} of ${MAX_ON_PAGE} places on the page used.`;
    saveBtn.disabled = saving || chosen.size === 0;
  }

  async function save() {
    if (saving) return;
    saving = true;
    render();
    frame.status.show("");
    try {
      const date = new Date();
      const topics = explainers(visit).filter((t) => chosen.has(t.id));
      const doc = explainerDocument({ date, clientName: visit.state.clientName, engineer: visit.state.engineer, machine: visit.state.machine, topics, glance: glance(visit) });
      const outcome = await exportPdf({ doc, title: "Save the explainer", defaultName: `VELK-Your-Machine-Explained-${reportDate(date)}.pdf` });
      if (disposed) return;
      if (outcome.outcome === "cancelled") frame.status.show("Save cancelled.");
      else if (outcome.outcome === "failed") frame.status.show(`The explainer could not be saved. ${outcome.error}`, true);
      else {
        frame.status.show(`Saved ${outcome.path}`);
        void logEntry({ module: MODULE, kind: "action", summary: `One-page explainer saved (${topics.length} topics).`, command: "plugin:fs|write_file", result: outcome.path });
      }
    } finally {
      saving = false;
      if (!disposed) render();
    }
  }

  replace(frame.body,
    card(ctx.level === "expert" ? "Leave-behind explainers" : "Explainers", countLine, list),
    card("One-page PDF", h("p", { class: "muted small" }, "The chosen explanations on one branded page, with the client's name and today's date."), h("div", { class: "row" }, saveBtn)));
  render();
  void logEntry({ module: MODULE, kind: "read", summary: `Client Education — ${explainers(visit).length} explainers ready`, command: null });
  return { el: frame.el, dispose: () => { disposed = true; } };
}
