// Update & Patch: the update posture of the operating system and installed
// packages, and one approved update at a time: a dry-run preview entry in the
// session log before the confirmation, then the apply of that one item.

import { panelFrame, replace, scanner, showResult, tile } from "../lib/careKit";
import { detailAndNote } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, byPlatform, moreDetail, toActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import type { UpdateApplyResult, UpdatePostureItem } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Update & Patch";

type Item = UpdatePostureItem;

/** The session-log summary written before the confirmation of one update. */
export function previewSummary(item: Pick<Item, "name" | "installedVersion" | "availableVersion">): string {
  return `Dry-run preview: would update ${item.name} from ${item.installedVersion ?? "unknown"} to ${item.availableVersion ?? "the latest version"}`;
}

export default function createUpdatePosture(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "update-posture",
    intro: byLevel(ctx.level, "Which updates this computer is missing.", "Operating-system and package update posture; one approved update at a time."),
    onRefresh: () => void read(),
  });
  const counts = h("div", { class: "tiles" });
  const list = h("ul", { class: "care-rows" });
  const note = h("p", { class: "muted small care-wrap" });
  const outcome = h("div", {});
  replace(frame.body, h("div", { class: "card" }, h("p", { class: "card-title" }, "Update posture"), counts, note), outcome,
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Items"), list));

  const scan = scanner(frame, { module: MODULE, command: "update_posture_scan", read: () => ipc.updatePostureScan(), busyLabel: "Reading update posture…" });

  async function read(keepStatus = false) {
    const shown = frame.status.el.textContent ?? "";
    const r = await scan.run();
    if (keepStatus && shown) frame.status.show(shown);
    if (disposed || !r) return;
    const items = r.items;
    replace(counts, tile("Outdated", String(r.outdatedCount ?? 0)), tile("Unknown", String(r.unknownCount ?? 0)), tile("Current", String(r.currentCount ?? 0)));
    note.textContent = detailAndNote(r.summary ?? "", r.platformNote ?? "").filter(Boolean).join(" ");
    replace(list, ...items.map((i) => h("li", { class: "care-row" },
      h("div", { class: "care-row-main" },
        h("span", { class: "care-name" }, i.name),
        h("span", { class: "muted small care-sub" }, `${i.installedVersion ?? "unknown"} → ${i.availableVersion ?? "unknown"}${easy ? "" : ` · ${i.source}`}`),
        i.riskFraming ? h("span", { class: "small care-wrap" }, i.riskFraming) : null),
      h("div", { class: "care-row-end" },
        h("span", { class: `sev-tag sev-${i.state === "outdated" ? "warn" : i.state === "current" ? "pass" : ""}` }, i.state),
        i.canUpdate ? h("button", { class: "btn btn-ghost btn-sm", type: "button", "aria-label": `Update ${i.name}`, onclick: () => void apply(i) }, "Update") : null))));
    if (items.length === 0) list.append(h("li", { class: "muted small" }, byPlatform("No items are listed on this PC.", "No items are listed on this computer.")));
  }

  async function apply(item: Item) {
    await logEntry({ module: MODULE, kind: "read", summary: previewSummary(item), command: "update_posture_apply dry-run" });
    // What the update answered, once it has run.
    const applied: { answer: UpdateApplyResult | null } = { answer: null };
    const result = await guard({
      module: MODULE,
      title: `Update ${item.name}`,
      description: item.riskFraming || `Installs ${item.availableVersion ?? "the latest version"} of ${item.name}, and nothing else.`,
      offerSnapshot: true,
      hideSnapshotToggle: easy,
      hideSessionLogHint: easy,
      confirmLabel: "Update",
      run: async () => {
        applied.answer = await ipc.updatePostureApply({ itemId: item.id });
        return toActionResult(applied.answer);
      },
    });
    if (!result || disposed) return;
    const ledger = applied.answer?.ledgerEntryId ?? null;
    const comparison = applied.answer?.comparisonId ?? null;
    replace(outcome, h("div", { class: "card" },
      h("p", { class: "card-title" }, result.ok ? "Update applied" : "Update not applied"),
      h("p", { class: "small care-wrap" }, result.summary),
      result.detail ? moreDetail(ctx.level, h("p", { class: "muted small care-wrap" }, result.detail)) : null,
      ledger ? h("p", { class: "small" }, `Value ledger entry: ${ledger}`) : null,
      comparison ? h("p", { class: "small" }, `Comparison: ${comparison}`) : null));
    showResult(frame, result);
    await read(true);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}

