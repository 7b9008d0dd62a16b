// Runbook Library: the signed library with its signature state, version and
// steps. The list is logged with the signature state, the library version and
// the bundle id. A run is confirmed first; a runbook with a step that deletes
// data for good fetches its token for "runbook-delete:" + id inside the
// confirmed action, just before the run.

import "./toolPanels.css";
import { card, irreversibleAction, panelFrame, replace, showResult } from "../lib/careKit";
import { failureText } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import type { ConsentRecord } from "../lib/ipc";
import { errorText, plural, toActionResult, type ActionResult } from "../lib/panelKit";
import { logEntry } from "../lib/sessionLog";
import { technicalNote } from "../lib/technicalNote";
import type { Panel, PanelContext } from "./types";

const MODULE = "Runbook Library";

/** Step actions that delete data permanently; a runbook holding one needs a delete token. */
export const DELETING_ACTIONS: ReadonlySet<string> = new Set([
  "browser:purge_cache_session_defaults",
  "m365:clear_teams_caches",
  "m365:clear_outlook_roam",
]);

export interface LibraryStep { id: string; label: string; action: string; gated: boolean; instruction: string }
export interface LibraryRunbook {
  id: string;
  version: number;
  name: string;
  preconditions: string;
  evidence: string[];
  steps: LibraryStep[];
  postCheck: string;
  valueNote: string;
}
export interface LibraryListing {
  ok: boolean;
  summary: string;
  bundleId: string;
  libraryVersion: number;
  signatureValid: boolean;
  runbooks: LibraryRunbook[];
  platformNote: string;
}

type Json = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function listing(answer: unknown): LibraryListing {
  const a = (answer ?? {}) as Json;
  return {
    ok: a.ok === true,
    summary: str(a.summary),
    bundleId: str(a.bundleId),
    libraryVersion: typeof a.libraryVersion === "number" ? a.libraryVersion : 0,
    signatureValid: a.signatureValid === true,
    platformNote: str(a.platformNote),
    runbooks: list(a.runbooks).filter((r): r is Json => typeof (r as Json)?.id === "string").map((r) => ({
      id: str(r.id),
      version: typeof r.version === "number" ? r.version : 0,
      name: str(r.name) || str(r.id),
      preconditions: str(r.preconditions),
      evidence: list(r.evidence).map(str).filter(Boolean),
      steps: list(r.steps).map((s) => s as Json).map((s) => ({ id: str(s.id), label: str(s.label), action: str(s.action), gated: s.gated === true, instruction: str(s.instruction) })),
      postCheck: str(r.postCheck),
      valueNote: str(r.valueNote),
    })),
  };
}

/** A run's step lines as a person reads them: the guidance-only marker left out. */
export function readableSteps(detail: string): string {
  return detail.replaceAll(" [noop:manual]:", ":");
}

/** Whether a run of `r` deletes data for good, and so needs a confirmation token. */
export function deletes(r: LibraryRunbook): boolean {
  return r.steps.some((s) => DELETING_ACTIONS.has(s.action));
}

/** The signature state, library version and bundle id, as the read entry records them. */
export function signatureLine(l: LibraryListing): string {
  return `Signature ${l.signatureValid ? "valid" : "not valid"} · library version ${l.libraryVersion} · bundle ${l.bundleId || "none"}`;
}

export default function createRunbookLibrary(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "runbook-library",
    intro: "The signed runbook library. Each runbook lists its steps, what to note before and after, and how to check the result.",
    onRefresh: () => void read(),
  });
  const headBox = h("div", {});
  const listBox = h("div", {});
  const resultBox = h("div", {});
  replace(frame.body, headBox, resultBox, listBox);

  let reading = false;
  async function load(): Promise<LibraryListing | null> {
    if (reading) return null;
    reading = true;
    frame.busy(true, "Checking the library signature…");
    frame.status.show("");
    try {
      return listing(await ipc.runbookLibraryList());
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
      return null;
    } finally {
      reading = false;
      frame.busy(false);
    }
  }

  async function read() {
    const l = await load();
    if (disposed || l === null) return;
    void logEntry({ module: MODULE, kind: "read", summary: l.summary || `Runbook library — ${plural(l.runbooks.length, "runbook")}`, command: "runbook_library_list", result: signatureLine(l) });
    replace(headBox, card("Library",
      h("div", { class: "rb-meta" },
        h("span", { class: `sev-tag ${l.signatureValid ? "sev-pass" : "sev-fail"}` }, l.signatureValid ? "Signature valid" : "Signature not valid"),
        h("span", {}, `Version ${l.libraryVersion}`),
        l.bundleId ? h("span", { class: "mono" }, l.bundleId) : null,
        h("span", { class: "muted" }, plural(l.runbooks.length, "runbook"))),
      l.summary ? h("p", { class: "small" }, l.summary) : null,
      !l.signatureValid
        ? h("div", { class: "banner banner-danger", role: "note" }, "The library could not be verified, so none of its runbooks can run.", l.platformNote ? h("p", { class: "small" }, l.platformNote) : null)
        : technicalNote(ctx.level, l.platformNote)));
    replace(listBox, l.runbooks.length === 0 ? null : card("Runbooks", h("ul", { class: "rb-lib-list" }, ...l.runbooks.map((r) => item(r, l.signatureValid)))));
  }

  function item(r: LibraryRunbook, runnable: boolean): HTMLElement {
    const del = deletes(r);
    return h("li", { class: "rb-lib-item" },
      h("div", { class: "rb-lib-head" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, r.name),
          h("span", { class: "muted small care-wrap" }, r.preconditions)),
        h("div", { class: "care-row-end" },
          del ? h("span", { class: "sev-tag sev-fail" }, "Deletes data") : null,
          h("span", { class: "sev-tag" }, `v${r.version}`),
          h("button", { class: `btn btn-sm ${del ? "btn-danger" : "btn-ghost"}`, type: "button", disabled: !runnable, "aria-label": `Run ${r.name}`, onclick: () => void run(r) }, "Run"))),
      h("details", {},
        h("summary", {}, `${plural(r.steps.length, "step")}, evidence and check`),
        h("ol", { class: "rb-steps" }, ...r.steps.map((s) => h("li", {},
          h("strong", {}, s.label),
          s.instruction ? h("p", { class: "muted" }, s.instruction) : null))),
        r.evidence.length > 0 ? h("div", { class: "rb-section" }, h("strong", {}, "Evidence"), h("ul", {}, ...r.evidence.map((e) => h("li", {}, e)))) : null,
        r.postCheck ? h("p", { class: "rb-section" }, h("strong", {}, "Check afterwards: "), r.postCheck) : null,
        r.valueNote ? h("p", { class: "rb-section muted" }, r.valueNote) : null));
  }

  async function run(r: LibraryRunbook) {
    const deleting = r.steps.filter((s) => DELETING_ACTIONS.has(s.action)).map((s) => s.label || s.id);
    const description = [
      r.preconditions ? `For: ${r.preconditions}` : "Runs this runbook of the signed library.",
      deleting.length > 0 ? `Deletes data for good: ${deleting.join("; ")}.` : "",
    ].filter(Boolean).join(" ");
    const call = async (consent: ConsentRecord | null) => {
      const answer = toActionResult(await ipc.runbookLibraryRun({ runbookId: r.id }, consent));
      return { ...answer, command: answer.command || `runbook_library_run ${r.id}` };
    };
    const result = deletes(r)
      ? await irreversibleAction({
        module: MODULE,
        title: `Run “${r.name}”`,
        description,
        confirmLabel: "Run and delete",
        subject: () => `runbook-delete:${r.id}`,
        run: (consent) => call(consent),
      })
      : await guard({
        module: MODULE,
        title: `Run “${r.name}”`,
        description,
        undoHint: r.postCheck ? `Check afterwards: ${r.postCheck}` : undefined,
        confirmLabel: "Run runbook",
        run: () => call(null),
      });
    if (!result || disposed) return;
    showOutcome(r, result);
  }

  function showOutcome(r: LibraryRunbook, result: ActionResult) {
    showResult(frame, { ...result, summary: result.summary || (result.ok ? `${r.name} finished.` : `${r.name} did not run.`) });
    replace(resultBox, card(`Last run: ${r.name}`,
      result.detail ? h("pre", { class: "tool-output wrap" }, readableSteps(result.detail)) : h("p", { class: "muted small" }, "No steps were reported.")));
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
