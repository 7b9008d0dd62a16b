// Value Ledger: the measured outcomes across visits, in the user's or the
// corporate view, the restraint record when nothing material was needed, and
// the quarterly statement PDF.

import { ipc, visit } from "../shell/context";
import { card, panelFrame, replace, scanner, tile } from "../lib/careKit";
import { clientText } from "../lib/clientText";
import { h } from "../lib/dom";
import { exportPdf } from "../lib/exportPdf";
import { domainCopy, outcomeAmount, outcomeCopy } from "../lib/outcomeCopy";
import { quarterlyStatementDocument, reportDate, type ValueLedgerSnapshotLike } from "../lib/reportDocument";
import { logEntry } from "../lib/sessionLog";
import type { Panel, PanelContext } from "./types";

const MODULE = "Value Ledger";

type View = "user" | "corporate";

function when(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" });
}

export default function createValueLedger(ctx: PanelContext): Panel {
  let view: View = "user";
  let snapshot: ValueLedgerSnapshotLike | null = null;
  let saving = false;
  let disposed = false;
  const frame = panelFrame({
    className: "value-ledger record-panel",
    intro: "Measured outcomes across visits — what was freed, fixed or checked — never invented totals.",
    onRefresh: () => void read(),
  });
  const scan = scanner(frame, {
    module: MODULE,
    command: "value_ledger_snapshot",
    read: () => ipc.valueLedgerSnapshot<ValueLedgerSnapshotLike>(),
    summary: (s) => `Value ledger — ${s.totals.entryCount} ${s.totals.entryCount === 1 ? "entry" : "entries"}, ${s.totals.measured.length} measured ${s.totals.measured.length === 1 ? "outcome" : "outcomes"}`,
    busyLabel: "Reading the ledger…",
  });

  const viewBtns = (["user", "corporate"] as View[]).map((v) =>
    h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-pressed": "false", onclick: () => { view = v; render(); } }, v === "user" ? "User view" : "Corporate view"));
  const viewSwitch = h("div", { class: "row ledger-view", role: "group", "aria-label": "View" }, ...viewBtns);
  const totalsBox = h("div", {});
  const entriesBox = h("div", {});
  const saveBtn = h("button", { class: "btn btn-primary", type: "button", onclick: () => void save() }, "Save quarterly statement");

  function render() {
    viewBtns.forEach((b, i) => b.setAttribute("aria-pressed", String((i === 0 ? "user" : "corporate") === view)));
    saveBtn.disabled = saving || snapshot === null;
    const s = snapshot;
    if (!s) {
      replace(totalsBox, h("p", { class: "muted small" }, "Reading the ledger…"));
      replace(entriesBox);
      return;
    }
    const corporate = view === "corporate";
    const tiles = s.totals.measured.map((t) => tile(domainCopy(t.domain).title, outcomeAmount(t.amount, t.unit)));
    if (corporate) {
      tiles.push(tile("Entries", String(s.totals.entryCount)), tile("Restraint visits", String(s.totals.restraintEntryCount)),
        tile("Checks under restraint", String(s.totals.restraintCheckCount)));
    }
    replace(totalsBox,
      tiles.length ? h("div", { class: "tiles" }, ...tiles) : null,
      s.restraintMessage ? h("p", { class: "ledger-restraint" }, s.restraintMessage) : null,
      s.totals.estimates.length
        ? h("p", { class: "muted small" }, `Estimates, kept apart: ${s.totals.estimates.map((t) => `${domainCopy(t.domain).title} ${outcomeAmount(t.amount, t.unit)}`).join(" · ")}`)
        : null,
      corporate && s.status?.reason && clientText(s.status.reason) ? h("p", { class: "muted small" }, clientText(s.status.reason)) : null);
    if (s.entries.length === 0) {
      replace(entriesBox, h("p", { class: "muted small" }, "No outcomes recorded yet."));
      return;
    }
    replace(entriesBox, h("ul", { class: "care-rows ledger-entries" }, ...s.entries.slice(0, 100).map((e) => {
      const copy = outcomeCopy(e.titleMetricKey, e.domain);
      return h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, copy.title),
          h("span", { class: "muted small" }, corporate ? `${e.evidenceSummary} · ${e.titleMetricKey}${e.source?.sessionId ? ` · session ${e.source.sessionId}` : ""}` : e.evidenceSummary || copy.explanation)),
        h("span", { class: "muted small" }, when(e.recordedAt)),
        h("span", { class: "ledger-amount" }, e.kind === "restraint" ? `${e.amount} ${e.amount === 1 ? "check" : "checks"}` : outcomeAmount(e.amount, e.unit)));
    })));
  }

  async function read() {
    const s = await scan.run();
    if (disposed || !s) return;
    snapshot = s;
    render();
  }

  async function save() {
    if (saving || !snapshot) return;
    saving = true;
    render();
    frame.status.show("");
    try {
      const date = new Date();
      const doc = quarterlyStatementDocument({ date, view, snapshot, clientName: visit.state.clientName, siteRef: visit.state.siteRef });
      const outcome = await exportPdf({ doc, title: "Save the quarterly statement", defaultName: `VELK-Quarterly-Value-${reportDate(date)}.pdf` });
      if (disposed) return;
      if (outcome.outcome === "cancelled") frame.status.show("Save cancelled.");
      else if (outcome.outcome === "failed") frame.status.show(`The statement could not be saved. ${outcome.error}`, true);
      else {
        frame.status.show(`Saved ${outcome.path}`);
        void logEntry({ module: MODULE, kind: "action", summary: `Quarterly value statement saved (${view === "user" ? "user" : "corporate"} view).`, command: "plugin:fs|write_file", result: outcome.path });
      }
    } finally {
      saving = false;
      if (!disposed) render();
    }
  }

  replace(frame.body,
    card("Outcomes", viewSwitch, totalsBox),
    card(ctx.level === "expert" ? "Ledger entries, newest first" : "Recent outcomes", entriesBox),
    card("Quarterly statement", h("p", { class: "muted small" }, "The outcomes of the ledger in the chosen view, as a branded PDF."), h("div", { class: "row" }, saveBtn)));
  render();
  void read();
  return { el: frame.el, dispose: () => { disposed = true; } };
}
