// Security Centre: the host protection score with its checks, the startup
// applications (easy) or the persistence audit, and device management, read
// together, each with its own time limit; the visit's posture; and "Harden"
// through the guarded action with a snapshot offered first.

import { postureRing } from "../lib/ring";
import { panelFrame, replace, showResult } from "../lib/careKit";
import { failureText, plainDetail } from "../lib/customerFacing";
import { h } from "../lib/dom";
import { useGuardedAction } from "../lib/guarded";
import { byLevel, byPlatform, errorText, moreDetail, plural, readOrNull, toActionResult } from "../lib/panelKit";
import { NOT_MEASURED_ENTRY, postureEntry, postureMeasured } from "../lib/posture";
import type { Posture } from "../lib/session";
import { logEntry } from "../lib/sessionLog";
import { singleFlight, withinLimit, type Timed } from "../lib/timeLimit";
import { checkStatus, statusTag } from "../lib/status";
import { technicalNote } from "../lib/technicalNote";
import { shownTime } from "../lib/format";
import type { ConfigProfile, PersistenceItem, PostureReport } from "../lib/records";
import type { Panel, PanelContext } from "./types";

const MODULE = "Security Centre";
export const POSTURE_LIMIT_MS = 120_000;
export const STARTUP_LIMIT_MS = 120_000;
export const PROFILES_LIMIT_MS = 90_000;

interface Check {
  id: string;
  label: string;
  state: string;
  detail: string;
  remediation: string | null;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

const checkDetail = plainDetail;

export default function createSecurityCenter(ctx: PanelContext): Panel {
  const { ipc, visit } = ctx;
  const easy = ctx.level === "easy";
  const guard = useGuardedAction();
  const flights = singleFlight();
  let disposed = false;
  let reading = false;
  const startupLabel = easy ? "Startup applications" : "Persistence audit";
  const startupCommand = easy ? "security_startup_applications" : "security_persistence_audit";

  const harden = h("button", { class: "btn btn-primary", type: "button", onclick: () => void runHarden() }, "Harden");
  const frame = panelFrame({
    className: "security-centre",
    intro: byLevel(ctx.level,
      "How well this computer is protected, and what starts with it.",
      "Host protection score, persistence and device management, with a one-step hardening."),
    onRefresh: () => void read(),
    extra: [harden],
  });
  const postureBox = h("div", { class: "sc-posture" });
  const startupBox = h("div", {});
  const profilesBox = h("div", {});
  const notes = h("ul", { class: "sc-notes small", hidden: true });
  replace(frame.body,
    h("div", { class: "card sc-posture-card" }, h("p", { class: "card-title" }, "Host protection"), postureBox),
    notes,
    h("div", { class: "card" }, h("p", { class: "card-title" }, byLevel(ctx.level, "Starts with this computer", startupLabel)), startupBox),
    h("div", { class: "card" }, h("p", { class: "card-title" }, "Device management"), profilesBox));

  const timed = <T>(kind: string, start: () => Promise<T>, ms: number, label: string): Promise<Timed<T>> =>
    withinLimit(flights.run(kind, start), ms, label);

  /** `keepStatus`: a re-read after an action leaves the action's result in view. */
  async function read(keepStatus = false) {
    if (reading) return;
    reading = true;
    frame.busy(true, byLevel(ctx.level, "Checking this computer…", "Reading posture, persistence and profiles…"));
    if (!keepStatus) frame.status.show("");
    replace(notes);
    notes.hidden = true;
    void loadStoredFindings();
    const [posture, startup, profiles] = await Promise.all([
      timed("posture", () => ipc.posture(), POSTURE_LIMIT_MS, "Security posture"),
      timed(startupCommand, () => (easy ? ipc.startupApplications() : ipc.persistence()), STARTUP_LIMIT_MS, startupLabel),
      timed("profiles", () => ipc.profiles(), PROFILES_LIMIT_MS, "Device management profiles"),
    ]);
    reading = false;
    frame.busy(false);
    if (disposed) return;
    showPosture(posture);
    showStartup(startup);
    showProfiles(profiles);
  }

  function note(message: string) {
    notes.hidden = false;
    notes.append(h("li", { class: "status-error" }, message));
  }

  /** The problem of a read that gave no answer; an abandoned read is logged with its message. */
  function failed(t: Timed<unknown>, command: string): string | null {
    if (t.state === "timedOut") {
      void logEntry({ module: MODULE, kind: "read", summary: t.message, command });
      return t.message;
    }
    if (t.state === "failed") return failureText(errorText(t.error));
    return null;
  }

  function showPosture(t: Timed<PostureReport>) {
    const problem = failed(t, "security_posture");
    if (t.state === "timedOut") {
      // Shown as not measured; never recorded as the visit's posture.
      note(t.message);
      renderPosture({ score: 0, verdict: "unknown", checks: [] }, false);
      return;
    }
    if (problem !== null || t.state !== "done") {
      note(problem ?? "");
      replace(postureBox, h("p", { class: "muted small" }, "The protection score could not be read. Use Refresh to try again."));
      return;
    }
    const { score, verdict } = t.value;
    const posture: Posture = { ...t.value };
    if (!postureMeasured(posture)) {
      // No check could run: the score of 0 says nothing about this computer,
      // so it is shown as not measured and never becomes the visit's posture.
      void logEntry({ module: MODULE, kind: "read", summary: NOT_MEASURED_ENTRY, command: "security_posture" });
      renderPosture({ ...posture, score: 0, verdict: "unknown" }, false);
      return;
    }
    visit.recordPosture(posture);
    void logEntry({ module: MODULE, kind: "read", summary: postureEntry(score, verdict), command: "security_posture" });
    renderPosture(posture, true);
  }

  function renderPosture(p: Posture, measured: boolean) {
    const checks = list(p.checks) as Check[];
    const before = visit.state.postureBefore;
    const after = visit.state.postureAfter;
    const visitLine = before === null ? null
      : after === null ? `This visit: ${before.score}/100 at the first check.`
      : `This visit: ${before.score}/100 before, ${after.score}/100 now.`;
    replace(postureBox,
      h("div", { class: "sc-ring-row" },
        postureRing(p.score, p.verdict, byPlatform("This PC", "This computer", undefined), 112),
        h("div", { class: "sc-ring-text" },
          h("p", { class: "muted small" }, measured
            ? byLevel(ctx.level, "The score is a mix: one urgent item can still need action.", `${plural(checks.length, "check")} · scanned ${str(p.scannedAt) ? shownTime(str(p.scannedAt)) : "just now"}`)
            : "The score was not measured this time."),
          visitLine ? h("p", { class: "small sc-visit" }, visitLine) : null)),
      checks.length === 0 ? null : h("ul", { class: "care-rows sc-checks" }, ...checks.map((c) => {
        const detail = checkDetail(c.detail);
        const fix = str(c.remediation);
        return h("li", { class: `care-row sc-check sc-${c.state || "unknown"}` },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name" }, c.label || c.id),
            detail === "" ? null : easy ? moreDetail(ctx.level, h("span", { class: "muted small care-wrap" }, detail)) : h("span", { class: "muted small care-wrap" }, detail),
            fix && !easy ? h("span", { class: "small care-wrap" }, `Fix: ${checkDetail(fix)}`) : null),
          h("div", { class: "care-row-end" }, statusTag(checkStatus(c.state))));
      })));
  }

  function showStartup(t: Timed<PersistenceItem[]>) {
    const problem = failed(t, startupCommand);
    if (problem !== null || t.state !== "done") {
      note(problem ?? "");
      replace(startupBox, h("p", { class: "muted small" }, `${startupLabel} could not be read. Use Refresh to try again.`));
      return;
    }
    const all = t.value;
    // The rows that stand in for a list that could not be read (or was cut) are no entries.
    const stand = all.filter((r) => r.sourceKind === "sentinel");
    const rows = all.filter((r) => r.sourceKind !== "sentinel");
    void logEntry({ module: MODULE, kind: "read", summary: `${startupLabel} — ${plural(rows.length, "item")}`, command: startupCommand });
    if (rows.length === 0) {
      const raw = stand.flatMap((r) => r.reasons).filter(Boolean);
      replace(startupBox, raw.length === 0
        ? h("p", { class: "muted small" }, "Nothing starts on its own.")
        : h("div", { class: "care-row" },
            h("div", { class: "care-row-main" },
              h("span", { class: "small" }, `${startupLabel} could not be read on this computer. ${plainDetail(raw[0])}`),
              ctx.level === "expert" ? technicalNote(ctx.level, ...raw) : null),
            h("div", { class: "care-row-end" }, statusTag("not-checked"))));
      return;
    }
    replace(startupBox, h("ul", { class: "care-rows" }, ...rows.map((r) => {
      const reasons = r.reasons.map((x) => checkDetail(x)).filter(Boolean);
      const where = r.program || r.path;
      return h("li", { class: "care-row" },
        h("div", { class: "care-row-main" },
          h("span", { class: "care-name", title: where }, r.name || r.label),
          easy ? null : h("span", { class: "muted small care-sub mono", title: where }, where),
          reasons.length > 0 && !easy ? h("span", { class: "small care-wrap" }, reasons.join(" · ")) : null),
        h("div", { class: "care-row-end" },
          r.enabled === false ? h("span", { class: "sev-tag" }, "Turned off") : null,
          h("span", { class: `sev-tag sev-${r.risk}` }, riskWord(r.risk))));
    })));
  }

  function showProfiles(t: Timed<ConfigProfile[]>) {
    const problem = failed(t, "security_config_profiles");
    if (problem !== null || t.state !== "done") {
      note(problem ?? "");
      replace(profilesBox, h("p", { class: "muted small" }, "Device management could not be read. Use Refresh to try again."));
      return;
    }
    const rows = t.value;
    void logEntry({ module: MODULE, kind: "read", summary: `Device management — ${plural(rows.length, "profile")}`, command: "security_config_profiles" });
    replace(profilesBox,
      rows.length === 0
        ? h("p", { class: "muted small" }, byPlatform("This PC is not managed by an organisation.", "No management profiles are installed."))
        : h("ul", { class: "care-rows" }, ...rows.map((p) => h("li", { class: "care-row" },
          h("div", { class: "care-row-main" },
            h("span", { class: "care-name" }, p.displayName || p.identifier),
            h("span", { class: "muted small care-sub" }, [p.organization, easy ? "" : p.identifier].filter(Boolean).join(" · ")),
            !easy && p.reasons.length > 0 ? h("span", { class: "small care-wrap" }, p.reasons.map((x) => checkDetail(x)).join(" · ")) : null),
          h("div", { class: "care-row-end" }, h("span", { class: `sev-tag sev-${p.risk}` }, riskWord(p.risk)))))));
  }

  async function loadStoredFindings() {
    const stored = await readOrNull(() => ipc.securityFindingStoreLoad());
    visit.loadSecurityFindings(stored?.findings ?? []);
  }

  async function runHarden() {
    const result = await guard({
      module: MODULE,
      title: byLevel(ctx.level, "Make this computer safer", "Harden this host"),
      description: byPlatform(
        "Turns on the recommended Windows protection settings that are off.",
        "Turns on the recommended protection settings of this system that are off."),
      undoHint: byLevel(ctx.level, "A restore point is made first, so this can be rolled back.", "Roll back with the snapshot made before the change."),
      offerSnapshot: true,
      hideSnapshotToggle: easy,
      hideSessionLogHint: easy,
      confirmLabel: "Harden",
      run: async () => toActionResult(await ipc.helperRun({ actionId: "harden" })),
    });
    if (!result || disposed) return;
    showResult(frame, { ...result, summary: result.summary ? checkDetail(result.summary) : result.summary });
    await read(true);
  }

  void read();
  return { el: frame.el, dispose: () => void (disposed = true) };
}

function riskWord(risk: string): string {
  switch (risk) {
    case "high": return "High risk";
    case "medium": return "Review";
    case "low": return "Low risk";
    default: return risk === "" ? "—" : risk;
  }
}
