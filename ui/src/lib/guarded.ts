// The guarded action: every change to the machine is confirmed by the user,
// optionally preceded by a restore point, and recorded in the session log.

import { h, openModal } from "./dom";
import { errorText, toActionResult, type ActionResult } from "./format";
import { isWindows } from "./platform";
import type { LogEntryInput } from "./sessionLog";

export interface SecondaryAction {
  label: string;
  toggleLabel?: string;
  irreversible?: boolean;
  run: () => Promise<ActionResult>;
}

export interface GuardedRequest {
  module: string;
  title: string;
  description?: string;
  undoHint?: string;
  sessionLogHint?: string;
  destructive?: boolean;
  irreversible?: boolean;
  prominent?: boolean;
  hideCancel?: boolean;
  offerSnapshot?: boolean;
  hideSnapshotToggle?: boolean;
  hideSessionLogHint?: boolean;
  confirmLabel?: string;
  run: () => Promise<ActionResult>;
  onDone?: (result: ActionResult) => void;
  secondary?: SecondaryAction;
}

export interface GuardedDeps {
  createSnapshot: (note: string) => Promise<unknown>;
  log: (entry: LogEntryInput) => Promise<unknown>;
  windows: boolean;
}

export interface GuardedChoice {
  secondary: boolean;
  snapshot: boolean;
}

export function snapshotNote(req: GuardedRequest, windows: boolean): string {
  if (!req.hideSnapshotToggle) return "VELK before change";
  return windows ? "VELK before change (silent restore point)" : "VELK before change (silent local snapshot)";
}

export function defaultSessionLogHint(module: string): string {
  return `Module \u201c${module}\u201d — action will be appended to the session log with command result.`;
}

export function snapshotOffered(req: GuardedRequest): boolean {
  return req.offerSnapshot === true && req.irreversible !== true && req.hideSnapshotToggle !== true;
}

/** Runs a confirmed action: snapshot when asked for, the action, its log entry. */
export async function executeGuarded(req: GuardedRequest, choice: GuardedChoice, deps: GuardedDeps): Promise<ActionResult> {
  const chosen = choice.secondary && req.secondary ? req.secondary : null;
  const irreversible = chosen ? chosen.irreversible === true : req.irreversible === true;
  if (req.offerSnapshot && choice.snapshot && !irreversible) {
    const snap = toActionResult(await deps.createSnapshot(snapshotNote(req, deps.windows)));
    const location = deps.windows
      ? "Location: local restore point when Windows exposes one."
      : "Location: local snapshot on the boot volume.";
    await deps.log({ module: req.module, kind: "action", summary: snap.summary, command: snap.command, result: `${snap.detail}\n${location}` });
  }
  const result = toActionResult(await (chosen ? chosen.run() : req.run()));
  await deps.log({
    module: req.module,
    kind: irreversible ? "irreversible" : "action",
    summary: req.sessionLogHint ? `${result.summary} · ${req.sessionLogHint}` : result.summary,
    command: result.command,
    result: result.detail,
    undoHint: !chosen && !irreversible ? (req.undoHint ?? null) : null,
  });
  req.onDone?.(result);
  return result;
}

let dialogSeq = 0;

/**
 * Opens the confirmation dialog for `req`; resolves with the result once the
 * action ran, or null when the user cancelled.
 */
export function requestGuardedAction(req: GuardedRequest, deps: GuardedDeps): Promise<ActionResult | null> {
  return new Promise((resolve) => {
    const id = `guard-title-${++dialogSeq}`;
    let busy = false;
    const irreversible = req.irreversible === true;
    const snapshotBox = h("input", { type: "checkbox", checked: true, id: `${id}-snap` });
    const secondaryBox = req.secondary?.toggleLabel ? h("input", { type: "checkbox", id: `${id}-sec` }) : null;
    const error = h("p", { class: "guard-error", role: "alert", hidden: true });
    const confirm = h("button", { class: `btn ${irreversible || req.destructive ? "btn-danger" : "btn-primary"}`, type: "button" }, req.confirmLabel ?? "Proceed");
    const cancel = req.hideCancel ? null : h("button", { class: "btn btn-ghost", type: "button" }, "Cancel");
    const secondaryButton = req.secondary && !req.secondary.toggleLabel ? h("button", { class: "btn btn-ghost", type: "button" }, req.secondary.label) : null;
    const closeBtn = h("button", { class: "icon-btn modal-close", type: "button", "aria-label": "Close" }, "×");
    const buttons = [confirm, cancel, secondaryButton, closeBtn].filter((b): b is HTMLButtonElement => b !== null);

    const body = h(
      "div",
      { class: "guard" },
      h("div", { class: "modal-head" }, h("h2", { id, class: "modal-title" }, req.title), closeBtn),
      req.description ? h("p", { class: "modal-text" }, req.description) : null,
      irreversible
        ? h("div", { class: "banner banner-danger", role: "note" }, "Irreversible — not moved to VELK quarantine. Cannot be undone here.")
        : req.undoHint
          ? h("p", { class: "guard-undo" }, `Undo: ${req.undoHint}`)
          : null,
      req.hideSessionLogHint ? null : h("p", { class: "guard-hint" }, req.sessionLogHint ?? defaultSessionLogHint(req.module)),
      snapshotOffered(req)
        ? h("label", { class: "check", for: `${id}-snap` }, snapshotBox, deps.windows ? "Create a restore point first" : "Create a local snapshot first")
        : null,
      secondaryBox ? h("label", { class: "check", for: `${id}-sec` }, secondaryBox, req.secondary!.toggleLabel!) : null,
      error,
      h("div", { class: "modal-actions" }, cancel, secondaryButton, confirm),
    );

    const close = openModal(body, {
      labelledBy: id,
      className: irreversible ? "modal-irreversible" : req.destructive ? "modal-destructive" : "",
      onDismiss: () => {
        if (busy) return false;
        resolve(null);
        return true;
      },
    });

    const run = async (secondary: boolean) => {
      if (busy) return;
      busy = true;
      buttons.forEach((b) => (b.disabled = true));
      confirm.setAttribute("aria-busy", "true");
      error.hidden = true;
      try {
        const result = await executeGuarded(req, { secondary, snapshot: snapshotBox.checked }, deps);
        close();
        resolve(result);
      } catch (e) {
        busy = false;
        buttons.forEach((b) => (b.disabled = false));
        confirm.removeAttribute("aria-busy");
        error.textContent = errorText(e);
        error.hidden = false;
      }
    };
    confirm.addEventListener("click", () => void run(secondaryBox?.checked === true));
    secondaryButton?.addEventListener("click", () => void run(true));
    const dismiss = () => {
      if (busy) return;
      close();
      resolve(null);
    };
    cancel?.addEventListener("click", dismiss);
    closeBtn.addEventListener("click", dismiss);
    setTimeout(() => confirm.focus(), 0);
  });
}

/** The helper panels use; wired to the shared client by the shell. */
let sharedDeps: GuardedDeps = {
  createSnapshot: async () => {
    throw new Error("snapshot service not connected");
  },
  log: async () => undefined,
  windows: isWindows(),
};

export function setGuardedDeps(deps: GuardedDeps): void {
  sharedDeps = deps;
}

export function useGuardedAction(): (req: GuardedRequest) => Promise<ActionResult | null> {
  return (req) => requestGuardedAction(req, sharedDeps);
}

/** A confirmation alone: the caller runs and logs the work itself. */
export async function confirmOnly(req: Omit<GuardedRequest, "run" | "onDone" | "secondary" | "offerSnapshot">): Promise<boolean> {
  const confirmed = await requestGuardedAction(
    { ...req, run: async () => ({ ok: true, summary: "", detail: "", command: "" }) },
    { ...sharedDeps, log: async () => undefined },
  );
  return confirmed !== null;
}
