// The visit session: what this page life has learned and done, shared by the
// shell and every panel. A reload starts a new one.

import { logEntry } from "./sessionLog";
import type { SessionSeverity } from "./ipc";
import type { CaseReportRecord } from "./reportDocument";

export interface SessionFinding {
  id: string;
  at: string;
  module: string;
  severity: SessionSeverity;
  title: string;
  detail: string;
  action: string;
}

export interface SecurityFinding {
  id: string;
  [key: string]: unknown;
}

export interface Posture {
  score: number;
  verdict: string;
  checks?: unknown[];
  [key: string]: unknown;
}

export interface DeltaCategory {
  id: string;
  label: string;
  bytes: number;
  itemCount: number;
}

export interface OptimizationDelta {
  bytesReclaimed: number;
  categories: DeltaCategory[];
  quarantineBatchIds: string[];
  startupDisabled: string[];
  maintenanceRun: string[];
  privacyActions: string[];
  note: string;
}

export interface RemediationReport {
  findings?: Array<Record<string, unknown>>;
  [key: string]: unknown;
}

export interface ParityReport {
  [key: string]: unknown;
}

export interface VisitSession {
  engineer: string;
  clientName: string;
  siteRef: string;
  clientContact: string;
  visitNotes: string;
  warrantyNotes: string;
  machine: Record<string, unknown> | null;
  postureBefore: Posture | null;
  postureAfter: Posture | null;
  findings: SessionFinding[];
  securityFindings: SecurityFinding[];
  vantrelRemediationReports: RemediationReport[];
  vantrelPlatformParityReports: ParityReport[];
  consentGiven: boolean;
  pendingFieldCareRun: boolean;
  fieldCareReport: unknown;
  scoredCorrelationReport: unknown;
  visitRemediations: unknown[];
  optimizationDelta: OptimizationDelta | null;
}

export interface SessionDeps {
  persistSecurityFinding: (finding: SecurityFinding) => Promise<unknown>;
  uuid: () => string;
  now: () => Date;
}

type Listener = () => void;

function randomUuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function emptyDelta(): OptimizationDelta {
  return { bytesReclaimed: 0, categories: [], quarantineBatchIds: [], startupDisabled: [], maintenanceRun: [], privacyActions: [], note: "" };
}

export function createVisitSession(deps: Partial<SessionDeps> = {}) {
  const d: SessionDeps = {
    persistSecurityFinding: deps.persistSecurityFinding ?? (async () => undefined),
    uuid: deps.uuid ?? randomUuid,
    now: deps.now ?? (() => new Date()),
  };
  const state: VisitSession = {
    engineer: "",
    clientName: "",
    siteRef: "",
    clientContact: "",
    visitNotes: "",
    warrantyNotes: "",
    machine: null,
    postureBefore: null,
    postureAfter: null,
    findings: [],
    securityFindings: [],
    vantrelRemediationReports: [],
    vantrelPlatformParityReports: [],
    consentGiven: false,
    pendingFieldCareRun: false,
    fieldCareReport: null,
    scoredCorrelationReport: null,
    visitRemediations: [],
    optimizationDelta: null,
  };
  const listeners = new Set<Listener>();
  const changed = () => listeners.forEach((l) => l());

  const delta = (): OptimizationDelta => (state.optimizationDelta ??= emptyDelta());

  const api = {
    state,
    subscribe(listener: Listener): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    update(patch: Partial<VisitSession>): void {
      Object.assign(state, patch);
      changed();
    },
    /** A posture read: the first of the visit is the "before", every later one the "after". */
    recordPosture(posture: Posture): void {
      if (state.postureBefore === null) state.postureBefore = posture;
      else state.postureAfter = posture;
      changed();
    },
    /** The Full System Scan's reading: the first becomes "before", every one becomes "after". */
    recordScanPosture(posture: Posture): void {
      if (state.postureBefore === null) state.postureBefore = posture;
      state.postureAfter = posture;
      changed();
    },
    currentPosture(): Posture | null {
      return state.postureAfter ?? state.postureBefore;
    },
    addFinding(f: Omit<SessionFinding, "id" | "at">): SessionFinding {
      const finding: SessionFinding = { ...f, id: d.uuid(), at: d.now().toISOString() };
      state.findings.push(finding);
      void logEntry({ module: f.module, kind: "finding", summary: f.title, result: f.detail });
      changed();
      return finding;
    },
    addSecurityFinding(f: SecurityFinding): boolean {
      if (state.securityFindings.some((known) => known.id === f.id)) return false;
      state.securityFindings.push(f);
      changed();
      void Promise.resolve()
        .then(() => d.persistSecurityFinding(f))
        .catch(() => undefined);
      return true;
    },
    /** Stored findings join by id; records already present are kept as they are. */
    loadSecurityFindings(findings: SecurityFinding[]): void {
      const known = new Set(state.securityFindings.map((f) => f.id));
      for (const f of findings) {
        if (known.has(f.id)) continue;
        known.add(f.id);
        state.securityFindings.push(f);
      }
      changed();
    },
    addRemediationReport(report: RemediationReport): void {
      state.vantrelRemediationReports.push(report);
      for (const f of report.findings ?? []) {
        const provenance = f.provenance as { engine?: unknown } | undefined;
        if (provenance?.engine === "vantrel" && typeof f.id === "string") api.addSecurityFinding(f as SecurityFinding);
      }
      changed();
    },
    /** Keeps a parity report only when it makes no claim beyond what was checked. */
    addParityReport(report: ParityReport): boolean {
      const r = report as Record<string, unknown>;
      const acceptable =
        r.falseParityClaimed !== true &&
        r.destroyEnabled !== true &&
        r.stopPidEnabled !== true &&
        r.autonomousRemediation !== true &&
        !(r.macosCorePathProven === true && r.windowsCorePathProven === true);
      if (acceptable) {
        state.vantrelPlatformParityReports.push(report);
        changed();
      }
      return acceptable;
    },
    recordQuarantineResult(categoryId: string, label: string, result: { ok?: unknown; bytesMoved?: unknown; batchId?: unknown }): void {
      const bytes = typeof result.bytesMoved === "number" ? result.bytesMoved : 0;
      if (result.ok !== true || !(bytes > 0)) return;
      const dl = delta();
      dl.bytesReclaimed += bytes;
      let category = dl.categories.find((c) => c.id === categoryId);
      if (!category) {
        category = { id: categoryId, label, bytes: 0, itemCount: 0 };
        dl.categories.push(category);
      }
      category.bytes += bytes;
      category.itemCount += 1;
      if (typeof result.batchId === "string" && result.batchId !== "" && !dl.quarantineBatchIds.includes(result.batchId)) {
        dl.quarantineBatchIds.push(result.batchId);
      }
      changed();
    },
    recordMaintenanceAction(id: string): void {
      const dl = delta();
      if (!dl.maintenanceRun.includes(id)) dl.maintenanceRun.push(id);
      changed();
    },
    recordPrivacyAction(text: string): void {
      delta().privacyActions.push(text);
      changed();
    },
  };
  return api;
}

export type VisitSessionStore = ReturnType<typeof createVisitSession>;

/** Pending navigation between panels and the shell; `reportRecord` is the device case a report is about. */
export const pendingNav: {
  pendingModuleNav: string | null;
  reportKind: string | null;
  section: string | null;
  reportRecord: CaseReportRecord | null;
} = {
  pendingModuleNav: null,
  reportKind: null,
  section: null,
  reportRecord: null,
};

let navListener: (() => void) | null = null;

export function onPendingNav(listener: (() => void) | null): void {
  navListener = listener;
}

export function openReporterWithDa(reportKind: string, section: string, record?: CaseReportRecord | null): void {
  pendingNav.pendingModuleNav = "reporter";
  pendingNav.reportKind = reportKind;
  pendingNav.section = section;
  pendingNav.reportRecord = record ?? null;
  navListener?.();
}

/** The reporter takes what another panel left for it, once. */
export function takeReportRequest(): { reportKind: string | null; section: string | null; reportRecord: CaseReportRecord | null } {
  const taken = { reportKind: pendingNav.reportKind, section: pendingNav.section, reportRecord: pendingNav.reportRecord };
  pendingNav.reportKind = null;
  pendingNav.section = null;
  pendingNav.reportRecord = null;
  return taken;
}
