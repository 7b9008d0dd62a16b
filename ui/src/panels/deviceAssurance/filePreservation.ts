// The file preservation of a case: with the owner's consent, the user folders
// found, estimated, and copied where the technician chooses, each copy
// checked; the copy reports its progress and can be cancelled.

import { card, replace, selectList, tile } from "../../lib/careKit";
import { failureText } from "../../lib/customerFacing";
import { chooseDestinationFolder } from "../../lib/dialogs";
import { h } from "../../lib/dom";
import { onEvent } from "../../lib/events";
import { confirmOnly } from "../../lib/guarded";
import { errorText, formatBytes, plural } from "../../lib/panelKit";
import { logEntry } from "../../lib/sessionLog";
import { MODULE, type Json, str, texts, obj, word, when, facts, muted, btn, type CaseWork } from "./shared";

const PROGRESS_EVENT = "device-assurance-preserve-progress";

export function createFilePreservationStep(work: CaseWork) {
  const { ipc, frame, caseId, operator, needCase, reread } = work;

  let preserving = false;
  let estimateBytes: number | null = null;
  let stopProgress: (() => void) | null = null;

  const consent = h("input", { type: "checkbox", id: "da-consent" });
  const categories = selectList({ empty: "Discover the user folders to choose what to copy." });
  const fpNote = muted("");
  const fpEstimate = h("div", {});
  const fpProgress = h("div", { class: "da-progress", role: "status", "aria-live": "polite", hidden: true });
  const fpResult = h("div", {});
  const cancelCopy = btn("Cancel copy", () => void cancelPreservation(), "btn btn-danger");
  const copyButton = btn("Copy + verify…", () => void preserve(), "btn btn-primary");
  cancelCopy.hidden = true;
  const fileCard = card("File preservation",
    h("label", { class: "check", for: "da-consent" }, consent, "The owner consents to VELK reading and copying their user folders"),
    h("div", { class: "row" }, btn("Discover user folders", () => void discover())),
    categories.el, fpNote,
    h("div", { class: "row" }, btn("Estimate", () => void estimate()), copyButton, cancelCopy),
    fpEstimate, fpProgress, fpResult);

  function manifestView(m: Json): HTMLElement {
    const failures = texts(m.verifyFailures);
    return h("div", { class: "da-stack" },
      h("div", { class: "tiles" },
        tile("Result", word(m.status)),
        tile("Files verified", `${str(m.filesVerified) || "0"} of ${str(m.filesPlanned) || "0"}`),
        tile("Copied", formatBytes(Number(m.bytesCopied ?? 0)))),
      facts([["Copied into", str(m.destination)], ["Finished", when(m.finishedAt)]]),
      m.truncated === true ? muted("Some files were left out (a size, count or time cap) or checked by size only.") : null,
      failures.length > 0 ? h("ul", { class: "da-reasons small" }, ...failures.slice(0, 8).map((f) => h("li", {}, f))) : null);
  }

  function renderFilePreservation() {
    if (preserving) return;
    const m = obj(work.current?.filePreservation);
    replace(fpResult, m ? h("div", { class: "card inset" }, h("p", { class: "da-sub" }, "Last copy"), manifestView(m)) : null);
  }

  function consentGiven(): boolean {
    if (consent.checked) return true;
    frame.status.show("Tick consent before discovering user folders.", true);
    return false;
  }

  async function discover() {
    if (!needCase() || !consentGiven()) return;
    frame.busy(true, "Looking through the user folders…");
    try {
      const d = await ipc.deviceAssuranceFilePreserveDiscover({ caseId: caseId(), consent: true });
      const cats = d.categories;
      categories.set(cats.map((c) => ({
        key: c.id,
        name: c.label || c.id,
        sub: c.available === true ? `${plural(Number(c.fileCount ?? 0), "file")}${c.truncated === true ? " (count capped)" : ""} · ${c.path}` : `${str(c.skippedReason)} · ${c.path}`,
        bytes: c.available === true ? Number(c.bytes ?? 0) : undefined,
        locked: c.available === true ? undefined : "Not available",
      })), () => true);
      fpNote.textContent = d.honestyNote;
      replace(fpEstimate);
      estimateBytes = null;
      void logEntry({ module: MODULE, kind: "read", summary: `User folders discovered for ${caseId()}: ${cats.filter((c) => c.available === true).length} of ${cats.length} available`, command: "device_assurance_file_preserve_discover" });
    } catch (e) {
      frame.status.show(failureText(errorText(e)), true);
    } finally {
      frame.busy(false);
    }
  }

  function chosenCategories(): string[] | null {
    const ids = categories.selected().map((r) => r.key);
    if (ids.length > 0) return ids;
    frame.status.show("Select at least one available category.", true);
    return null;
  }

  async function estimate() {
    if (!needCase() || !consentGiven()) return;
    const categoryIds = chosenCategories();
    if (!categoryIds) return;
    frame.busy(true, "Estimating…");
    try {
      const e = await ipc.deviceAssuranceFilePreserveEstimate({ request: { caseId: caseId(), consent: true, categoryIds, customPaths: [] } });
      estimateBytes = Number(e.bytes ?? 0);
      replace(fpEstimate, h("div", { class: "card inset" },
        h("p", { class: "small" }, h("strong", {}, "Estimate: "), `${plural(Number(e.fileCount ?? 0), "file")} · ${formatBytes(estimateBytes)}${e.truncated === true ? " (capped)" : ""}`),
        muted(e.honestyNote)));
      frame.status.show("");
    } catch (err) {
      frame.status.show(failureText(errorText(err)), true);
    } finally {
      frame.busy(false);
    }
  }

  function showProgress(p: Json) {
    const current = Number(p.current ?? 0);
    const total = Number(p.total ?? 0);
    const phase = str(p.phase);
    const filesDone = phase === "copy" ? Math.max(0, current - 1) : current;
    const line = phase === "discover" ? "Walking the selected folders…"
      : phase === "manifest" ? `All ${plural(total, "file")} copied and checked — writing the manifest…`
        : `${filesDone} of ${plural(total, "file")} done · ${phase === "verify" ? "verifying" : "copying"} ${str(p.detail)}`;
    fpProgress.hidden = false;
    replace(fpProgress,
      h("div", { class: "progress" }, h("div", { class: "progress-fill", style: { width: `${total > 0 ? Math.round((filesDone / total) * 100) : 0}%` } })),
      h("p", { class: "small da-progress-line" }, line),
      estimateBytes !== null ? muted(`About ${formatBytes(estimateBytes)} selected in total.`) : null);
  }

  async function preserve() {
    if (!needCase() || !consentGiven() || preserving) return;
    const categoryIds = chosenCategories();
    if (!categoryIds) return;
    const destination = await chooseDestinationFolder("Choose where to copy the user folders");
    if (destination === null || work.disposed) return;
    const id = caseId();
    const confirmed = await confirmOnly({
      module: MODULE,
      title: "Copy and verify user folders",
      description: `Copies ${plural(categoryIds.length, "folder")} of the owner's user data into ${destination}, in a new folder for case ${id}, and checks every copy with SHA-256. Nothing on this computer is changed or removed.`,
      confirmLabel: "Copy + verify",
    });
    if (!confirmed || work.disposed) return;
    preserving = true;
    copyButton.disabled = true;
    cancelCopy.hidden = false;
    cancelCopy.disabled = false;
    replace(fpResult);
    showProgress({ phase: "discover", current: 0, total: 0 });
    stopProgress = onEvent<Json>(PROGRESS_EVENT, (p) => {
      if (!work.disposed && preserving) showProgress(p);
    });
    try {
      const c = await ipc.deviceAssuranceFilePreserveRun({ request: { caseId: id, consent: true, operator: operator(), destination, categoryIds, customPaths: [] } });
      const m = obj(c.filePreservation) ?? {};
      const summary = `File preservation for ${id}: ${word(m.status)} — ${str(m.filesVerified) || "0"} of ${plural(Number(m.filesPlanned ?? 0), "file")} verified`;
      void logEntry({ module: MODULE, kind: "action", summary, command: "device_assurance_file_preserve_run", result: `${str(m.destination)}\nPreservation status: ${word(obj(c.preservation)?.outcome)}` });
      stopListening();
      preserving = false;
      await reread();
      frame.status.show(summary, m.status === "failed");
    } catch (e) {
      stopListening();
      preserving = false;
      void logEntry({ module: MODULE, kind: "action", summary: `File preservation for ${id} failed`, command: "device_assurance_file_preserve_run", result: errorText(e) });
      frame.status.show(`The copy did not run: ${failureText(errorText(e))}`, true);
      await reread();
    } finally {
      fpProgress.hidden = true;
      cancelCopy.hidden = true;
      copyButton.disabled = false;
    }
  }

  function stopListening() {
    stopProgress?.();
    stopProgress = null;
  }

  async function cancelPreservation() {
    cancelCopy.disabled = true;
    try {
      await ipc.deviceAssuranceFilePreserveCancel();
      void logEntry({ module: MODULE, kind: "action", summary: `File preservation cancel requested for ${caseId()}`, command: "device_assurance_file_preserve_cancel" });
      replace(fpProgress, h("p", { class: "small" }, "Stopping after the current file…"));
    } catch (e) {
      cancelCopy.disabled = false;
      frame.status.show(failureText(errorText(e)), true);
    }
  }

  return { card: fileCard, render: renderFilePreservation, stop: stopListening };
}
