// Maintenance: the six scheduled read-only checks with their cadence and last
// result; running the due ones (or every enabled one) and changing a check's
// cadence. These only observe, so they are logged without a confirmation.

import { card, panelFrame, replace, scanner } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { errorText, labelledField, plural } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { localTime, shownText } from "../lib/systemTools";
import { technicalNote } from "../lib/technicalNote";
import { statusTag, stepStatus } from "../lib/status";
import type { MaintenanceStatus, MaintenanceStatusRow } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Maintenance";
export const MAX_FREQUENCY_DAYS = 365;

type Row = MaintenanceStatusRow;

type Status = MaintenanceStatus;

/** A typed period: a whole number of days from 1 to 365, else null. */
export function parseFrequency(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= MAX_FREQUENCY_DAYS ? n : null;
}

export function cadence(days: number): string {
  return days === 1 ? "Every day" : days === 7 ? "Every week" : `Every ${days} days`;
}

export default function createMaintenance(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  let running = false;
  const runDue = h("button", { class: "btn btn-primary", type: "button", onclick: () => void run(false) }, "Run due checks");
  const runAll = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void run(true) }, "Run all checks now");
  const frame = panelFrame({
    className: "maintenance",
    intro: "Scheduled checks that only observe and record: storage, protection, backups, updates, performance and the value ledger.",
    onRefresh: () => void read(),
    extra: [runDue, runAll],
  });
  const rules = h("div", {});
  const rowsBox = h("div", {});
  const lastRun = h("div", {});
  replace(frame.body, card("Scheduled checks", rules, rowsBox), lastRun);

  const scan = scanner(frame, {
    module: MODULE,
    command: "maintenance_status",
    busyLabel: "Reading the schedule…",
    read: () => ipc.maintenanceStatus(),
    summary: (s) => `Maintenance schedule — ${s.dueCount} of ${plural(s.schedule.length, "check")} due`,
  });

  async function read() {
    const s = await scan.run();
    if (disposed || !s) return;
    show(s);
  }

  function show(s: Status) {
    replace(rules,
      h("p", { class: "care-summary" }, s.dueCount === 0 ? "No check is due." : `${plural(s.dueCount, "check")} due.`),
      s.missedNote ? h("p", { class: "banner care-warn", role: "note" }, s.missedNote) : null,
      h("p", { class: "muted small" }, s.hardRule),
      technicalNote(ctx.level, shownText(s.platformNote)));
    replace(rowsBox, h("ul", { class: "care-rows mt-rows" }, ...s.schedule.map((r) => scheduleRow(r))));
  }

  function scheduleRow(r: Row): HTMLElement {
    const id = `mt-${r.kind}`;
    const days = h("input", { type: "text", inputmode: "numeric", class: "text-field mt-days", value: String(r.frequencyDays) });
    const on = h("input", { type: "checkbox", id: `${id}-on`, checked: r.enabled, "aria-label": `Run ${r.label}` });
    const save = () => void setSchedule(r, days, on);
    days.addEventListener("change", save);
    on.addEventListener("change", save);
    const lastSummary = r.lastSummary ? shownText(r.lastSummary) : "";
    const last = r.lastRunAt ? `Last run ${localTime(r.lastRunAt)}${lastSummary ? ` — ${lastSummary}` : ""}` : "Not run yet";
    return h("li", { class: "care-row mt-row" },
      on,
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name" }, r.label),
        h("span", { class: "muted small care-wrap" }, `${cadence(r.frequencyDays)} · ${last}`),
        r.periodsMissed > 0 ? h("span", { class: "small care-wrap" }, `${plural(r.periodsMissed, "period")} missed while VELK was closed`) : null),
      h("div", { class: "care-row-end" },
        r.lastNeedsAttention ? h("span", { class: "sev-tag sev-warn" }, "Needs attention") : null,
        !r.enabled ? h("span", { class: "sev-tag" }, "Off") : r.due ? h("span", { class: "sev-tag sev-medium" }, "Due") : h("span", { class: "sev-tag sev-pass" }, "Not due"),
        labelledField(`${id}-days`, `Days between runs of ${r.label}`, days)));
  }

  async function setSchedule(r: Row, days: HTMLInputElement, on: HTMLInputElement) {
    const frequencyDays = parseFrequency(days.value);
    if (frequencyDays === null) {
      frame.status.show(`Days between runs of ${r.label}: enter a whole number from 1 to ${MAX_FREQUENCY_DAYS}.`, true);
      return;
    }
    const update = { kind: r.kind, frequencyDays, enabled: on.checked };
    try {
      const s = await ipc.maintenanceSetSchedule({ update });
      const summary = `${r.label}: ${update.enabled ? cadence(frequencyDays).toLowerCase() : "turned off"}`;
      void logEntry({ module: MODULE, kind: "action", summary: `Maintenance schedule — ${summary}`, command: "maintenance_set_schedule", result: JSON.stringify(update) });
      if (disposed) return;
      show(s);
      frame.status.show(`Saved. ${summary}.`);
    } catch (e) {
      if (!disposed) frame.status.show(failureText(errorText(e)), true);
    }
  }

  async function run(forceAll: boolean) {
    if (running) return;
    running = true;
    runDue.disabled = runAll.disabled = true;
    const trigger = forceAll ? "forceAll" : "manual";
    let outcome: [string, boolean] | null = null;
    frame.busy(true, forceAll ? "Running every enabled check…" : "Running the due checks…");
    try {
      const r = await ipc.maintenanceRunDue(forceAll ? { trigger, forceAll: true } : { trigger });
      const notes = [...r.ran.map((c) => `${c.label}: ${c.summary}`), ...r.notices.map((n) => n.message), ...r.missed];
      void logEntry({ module: MODULE, kind: "action", summary: r.summary, command: `maintenance_run_due ${trigger}`, result: notes.length > 0 ? notes.join("; ") : "All clear." });
      if (disposed) return;
      replace(lastRun, card("Last run",
        h("p", { class: "care-summary" }, r.summary),
        r.ran.length === 0 ? h("p", { class: "muted small" }, "No check was due.") : h("ul", { class: "care-rows" }, ...r.ran.map((c) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, c.label), h("span", { class: "muted small care-wrap" }, shownText(c.summary) || "Recorded."),
            c.attentionNote ? h("span", { class: "small care-wrap" }, shownText(c.attentionNote)) : null),
          // A check that could not take its reading is not checked, never OK.
          h("div", { class: "care-row-end" }, statusTag(c.needsAttention ? "attention" : stepStatus("ok", c.summary) ?? "passed"))))),
        r.notices.length === 0 ? null : h("ul", { class: "small" }, ...r.notices.map((n) => h("li", {}, n.message)))));
      outcome = [r.summary, false];
    } catch (e) {
      outcome = [failureText(errorText(e)), true];
    } finally {
      running = false;
      runDue.disabled = runAll.disabled = false;
      frame.busy(false);
    }
    if (!disposed) {
      const status = await scan.run(true);
      if (status && !disposed) show(status);
      if (outcome && !disposed) frame.status.show(...outcome);
    }
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
