// The protection history tab: the system's own record of what its protection found.

import { h } from "../../lib/dom";
import { listOf } from "../../lib/format";
import { byPlatform, moreDetail, plainStatement, readOrNull } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { MODULE, type Json, str, type Hunt } from "./shared";

export function createHistorySection(hunt: Hunt) {
  const { ctx, ipc, windows, body, state } = hunt;

  let history: Json | null = null;
  let historyLoading = false;
  let osStatus: Json | null = null;

  async function readHistory() {
    if (historyLoading) return;
    historyLoading = true;
    hunt.renderTab();
    history = await readOrNull(() => ipc.threatXprotectHistory());
    if (windows) osStatus = await readOrNull(() => ipc.securityCentreWindowsStatus());
    historyLoading = false;
    if (history) void logEntry({ module: MODULE, kind: "read", summary: str(history.note) || `${listOf(history.events).length} protection events read.`, command: "threat_xprotect_history" });
    if (!state.disposed && state.tab === "xprotect") hunt.renderTab();
  }

  function renderHistoryTab() {
    const events = listOf<Json>(history?.events);
    body.append(h("div", { class: "card" },
      h("div", { class: "th-card-head" },
        h("p", { class: "card-title" }, byPlatform("Windows protection history", "Protection history")),
        h("button", { class: "btn btn-ghost btn-sm", type: "button", disabled: historyLoading, onclick: () => { history = null; void readHistory(); } }, historyLoading ? "Reading…" : "Read again")),
      historyLoading && history === null ? h("p", { class: "muted", role: "status" }, "Reading the protection history…") : null,
      !historyLoading && history === null ? h("p", { class: "muted small" }, "The protection history could not be read.") : null,
      history
        ? events.length === 0
          ? h("p", { class: "muted small" }, plainStatement(history.note, "No protection events were recorded on this computer."))
          : h("ul", { class: "findings" }, ...events.map((e) => h("li", { class: "finding" },
              h("span", { class: "th-name" }, str(e.family) || "Protection event"),
              h("span", { class: "muted small" }, `${str(e.when)} · ${str(e.detail)}`))))
        : null,
      osStatus ? moreDetail(ctx.level, h("p", { class: "small" }, str(osStatus.summary) || str(osStatus.detail))) : null));
    if (history === null && !historyLoading) void readHistory();
  }

  return { renderHistoryTab };
}
