// Privacy Auditor: the privacy signals of this computer, its diagnostic-data
// level, the system's privacy settings, and browser footprints set aside into
// secure quarantine (only paths the last scan listed and the user chose).

import { baseName, panelFrame, reclaimIntoQuarantine, replace, scanner, selectList, showResult } from "../lib/careKit";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, byPlatform, formatBytes, moreDetail, toActionResult } from "../lib/panelKit";
import { detailAndNote, plainDetail as checkDetail } from "../lib/customerFacing";
import type { PrivacyScanResult } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Privacy Auditor";
const CATEGORY = { id: "privacy", label: "Privacy Auditor" };
export const TELEMETRY_LEVELS = [
  { level: 0, name: "Security", text: "Off (security data only)" },
  { level: 1, name: "Required", text: "Required diagnostic data" },
  { level: 2, name: "Enhanced", text: "Enhanced diagnostic data" },
  { level: 3, name: "Optional", text: "Full (optional) diagnostic data" },
];

interface Footprint { id: string; browser: string; kind: string; path: string; sizeBytes: number; riskNote: string }
type Review = PrivacyScanResult;

/** Only paths that the last scan listed: anything else is dropped before the call. */
export function reclaimablePaths(chosen: string[], listed: Footprint[]): string[] {
  const known = new Set(listed.map((f) => f.path));
  return [...new Set(chosen)].filter((p) => known.has(p));
}

export default function createPrivacyAuditor(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  let disposed = false;
  let last: Review | null = null;
  const openSettings = h("button", { class: "btn btn-ghost", type: "button", onclick: () => void runOpenSettings() }, "Open privacy settings");
  const frame = panelFrame({
    className: "privacy-auditor",
    intro: byLevel(ctx.level, "What this computer shares, and the browser traces it keeps.", "Privacy signals, the diagnostic-data level and browser footprints."),
    onRefresh: () => void read(),
    extra: [openSettings],
  });
  const signals = h("ul", { class: "care-rows" });
  const telemetry = h("div", {});
  const rows = selectList({ empty: "No browser footprints were found.", onChange: () => (reclaim.disabled = rows.selected().length === 0) });
  const reclaim = h("button", { class: "btn btn-primary", type: "button", disabled: true, onclick: () => void runReclaim() }, "Set selected aside");
  replace(frame.body,
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Privacy signals"), signals),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Diagnostic data"), telemetry),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Browser footprints"), rows.el, h("div", { class: "row" }, reclaim)));

  const scan = scanner(frame, {
    module: MODULE,
    command: "privacy_scan",
    read: () => ipc.privacyScan(),
    summary: (r) => `Privacy review — ${r.tcc?.length ?? 0} signals, ${r.footprints?.length ?? 0} footprints (${formatBytes(r.totalFootprintBytes)})`,
    busyLabel: "Reviewing privacy…",
  });

  async function read() {
    const r = await scan.run();
    if (disposed || !r) return;
    last = { ...r, tcc: r.tcc, footprints: r.footprints };
    replace(signals, ...last.tcc.map((s) => {
      const [line, note] = detailAndNote(s.detail, s.note ?? "");
      return h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name" }, s.service),
          h("span", { class: "muted small care-wrap" }, line),
          note ? moreDetail(ctx.level, h("span", { class: "muted small care-wrap" }, note)) : null));
    }));
    if (last.tcc.length === 0) signals.append(h("li", { class: "muted small" }, "No privacy signals were read."));
    renderTelemetry(last);
    rows.set(last.footprints.map((f) => ({ key: f.path, name: `${f.browser} · ${f.kind}`, sub: easy ? f.riskNote : `${f.path}${f.riskNote ? ` · ${f.riskNote}` : ""}`, bytes: f.sizeBytes })));
  }

  function renderTelemetry(r: Review) {
    const current = typeof r.telemetryLevel === "number" ? r.telemetryLevel : null;
    const select = h("select", { id: "privacy-telemetry-level" },
      ...TELEMETRY_LEVELS.map((l) => h("option", { value: String(l.level), selected: l.level === current }, `${l.level} · ${l.text}`)));
    replace(telemetry,
      h("p", { class: "small" }, current === null ? "The current level could not be read." : `Current level: ${current} · ${TELEMETRY_LEVELS.find((l) => l.level === current)?.text ?? ""}`),
      r.telemetryDetail ? moreDetail(ctx.level, h("p", { class: "muted small care-wrap" }, checkDetail(r.telemetryDetail))) : null,
      h("div", { class: "row" },
        h("label", { class: "field", for: "privacy-telemetry-level" }, "Diagnostic-data level"), select,
        h("button", { class: "btn btn-ghost", type: "button", onclick: () => void setLevel(Number(select.value)) }, "Apply level")));
  }

  async function setLevel(level: number) {
    const result = await guard({
      module: MODULE,
      title: `Set diagnostic data to level ${level}`,
      description: byPlatform("Changes how much diagnostic data Windows sends to Microsoft.", "Changes how much diagnostic data this system sends."),
      hideSessionLogHint: easy,
      confirmLabel: "Apply level",
      run: async () => toActionResult(await ipc.privacySetTelemetry({ level })),
    });
    if (!result) return;
    if (result.ok) visit.recordPrivacyAction(`Diagnostic data set to level ${level}`);
    showResult(frame, result);
    await read();
  }

  async function runOpenSettings() {
    const result = await guard({
      module: MODULE,
      title: "Open privacy settings",
      description: byPlatform("Opens the Windows privacy settings.", "Opens this system's privacy settings."),
      hideSessionLogHint: easy,
      confirmLabel: "Open settings",
      run: async () => toActionResult(await ipc.privacyOpenSettings()),
    });
    showResult(frame, result);
  }

  async function runReclaim() {
    const chosen = rows.selected();
    const paths = reclaimablePaths(chosen.map((r) => r.key), last?.footprints ?? []);
    const bytes = chosen.filter((r) => paths.includes(r.key)).reduce((n, r) => n + (r.bytes ?? 0), 0);
    const result = await reclaimIntoQuarantine({
      ctx, module: MODULE, category: CATEGORY, paths, bytes, offerSnapshot: false, frame,
      reclaim: (p) => ipc.privacyReclaim({ paths: p }),
      reread: read,
    });
    if (result?.ok) visit.recordPrivacyAction(`Browser footprints set aside: ${paths.map(baseName).join(", ")}`);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}
