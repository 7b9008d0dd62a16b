// The set-aside tab: quarantine sets with put back (asked again when a renewed
// match says so) and permanent delete, and the startup entries turned off.

import { chooseSaveLocation } from "../../lib/dialogs";
import { h } from "../../lib/dom";
import { shownTime } from "../../lib/format";
import { byLevel, toActionResult, type ActionResult } from "../../lib/panelKit";
import { NOTHING_RESTORED, quarantineDisplayName, restoreQuestion, restoreQuestionText, restoreQuestionTitle } from "../../lib/quarantineCopy";
import { MODULE, type QuarantineRow, type Hunt } from "./shared";

export function createQuarantineSection(hunt: Hunt) {
  const { ctx, ipc, easy, guard, show, body, state } = hunt;

  async function askAgainAndRestore(first: ActionResult, quarantineId: string, name: string | null) {
    const question = restoreQuestion(first.detail);
    if (question === null) {
      show(first.summary, !first.ok);
      return;
    }
    const subject = name === null ? `restore:${quarantineId}` : `restore:${quarantineId}:${name}`;
    const second = await guard({
      module: MODULE,
      title: restoreQuestionTitle(question),
      description: restoreQuestionText(question),
      destructive: true,
      hideSessionLogHint: easy,
      confirmLabel: "Put it back anyway",
      run: async () => {
        const token = await ipc.confirmDelete(subject);
        return toActionResult(await ipc.threatRestore({ quarantineId, quarantinedName: name, restoreConfirmation: token.confirmationToken }));
      },
    });
    if (second) show(second.summary, !second.ok);
  }

  async function restore(quarantineId: string, item: QuarantineRow | null) {
    const name = item ? item.quarantinedName : null;
    let destination: string | null = null;
    if (item && item.originalPath === "") {
      destination = await chooseSaveLocation("Choose where to put this item back", quarantineDisplayName(item));
      if (destination === null) {
        show(NOTHING_RESTORED);
        return;
      }
    }
    const label = item ? quarantineDisplayName(item) : "this set";
    const first = await guard({
      module: MODULE,
      title: item ? `Put back ${label}` : "Put back every item of this set",
      description: byLevel(ctx.level,
        "VELK checks the item again before putting it back.",
        "Each item is rescanned before it leaves the vault; a renewed match asks again."),
      hideSessionLogHint: easy,
      confirmLabel: "Put back",
      run: async () => {
        if (item && destination !== null) {
          await ipc.quarantineSetRestoreLocation({ batchId: quarantineId, quarantinedName: item.quarantinedName, destination });
        }
        return toActionResult(await ipc.threatRestore({ quarantineId, quarantinedName: name }));
      },
    });
    if (first === null) return;
    await askAgainAndRestore(first, quarantineId, name);
    await hunt.readQuarantine();
    hunt.render();
  }

  async function purgeEntry(item: QuarantineRow) {
    const result = await guard({
      module: MODULE,
      title: `Delete ${quarantineDisplayName(item)} permanently`,
      description: "The quarantined copy is erased. It cannot be put back afterwards.",
      irreversible: true,
      hideSessionLogHint: easy,
      confirmLabel: "Delete permanently",
      run: async () => {
        const consent = await ipc.confirmDelete(`purge-entry:${item.quarantineId}:${item.quarantinedName}`);
        return toActionResult(await ipc.quarantinePurgeEntry({ batchId: item.quarantineId, quarantinedName: item.quarantinedName, ...consent }));
      },
    });
    if (result === null) return;
    show(result.summary, !result.ok);
    await hunt.readQuarantine();
    hunt.render();
  }

  async function undoRemovals() {
    const result = await guard({
      module: MODULE,
      title: "Turn startup entries back on",
      description: "The startup entries that VELK turned off are put back as they were.",
      hideSessionLogHint: easy,
      confirmLabel: "Turn back on",
      run: async () => {
        const answer = await ipc.removalUndo();
        const text = typeof answer === "string" ? answer : toActionResult(answer).summary || "Startup entries turned back on.";
        return { ok: true, summary: text, detail: typeof answer === "string" ? "" : toActionResult(answer).detail, command: "removal_undo" };
      },
    });
    if (result === null) return;
    show(result.summary);
    await hunt.readUndo();
    hunt.renderTab();
  }

  function quarantineGroups(): Map<string, QuarantineRow[]> {
    const groups = new Map<string, QuarantineRow[]>();
    for (const row of state.quarantine) {
      const g = groups.get(row.quarantineId) ?? [];
      g.push(row);
      groups.set(row.quarantineId, g);
    }
    return groups;
  }

  function renderQuarantineTab() {
    const groups = quarantineGroups();
    const card = h("div", { class: "card" },
      h("p", { class: "card-title" }, byLevel(ctx.level, "Set aside safely", "Quarantine")),
      h("p", { class: "muted small" }, byLevel(ctx.level,
        "These files were moved where they cannot run. Put one back only if you are sure it is safe.",
        "Items held in the vault, grouped by quarantine set. Restore rescans each item first.")));
    if (groups.size === 0) card.append(h("p", { class: "muted small" }, "Nothing is set aside."));
    for (const [id, rows] of groups) {
      const when = rows[0]?.movedAt ?? "";
      card.append(h("div", { class: "q-set", "data-quarantine-id": id },
        h("div", { class: "q-set-head" },
          h("div", {},
            h("p", { class: "q-set-title" }, `Set aside ${when ? shownTime(when) : ""}`.trim()),
            easy ? null : h("p", { class: "muted small mono" }, id)),
          rows.length > 1 ? h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restore(id, null) }, "Put back all") : null),
        h("ul", { class: "q-items" }, ...rows.map((row) => h("li", { class: "q-item", "data-name": row.quarantinedName },
          h("div", { class: "q-item-main" },
            h("span", { class: "th-name" }, quarantineDisplayName(row)),
            h("span", { class: "muted small", title: row.originalPath }, row.originalPath || "Original location unknown — you choose where it goes back")),
          h("div", { class: "row" },
            h("button", { class: "btn btn-ghost btn-sm", type: "button", onclick: () => void restore(id, row) }, "Put back"),
            h("button", { class: "btn btn-danger btn-sm", type: "button", onclick: () => void purgeEntry(row) }, "Delete permanently")))))));
    }
    body.append(card);
    body.append(h("div", { class: "card" },
      h("p", { class: "card-title" }, "Startup entries turned off"),
      state.undoNotice ? h("p", { class: "small" }, state.undoNotice) : null,
      state.undoList.length === 0
        ? h("p", { class: "muted small" }, "VELK has not turned off any startup entries.")
        : h("ul", { class: "plain" }, ...state.undoList.map((u) => h("li", { class: "small" }, `${u.location}${easy ? "" : ` · ${u.kind}`}`))),
      state.undoList.length > 0 ? h("div", { class: "row" }, h("button", { class: "btn btn-ghost", type: "button", onclick: () => void undoRemovals() }, "Turn them back on")) : null));
  }

  return { renderQuarantineTab };
}
