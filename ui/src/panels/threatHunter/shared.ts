// What the sections of the harmful software panel share: its words, its state,
// and the hunt every section works with.

import type { useGuardedAction } from "../../lib/guarded";
import type { Hit } from "../../lib/threatHunter";
import type { PanelContext } from "../types";

export const MODULE = "Harmful software scan";
export const SETTINGS_MODULE = "Harmful software";

import type {
  CapabilityChecklist, IdleSampleView, MacosEsExtensionStatus, PersistenceRemoval, RealtimeStatus, ResidentPrefs, RulesStatus,
  ScanExtSettings, ScanJobStatus, ScanScheduleView, ServiceWatchStatus, ThreatQuarantineRow,
} from "../../lib/records";

export type Tab = "scan" | "xprotect" | "quarantine" | "evidence";

export type QuarantineRow = ThreatQuarantineRow;

export type Json = Record<string, unknown>;

export const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface HuntState {
  tab: Tab;
  engine: RulesStatus | null;
  watch: ServiceWatchStatus | null;
  esExtension: MacosEsExtensionStatus | null;
  quarantine: QuarantineRow[];
  criteria: CapabilityChecklist | null;
  pending: Hit[];
  realtime: RealtimeStatus | null;
  realtimeFindings: Hit[];
  prefs: ResidentPrefs | null;
  scanSettings: ScanExtSettings | null;
  schedule: ScanScheduleView | null;
  idle: IdleSampleView | null;
  job: ScanJobStatus | null;
  undoList: PersistenceRemoval[];
  undoNotice: string | null;
  realtimeTimer: ReturnType<typeof setInterval> | null;
  jobTimer: ReturnType<typeof setInterval> | null;
  findingsViewport: HTMLElement | null;
  findingsScrollTop: number;
  disposed: boolean;
}

/** The panel's state as it starts. */
export function createHuntState(): HuntState {
  return {
    tab: "scan",
    engine: null,
    watch: null,
    esExtension: null,
    quarantine: [],
    criteria: null,
    pending: [],
    realtime: null,
    realtimeFindings: [],
    prefs: null,
    scanSettings: null,
    schedule: null,
    idle: null,
    job: null,
    undoList: [],
    undoNotice: null,
    realtimeTimer: null,
    jobTimer: null,
    findingsViewport: null,
    findingsScrollTop: 0,
    disposed: false,
  };
}

/**
 * What every section of the panel works with: the context, the shared state,
 * the check tab's boxes and timers, and the other sections' reads and renders.
 */
export interface HuntBase {
  ctx: PanelContext;
  ipc: PanelContext["ipc"];
  visit: PanelContext["visit"];
  easy: boolean;
  windows: boolean;
  guard: ReturnType<typeof useGuardedAction>;
  show: (message: string, error?: boolean) => void;
  body: HTMLElement;
  every: (ms: number, tick: () => Promise<void>) => ReturnType<typeof setInterval>;
  stopTimer: (id: ReturnType<typeof setInterval> | null) => null;
  timers: Set<ReturnType<typeof setInterval>>;
  engineBox: HTMLElement;
  scanBox: HTMLElement;
  findingsBox: HTMLElement;
  protectionBox: HTMLElement;
  modesBox: HTMLElement;
  scheduleBox: HTMLElement;
  settingsBox: HTMLElement;
  watchBox: HTMLElement;
  state: HuntState;
}

export interface Hunt extends HuntBase {
  renderEngine(): void;
  renderScans(): void;
  renderFindings(): void;
  syncRealtimeTimer(): void;
  renderProtection(): void;
  renderWatch(): void;
  syncJobTimer(): void;
  renderModes(): void;
  renderSchedule(): void;
  renderSettings(): void;
  renderHistoryTab(): void;
  renderQuarantineTab(): void;
  renderEvidenceTab(): void;
  readQuarantine(): Promise<void>;
  readRealtimeStatus(): Promise<void>;
  readRealtimeFindings(): Promise<void>;
  readUndo(): Promise<void>;
  renderTab(): void;
  render(): void;
  selectTab(t: Tab): void;
}
