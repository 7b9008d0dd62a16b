// Value Ledger: the measured outcomes across visits, in the user's or the
// corporate view, the restraint record when nothing material was needed, and
// the quarterly statement PDF.

import { card, panelFrame, replace, scanner, tile } from "../lib/careKit";
import { clientText } from "../lib/clientText";
import { h } from "../lib/dom";
import { exportPdf } from "../lib/exportPdf";
import { domainCopy, outcomeAmount, outcomeCopy } from "../lib/outcomeCopy";
import { quarterlyStatementDocument, reportDate, type ValueLedgerSnapshotLike } from "../lib/reportDocument";
import { logEntry } from "../lib/sessionLog";
import { shownTime } from "../lib/format";
import type { Panel, PanelContext } from "./types";

const MODULE = "Value Ledger";

type View = "user" | "corporate";

const when = (iso: string): string => shownTime(iso, true);

/** The ledger's own message, or for visits that changed nothing the same in plain words. */
function calmText(s: ValueLedgerSnapshotLike): string {
  if (!/restraint/i.test(s.restraintMessage)) return s.restraintMessage;
  const t = s.totals;
  return `${t.restraintCheckCount} ${t.restraintCheckCount === 1 ? "check" : "checks"} across ${t.restraintEntryCount} ${t.restraintEntryCount === 1 ? "visit" : "visits"} found nothing that needed changing. That is the result you want.`;
}

/** The measured bytes of each month with any, oldest first, as bars with their figures. */
export function measuredByMonth(entries: ValueLedgerSnapshotLike["entries"]): Array<{ month: string; bytes: number }> {
  const months = new Map<string, number>();
  for (const e of entries) {
    if (e.kind !== "measured" || e.unit !== "bytes") continue;
    const t = new Date(e.recordedAt);
    if (Number.isNaN(t.getTime())) continue;
    const key = `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, "0")}`;
    months.set(key, (months.get(key) ?? 0) + e.amount);
  }
  return [...months.entries()].sort(([a], [b]) => a.localeCompare(b)).slice(-12).map(([month, bytes]) => ({ month, bytes }));
}

function measuredOverTime(entries: ValueLedgerSnapshotLike["entries"]): HTMLElement | null {
  const rows = measuredByMonth(entries);
  if (rows.length === 0) return null;
  const largest = Math.max(...rows.map((r) => r.bytes));
  return h("div", { class: "ledger-chart" },
    h("p", { class: "card-title small" }, "Space reclaimed and measured, by month"),
    h("ul", { class: "bars" }, ...rows.map((r) => h("li", {},
      h("span", { class: "bar-label" }, `${r.month} · ${outcomeAmount(r.bytes, "bytes")}`),
      h("span", { class: "bar-track", "aria-hidden": "true" }, h("span", { class: "bar-fill", style: { width: `${largest > 0 ? Math.max(3, (r.bytes / largest) * 100) : 0}%` } }))))));
}

export default function createValueLedger(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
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
    read: () => ipc.valueLedgerSnapshot(),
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
      tiles.push(tile("Entries", String(s.totals.entryCount)), tile("Visits that changed nothing", String(s.totals.restraintEntryCount)),
        tile("Checks in those visits", String(s.totals.restraintCheckCount)));
    }
    replace(totalsBox,
      tiles.length ? h("div", { class: "tiles" }, ...tiles) : null,
      s.restraintMessage ? h("p", { class: "ledger-restraint" }, calmText(s)) : null,
      measuredOverTime(s.entries),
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
          h("span", { class: "muted small" }, ctx.level === "expert" && corporate
            ? `${e.evidenceSummary} · ${e.titleMetricKey}${e.source?.sessionId ? ` · session ${e.source.sessionId}` : ""}`
            : clientText(e.evidenceSummary) || copy.explanation)),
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
