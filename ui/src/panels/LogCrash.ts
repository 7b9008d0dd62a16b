// Log & Crash: a search of the system logs over the last hours, with presets
// that fill in the query; the crash reports on this computer; and an excerpt
// of one report on request.

import { card, panelFrame, replace } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { errorText, labelledField, plural } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { CrashBrowseResult, CrashReportItem } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Log & Crash";


export const HOUR_CHOICES: ReadonlyArray<[number, string]> = [[1, "Last hour"], [6, "Last 6 hours"], [24, "Last 24 hours"], [72, "Last 3 days"], [168, "Last 7 days"]];

export default function createLogCrash(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  let disposed = false;
  let searching = false;
  const frame = panelFrame({
    className: "log-crash",
    intro: "Search the system logs with presets, browse the crash reports and read an excerpt of one.",
    refreshLabel: "Refresh",
    onRefresh: () => void read(),
  });
  const query = h("input", { type: "text", class: "text-field", placeholder: "error, disk, an application's name…", autocomplete: "off", spellcheck: "false" });
  const hours = h("select", { class: "text-field lc-hours" }, ...HOUR_CHOICES.map(([n, label]) => h("option", { value: String(n), selected: n === 24 }, label)));
  const searchBtn = h("button", { class: "btn btn-primary", type: "submit" }, "Search");
  const presetsBox = h("div", { class: "row lc-presets" });
  const resultsBox = h("div", {});
  const crashBox = h("div", {});
  const excerptBox = h("div", {});
  const form = h("form", { class: "lc-search" },
    h("div", { class: "lc-fields" }, labelledField("lc-query", "Search the logs", query), labelledField("lc-hours", "Period", hours), searchBtn),
    presetsBox);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void search();
  });
  replace(frame.body,
    card("Log search", form, resultsBox),
    card("Crash reports", crashBox),
    excerptBox);

  async function read() {
    frame.busy(true, "Reading presets and crash reports…");
    frame.status.show("");
    const [presets, crashes] = await Promise.allSettled([ipc.logsPresets(), ipc.logsCrashBrowse()]);
    frame.busy(false);
    if (disposed) return;
    if (presets.status === "fulfilled") {
      replace(presetsBox, h("span", { class: "small muted" }, "Presets:"), ...presets.value.map((p) => h("button", {
        class: "btn btn-ghost btn-sm", type: "button",
        onclick: () => {
          query.value = p.predicate;
          void search(p.label);
        },
      }, p.label)));
    } else replace(presetsBox);
    if (crashes.status === "fulfilled") {
      const c = crashes.value;
      void logEntry({ module: MODULE, kind: "read", summary: `Crash reports — ${plural(c.items.length, "report")}`, command: "logs_crash_browse", result: plainDetail(c.plainEnglish) || null });
      showCrashes(c);
    } else {
      frame.status.show(failureText(errorText(crashes.reason)), true);
      replace(crashBox, h("p", { class: "muted small" }, "The crash reports could not be read. Use Refresh to try again."));
    }
  }

  function showCrashes(c: CrashBrowseResult) {
    const items = c.items;
    replace(crashBox,
      items.length === 0 ? h("p", { class: "muted small" }, plainDetail(c.plainEnglish) || "No crash reports were found.")
        : h("ul", { class: "care-rows" }, ...items.map((i) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name", title: i.path }, i.name),
            h("span", { class: "muted small care-sub mono", title: i.path }, [i.kind, i.modified.replace("T", " ").slice(0, 16), i.path].filter(Boolean).join(" · "))),
          h("div", { class: "care-row-end" }, h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Show excerpt of ${i.name}`, onclick: () => void excerpt(i) }, "Show excerpt"))))),
      items.length > 0 && c.plainEnglish ? h("p", { class: "muted small" }, plainDetail(c.plainEnglish)) : null);
  }

  async function search(preset?: string) {
    if (searching) return;
    searching = true;
    searchBtn.disabled = true;
    const q = query.value.trim();
    const h_ = Number(hours.value) || 24;
    replace(resultsBox, h("p", { class: "small muted", role: "status" }, "Searching…"));
    try {
      const r = await ipc.logsSearch({ query: q, hours: h_ });
      const entries = r.entries;
      void logEntry({
        module: MODULE, kind: "read",
        summary: `Log search${preset ? ` (${preset})` : ""} “${q}” over ${h_} h — ${entries.length} ${entries.length === 1 ? "entry" : "entries"}`,
        command: r.command || "logs_search",
        result: plainDetail(r.note) || null,
      });
      if (disposed) return;
      replace(resultsBox,
        entries.length === 0 ? h("p", { class: "muted small" }, r.note ? plainDetail(r.note) : "Nothing matched in this period.")
          : h("ul", { class: "care-rows lc-entries" }, ...entries.map((e) => h("li", { class: "care-row" },
            h("div", { class: "care-row-main" },
              h("span", { class: "muted small care-sub" }, [e.timestamp.replace("T", " ").slice(0, 19), e.process].filter(Boolean).join(" · ")),
              h("span", { class: "small care-wrap" }, e.message))))),
        entries.length > 0 && r.note ? h("p", { class: "muted small" }, plainDetail(r.note)) : null);
    } catch (e) {
      if (!disposed) replace(resultsBox, h("p", { class: "small status-error" }, failureText(errorText(e))));
    } finally {
      searching = false;
      searchBtn.disabled = false;
    }
  }

  async function excerpt(item: CrashReportItem) {
    replace(excerptBox, card(`Excerpt: ${item.name}`, h("p", { class: "small muted", role: "status" }, "Reading…")));
    try {
      const r = await ipc.logsPanicExcerpt({ path: item.path });
      void logEntry({ module: MODULE, kind: "read", summary: `Crash excerpt — ${r.name || item.name}`, command: "logs_panic_excerpt", result: item.path });
      if (disposed) return;
      const text = r.excerpt;
      replace(excerptBox, card(`Excerpt: ${r.name || item.name}`,
        h("p", { class: "muted small mono" }, r.path || item.path),
        /^refused/i.test(text) ? h("p", { class: "small status-error" }, text) : h("pre", { class: "mono pre lc-excerpt" }, text || "The report is empty.")));
    } catch (e) {
      if (!disposed) replace(excerptBox, card(`Excerpt: ${item.name}`, h("p", { class: "small status-error" }, failureText(errorText(e)))));
    }
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}

