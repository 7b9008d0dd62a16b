// The pieces the care and cleanup panels share: the panel frame with its
// refresh button, busy state and status line; a scan read that logs its
// "read" entry and shows a failure in the status line; selectable rows named
// by the row with their total; the reclaim into secure quarantine with its
// record in the visit session; and the irreversible step that fetches its
// token inside the confirmed action.

import { failureText } from "./customerFacing";
import { chooseFolder } from "./dialogs";
import { append, clear, h } from "./dom";
import { useGuardedAction, type GuardedRequest, type SecondaryAction } from "./guarded";
import { ipc, type ConsentRecord, type IpcClient } from "./ipc";
import type { Level } from "./modules";
import { errorText, formatBytes, plural, readEntry, statusLine, toActionResult, type ActionResult } from "./panelKit";
import { restoreQuestion } from "./quarantineCopy";
import type { VisitSessionStore } from "./session";

export interface PanelFrame {
  el: HTMLElement;
  body: HTMLElement;
  status: ReturnType<typeof statusLine>;
  /**
   * Keeps the status line through the next read: the outcome of a change
   * stays above the list that the change makes the panel read again.
   */
  holdStatus: () => void;
  /** Whether the line was held, releasing the hold (the read that follows a change). */
  releaseStatus: () => boolean;
  /** Shows or hides the busy state; `label` names what runs, `progress` is 0..1 when known. */
  busy: (on: boolean, label?: string, progress?: number | null) => void;
  refresh: HTMLButtonElement;
}

/** The frame of a care panel: intro, refresh button, busy line, status line, body. */
export function panelFrame(opts: { className: string; intro: string; refreshLabel?: string; onRefresh: () => void; extra?: HTMLElement[] }): PanelFrame {
  const status = statusLine();
  let held = false;
  // A read the user asks for starts with a clear status line.
  const refresh = h("button", { class: "btn btn-ghost", type: "button", onclick: () => { held = false; opts.onRefresh(); } }, opts.refreshLabel ?? "Refresh");
  const fill = h("div", { class: "progress-fill" });
  const bar = h("div", { class: "progress progress-indeterminate" }, fill);
  const busyText = h("span", {});
  const busyLine = h("div", { class: "care-busy", role: "status", "aria-live": "polite", hidden: true },
    h("div", { class: "row" }, h("span", { class: "spinner", "aria-hidden": "true" }), busyText), bar);
  const body = h("div", { class: "care-body" });
  const el = h("section", { class: `panel care-panel ${opts.className}` },
    h("div", { class: "care-head" }, h("p", { class: "muted care-intro" }, opts.intro), h("div", { class: "row" }, ...(opts.extra ?? []), refresh)),
    busyLine, status.el, body);
  return {
    el,
    body,
    status,
    refresh,
    holdStatus: () => void (held = true),
    releaseStatus: () => {
      const was = held;
      held = false;
      return was;
    },
    busy(on, label = "Scanning…", progress = null) {
      busyLine.hidden = !on;
      refresh.disabled = on;
      el.setAttribute("aria-busy", on ? "true" : "false");
      busyText.textContent = label;
      const known = typeof progress === "number" && Number.isFinite(progress);
      bar.classList.toggle("progress-indeterminate", !known);
      fill.style.width = known ? `${Math.round(Math.min(1, Math.max(0, progress)) * 100)}%` : "";
    },
  };
}

export interface ScanOptions<T> {
  module: string;
  /** The command as the "read" entry names it. */
  command: string;
  read: () => Promise<T>;
  /** The entry's summary when the result has none of its own. */
  summary?: (result: T) => string;
  busyLabel?: string;
}

/**
 * Runs a panel's read with the busy state; on success logs the "read" entry
 * and yields the result, on failure shows the error in the status line and
 * yields null. A second run while one is going yields null at once.
 */
export function scanner<T>(frame: PanelFrame, opts: ScanOptions<T>): { run: (quiet?: boolean) => Promise<T | null>; running: () => boolean } {
  let running = false;
  return {
    running: () => running,
    /** `quiet`: a background re-read, without the busy line. */
    async run(quiet = false) {
      if (running) return null;
      running = true;
      if (!quiet) frame.busy(true, opts.busyLabel);
      if (!frame.releaseStatus()) frame.status.show("");
      try {
        const result = await opts.read();
        const r = (result ?? {}) as Record<string, unknown>;
        const own = typeof r.summary === "string" && r.summary !== "";
        void readEntry(opts.module, own || !opts.summary ? result : { ...r, summary: opts.summary(result) }, opts.command);
        return result;
      } catch (e) {
        frame.status.show(failureText(errorText(e)), true);
        return null;
      } finally {
        running = false;
        frame.busy(false);
      }
    },
  };
}

export interface SelectRow {
  key: string;
  name: string;
  sub?: string;
  bytes?: number;
  /** A row that cannot be chosen, with the reason shown beside it. */
  locked?: string;
  tag?: string;
}

export interface SelectList {
  el: HTMLElement;
  set: (rows: SelectRow[], preselect?: (row: SelectRow) => boolean) => void;
  selected: () => SelectRow[];
  total: () => number;
}

/**
 * Rows with a checkbox named "Select " + the row's name, the locked ones not
 * selectable, and a line with the selection and its total.
 */
export function selectList(opts: { empty: string; onChange?: () => void; totalNote?: (bytes: number) => string | null }): SelectList {
  let rows: SelectRow[] = [];
  const chosen = new Set<string>();
  const list = h("ul", { class: "care-rows" });
  const totalLine = h("p", { class: "care-total", "aria-live": "polite" });
  const note = h("p", { class: "banner care-warn", role: "note", hidden: true });
  const el = h("div", { class: "care-list" }, list, totalLine, note);
  const total = () => rows.filter((r) => chosen.has(r.key)).reduce((n, r) => n + (r.bytes ?? 0), 0);
  const refreshTotal = () => {
    const count = rows.filter((r) => chosen.has(r.key)).length;
    totalLine.textContent = rows.length === 0 ? "" : `Selected: ${plural(count, "item")} · ${formatBytes(total())}`;
    const warn = opts.totalNote?.(total()) ?? null;
    note.hidden = warn === null;
    note.textContent = warn ?? "";
    opts.onChange?.();
  };
  const render = () => {
    clear(list);
    if (rows.length === 0) list.append(h("li", { class: "muted small care-empty" }, opts.empty));
    for (const r of rows) {
      const box = h("input", {
        type: "checkbox",
        "aria-label": `Select ${r.name}`,
        checked: chosen.has(r.key),
        disabled: r.locked !== undefined,
        onchange: (e: Event) => {
          if ((e.target as HTMLInputElement).checked) chosen.add(r.key);
          else chosen.delete(r.key);
          refreshTotal();
        },
      });
      list.append(h("li", { class: `care-row${r.locked !== undefined ? " care-locked" : ""}` },
        box,
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name", title: r.name }, r.name),
          r.sub ? h("span", { class: "muted small care-sub", title: r.sub }, r.sub) : null),
        h("div", { class: "care-row-end" },
          r.locked !== undefined ? h("span", { class: "sev-tag" }, r.locked) : r.tag ? h("span", { class: "sev-tag" }, r.tag) : null,
          r.bytes !== undefined ? h("span", { class: "care-size" }, formatBytes(r.bytes)) : null)));
    }
  };
  return {
    el,
    set(next, preselect) {
      rows = next;
      chosen.clear();
      for (const r of rows) if (r.locked === undefined && preselect?.(r)) chosen.add(r.key);
      render();
      refreshTotal();
    },
    selected: () => rows.filter((r) => chosen.has(r.key)),
    total,
  };
}

/**
 * The folder a panel looks through: the home folder at first, then one chosen
 * with the folder picker (a typed path where the desktop has no chooser).
 * `accept` may refuse a choice; `onChange` reads again with the new folder.
 */
export function rootChooser(opts: { title: string; accept?: (root: string) => Promise<boolean>; onChange: () => Promise<void> }) {
  let root = "~";
  const label = h("span", { class: "small care-root" }, "Home folder");
  const pick = async () => {
    const chosen = await chooseFolder(opts.title);
    if (chosen === null) return;
    if (opts.accept && !(await opts.accept(chosen))) return;
    root = chosen;
    label.textContent = chosen;
    label.classList.add("mono");
    await opts.onChange();
  };
  return {
    line: h("p", { class: "small" }, "Folder: ", label),
    button: h("button", { class: "btn btn-ghost", type: "button", onclick: () => void pick() }, "Choose folder…"),
    root: () => root,
  };
}

/** The last part of a path, for a row's name. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

/** A figure with its label. */
export function tile(label: string, value: string): HTMLElement {
  return h("div", { class: "tile" }, h("span", { class: "tile-label" }, label), h("span", { class: "tile-value" }, value));
}

/** A titled card. */
export function card(title: string, ...children: Array<Node | string | null>): HTMLElement {
  return h("div", { class: "card" }, h("p", { class: "card-title" }, title), ...children);
}

export function replace(el: HTMLElement, ...children: Array<Node | string | null>): void {
  clear(el);
  append(el, ...children);
}

export interface ReclaimOptions {
  /** The panel's context: its level, the command client and the visit session. */
  ctx: { level: Level; ipc: IpcClient; visit: VisitSessionStore };
  module: string;
  /** The visit's optimisation category; null records nothing. */
  category: { id: string; label: string } | null;
  paths: string[];
  bytes: number;
  offerSnapshot: boolean;
  reclaim: (paths: string[]) => Promise<unknown>;
  description?: string;
  /** Where the result is shown. */
  frame: PanelFrame;
  /** Reads the panel again after a reclaim, so moved paths are not offered twice. */
  reread: () => Promise<void>;
}

/**
 * Moves the chosen paths into secure quarantine after the user confirms,
 * records a result that moved something in the visit session, shows the
 * result and reads the panel again. Resolves with the result, or null when
 * the user cancelled or nothing was chosen.
 */
export async function reclaimIntoQuarantine(o: ReclaimOptions): Promise<ActionResult | null> {
  if (o.paths.length === 0) return null;
  const easy = o.ctx.level === "easy";
  const guard = useGuardedAction();
  let raw: Record<string, unknown> = {};
  const result = await guard({
    module: o.module,
    title: easy ? `Move ${plural(o.paths.length, "item")} out of the way` : `Move ${plural(o.paths.length, "item")} (${formatBytes(o.bytes)}) into secure quarantine`,
    description: o.description ?? (easy
      ? `${formatBytes(o.bytes)} is set aside safely. You can put anything back later.`
      : `${formatBytes(o.bytes)} is moved into a quarantine set; nothing is deleted.`),
    undoHint: easy ? "Everything set aside can be put back from VELK's quarantine sets." : "Live Monitor → quarantine sets → Put back.",
    offerSnapshot: o.offerSnapshot && !easy,
    hideSessionLogHint: easy,
    confirmLabel: "Move into secure quarantine",
    run: async () => {
      raw = ((await o.reclaim(o.paths)) ?? {}) as Record<string, unknown>;
      return toActionResult(raw);
    },
  });
  if (result === null) return null;
  if (o.category) o.ctx.visit.recordQuarantineResult(o.category.id, o.category.label, raw);
  const moved = typeof raw.bytesMoved === "number" ? raw.bytesMoved : 0;
  const batchId = typeof raw.batchId === "string" ? raw.batchId : "";
  if (result.ok && moved > 0) {
    showResult(o.frame, { ...result, summary: `Moved ${plural(o.paths.length, "item")} (${formatBytes(moved)}) into quarantine.` });
    if (batchId !== "") {
      o.frame.status.el.append(" ",
        h("button", { class: "btn btn-ghost btn-sm care-undo", type: "button", onclick: () => void undoMove(o, batchId) }, "Undo"));
    }
  } else {
    showResult(o.frame, result);
  }
  await o.reread();
  return result;
}

/** Puts a set just moved back where it came from, after the user confirms. */
async function undoMove(o: ReclaimOptions, batchId: string): Promise<void> {
  const result = await useGuardedAction()({
    module: o.module,
    title: "Put the moved items back",
    description: "Each item is checked again before it goes back where it came from.",
    hideSessionLogHint: o.ctx.level === "easy",
    confirmLabel: "Put back",
    run: async () => toActionResult(await o.ctx.ipc.quarantineRestore({ batchId, restoreConfirmation: null })),
  });
  if (result === null) return;
  showResult(o.frame, restoreQuestion(result.detail) === null
    ? result
    : { ...result, summary: "Some items need a decision before they go back: open Live Monitor, quarantine sets." });
  await o.reread();
}

export interface IrreversibleOptions extends Omit<GuardedRequest, "run" | "irreversible" | "secondary"> {
  /** The token's subject, read when the user has confirmed. */
  subject: () => string;
  run: (consent: ConsentRecord & { consent: true; confirmationToken: string }) => Promise<unknown>;
  secondary?: SecondaryAction;
}

/** An irreversible step: the token for its subject is fetched inside the confirmed action, just before the deleting command. */
export function irreversibleAction(o: IrreversibleOptions): Promise<ActionResult | null> {
  const { subject, run, ...req } = o;
  return useGuardedAction()({
    ...req,
    irreversible: true,
    run: async () => {
      const consent = await ipc.confirmDelete(subject());
      return toActionResult(await run(consent));
    },
  });
}

/** The refused paths or targets a result names, one per line of its detail or in its `refused` list. */
export function refusedList(result: unknown, heading: string): HTMLElement | null {
  const r = (result ?? {}) as Record<string, unknown>;
  const refused = Array.isArray(r.refused)
    ? r.refused.map((x) => (typeof x === "string" ? x : JSON.stringify(x)))
    : [];
  if (refused.length === 0) {
    const detail = typeof r.detail === "string" ? r.detail : "";
    for (const line of detail.split("\n")) if (/^refused\b/i.test(line.trim())) refused.push(line.trim().replace(/^refused:?\s*/i, ""));
  }
  if (refused.length === 0) return null;
  return h("div", { class: "care-refused" }, h("p", { class: "small" }, heading), h("ul", { class: "small" }, ...refused.map((p) => h("li", { class: "mono" }, p))));
}

/** The outcome of an action in the status line, kept through the read that follows it. */
export function showResult(frame: PanelFrame, result: ActionResult | null): void {
  if (!result) return;
  frame.status.show(result.summary || (result.ok ? "Done." : "Nothing was changed."), !result.ok);
  frame.holdStatus();
}
