// Cloud Storage: what the sync clients leave behind. Orphan caches, conflict
// copies and files that could be made online-only, each acted on one path
// at a time. Only a conflict copy's move is acknowledged to reach the cloud.

import { baseName, card, panelFrame, refusedList, replace, scanner, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, formatBytes, toActionResult } from "../lib/panelKit";
import type { Panel, PanelContext } from "./types";

const MODULE = "Cloud Storage";

export type CloudAction = "orphanCache" | "conflictQuarantine" | "iCloudEvict";

/** The request of one action on one path. */
export function cloudRequest(action: CloudAction, path: string) {
  return { request: { action, paths: [path], confirmed: true, cloudPropagationAcknowledged: action === "conflictQuarantine" } };
}

const WORDS: Record<CloudAction, { button: string; title: string; text: string }> = {
  orphanCache: { button: "Set aside", title: "Set aside the leftover cache", text: "The cache of a sync client that is no longer set up moves into secure quarantine." },
  conflictQuarantine: { button: "Set aside", title: "Set aside the conflict copy", text: "The conflict copy leaves the synced folder; the sync client removes it from the cloud and your other devices too." },
  iCloudEvict: { button: "Make online-only", title: "Keep this file online only", text: "The local copy is removed; the file stays in the cloud and downloads again when opened." },
};

export default function createCloudStorage(ctx: PanelContext): Panel {
  const { ipc } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  const frame = panelFrame({
    className: "cloud-storage",
    intro: byLevel(ctx.level, "Space the cloud sync apps leave behind.", "Sync-client analysis: orphan caches, conflict copies and online-only eviction."),
    onRefresh: () => void read(),
  });
  const box = h("div", { class: "care-stack" });
  const refused = h("div", {});
  replace(frame.body, refused, box);

  const scan = scanner(frame, { module: MODULE, command: "cloud_storage_scan", read: () => ipc.cloudStorageScan() });

  const row = (name: string, sub: string, bytes: number, action: CloudAction, path: string) => h("li", { class: "care-row" },
    h("div", { class: "care-row-main" }, h("span", { class: "care-name" }, name), h("span", { class: "muted small care-sub" }, sub)),
    h("div", { class: "care-row-end" }, h("span", { class: "care-size" }, formatBytes(bytes)),
      h("button", { class: `btn btn-sm ${action === "conflictQuarantine" ? "btn-danger" : "btn-ghost"}`, type: "button", "aria-label": `${WORDS[action].button}: ${name}`, onclick: () => void act(action, path, name) }, WORDS[action].button)));

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    frame.status.show(r.summary);
    replace(box, ...r.providers.map((p) => card(p.displayName,
      h("p", { class: "muted small" }, [p.remnantOnly ? "Not set up any more" : p.processRunning ? "Running" : "Not running", easy ? "" : p.syncRoot, formatBytes(p.syncRootBytes)].filter(Boolean).join(" · ")),
      h("ul", { class: "care-rows" },
        p.orphanCachePath ? row("Leftover cache", p.orphanCachePath, p.orphanCacheBytes, "orphanCache", p.orphanCachePath) : null,
        ...p.conflicts.map((c) => row(baseName(c.path), `Conflict copy · ${c.path}`, c.sizeBytes, "conflictQuarantine", c.path)),
        ...(p.onlineOnlySupported ? p.onlineOnlyCandidates.map((c) => row(c.name, c.path, c.sizeBytes, "iCloudEvict", c.path)) : [])),
      !p.onlineOnlySupported && p.onlineOnlyNote && !easy ? h("p", { class: "muted small" }, p.onlineOnlyNote) : null)));
    if (r.providers.length === 0) box.append(h("p", { class: "muted" }, "No cloud sync apps were found."));
  }

  async function act(action: CloudAction, path: string, name: string) {
    const words = WORDS[action];
    let raw: unknown = null;
    const result = await guard({
      module: MODULE,
      title: words.title,
      description: `${name}: ${words.text}`,
      irreversible: action === "conflictQuarantine",
      destructive: true,
      undoHint: action === "iCloudEvict" ? undefined : "Live Monitor → quarantine sets → Put back.",
      hideSessionLogHint: easy,
      confirmLabel: words.button,
      run: async () => {
        raw = await ipc.cloudStorageAction(cloudRequest(action, path));
        return toActionResult(raw);
      },
    });
    if (!result) return;
    showResult(frame, result);
    replace(refused, refusedList(raw, "Refused:"));
    await read();
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
