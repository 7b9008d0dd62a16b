// The device intake the Device Assurance panel runs itself: the diagnostic
// reads of this machine one after another, each step pending, running, then
// ok or fail with a one-line summary (a failing step never stops the others),
// and the snapshot and identity handed to the case store afterwards. Also the
// small rules of the case workflow that are worth testing on their own: who
// the operator is, which report a case may give, and a case's report record.

import { errorText } from "./format";
import { NOT_MEASURED_ENTRY, postureMeasured } from "./posture";

export type IntakeMode = "quick" | "deep";
export type StepStatus = "pending" | "running" | "ok" | "fail";

export interface IntakeStep {
  id: string;
  label: string;
  status: StepStatus;
  summary: string;
}

export interface DeviceIdentity {
  manufacturer: string;
  model: string;
  serialPublic: string;
  hostname: string;
  osName: string;
  cpu: string;
  ramSummary: string;
  storageSummary: string;
  internalKey: string;
  hardwareUuidInternal: string;
}

export function emptyIdentity(): DeviceIdentity {
  return { manufacturer: "", model: "", serialPublic: "", hostname: "", osName: "", cpu: "", ramSummary: "", storageSummary: "", internalKey: "", hardwareUuidInternal: "" };
}

/** A case's identity as the store holds it, every key text. */
export function identityOf(value: unknown): DeviceIdentity {
  const v = (value ?? {}) as Record<string, unknown>;
  const out = emptyIdentity();
  for (const key of Object.keys(out) as Array<keyof DeviceIdentity>) out[key] = typeof v[key] === "string" ? (v[key] as string) : "";
  return out;
}

export interface IntakeSnapshot {
  schemaVersion: 1;
  caseId: string;
  mode: IntakeMode;
  startedAt: string;
  finishedAt: string;
  steps: Array<{ id: string; label: string; status: string; summary: string }>;
  postureScore: number | null;
  postureVerdict: string | null;
  batterySummary: string | null;
  threatSummary: string | null;
  vitalsSummary: string | null;
  diskSummary: string | null;
  identitySummary: string | null;
  batteryPresent: boolean | null;
  batteryPercent: number | null;
  batteryMaxCapacityPct: number | null;
  diskSmartStatuses: string[];
  threatHitCount: number | null;
  persistenceElevatedCount: number | null;
  vitalsMemUsedPct: number | null;
  peripheralSummary: string | null;
}

/** The reads of the intake, one per step (the panel passes the command client's wrappers). */
export interface IntakeReads {
  machineIdentity: () => Promise<unknown>;
  vitals: () => Promise<unknown>;
  battery: () => Promise<unknown>;
  diskOverview: () => Promise<unknown>;
  posture: () => Promise<unknown>;
  diagnosticsInventory: () => Promise<unknown>;
  peripheralOverview: () => Promise<unknown>;
  threatQuickScan: () => Promise<unknown>;
  persistence: () => Promise<unknown>;
}

type Json = Record<string, unknown>;

interface Fill {
  snapshot: IntakeSnapshot;
  identity: DeviceIdentity;
}

interface StepDef {
  id: string;
  label: string;
  command: string;
  read: (r: IntakeReads) => Promise<unknown>;
  /** Records what the answer holds and gives the step's summary; throws on an answer it cannot use. */
  record: (answer: unknown, into: Fill) => string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");
/** A reading that says nothing: empty or a dash. */
const known = (v: unknown): string => {
  const s = str(v).trim();
  return s === "\u2014" || s === "-" ? "" : s;
};

function object(answer: unknown, what: string): Json {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) throw new Error(`${what} gave no readable answer.`);
  return answer as Json;
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** A percentage as a number from 0 to 100: 87, 87.5, "87", "87 %", "92%"; anything else null. */
export function percentValue(value: unknown): number | null {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string") {
    const m = /^\s*(-?\d+(?:\.\d+)?)\s*%?\s*$/.exec(value);
    if (!m) return null;
    n = Number(m[1]);
  } else return null;
  if (!Number.isFinite(n) || n < 0 || n > 100) return null;
  return n;
}

const BRANDS: Array<[RegExp, string]> = [
  [/^(mac|imac|macbook|mac ?mini|mac ?pro|mac ?studio)/i, "Apple"],
  [/^surface/i, "Microsoft"],
  [/^(thinkpad|thinkcentre|thinkbook|ideapad|ideacentre|legion|yoga)/i, "Lenovo"],
  [/^(latitude|xps|inspiron|precision|optiplex|vostro|alienware)/i, "Dell"],
  [/^(elitebook|probook|pavilion|envy|spectre|zbook|omen|elitedesk|prodesk)/i, "HP"],
  [/^(zenbook|vivobook|rog|tuf)/i, "ASUS"],
  [/^(aspire|swift|predator|travelmate)/i, "Acer"],
];

/** The maker named by a model text: a known product line, else the model's first word. */
export function manufacturerFromModel(model: string): string {
  const m = model.trim();
  if (m === "") return "";
  for (const [re, brand] of BRANDS) if (re.test(m)) return brand;
  return m.split(/\s+/)[0] ?? "";
}

const one = (n: number): string => (Math.round(n * 10) / 10).toFixed(1);
const whole = (n: number): string => String(Math.round(n));
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export const INTAKE_STEPS: readonly StepDef[] = [
  {
    id: "identity",
    label: "Device identity",
    command: "machine_identity",
    read: (r) => r.machineIdentity(),
    record(answer, { snapshot, identity }) {
      const a = object(answer, "machine_identity");
      const model = known(a.model);
      const serial = known(a.serial);
      const host = known(a.hostName);
      const os = [known(a.osVersion), known(a.osBuild)].filter(Boolean).join(" / ");
      const cpu = known(a.chip);
      if (model) identity.model = model;
      if (serial) identity.serialPublic = serial;
      if (host) identity.hostname = host;
      if (os) identity.osName = os;
      if (cpu) identity.cpu = cpu;
      if (identity.manufacturer.trim() === "" && identity.model.trim() !== "") identity.manufacturer = manufacturerFromModel(identity.model);
      const name = [identity.manufacturer, identity.model].map((s) => s.trim()).filter(Boolean).join(" ") || "Unnamed device";
      const line = [name, identity.serialPublic.trim() ? `serial ${identity.serialPublic.trim()}` : "no serial reported", identity.hostname].filter(Boolean).join(" · ");
      snapshot.identitySummary = line;
      return line;
    },
  },
  {
    id: "vitals",
    label: "Vitals",
    command: "vitals_read",
    read: (r) => r.vitals(),
    record(answer, { snapshot, identity }) {
      const a = object(answer, "vitals_read");
      const cpu = num(a.cpuPercent);
      const memUsed = num(a.memUsedGb);
      const memTotal = num(a.memTotalGb);
      const diskUsed = num(a.diskUsedGb);
      const diskTotal = num(a.diskTotalGb);
      const parts: string[] = [];
      if (cpu !== null) parts.push(`CPU ${whole(cpu)}%`);
      if (memUsed !== null && memTotal !== null && memTotal > 0) {
        const pct = Math.min(100, Math.max(0, (memUsed / memTotal) * 100));
        snapshot.vitalsMemUsedPct = Math.round(pct * 10) / 10;
        parts.push(`memory ${one(memUsed)} of ${one(memTotal)} GB (${whole(pct)}%)`);
        identity.ramSummary = `${one(memTotal)} GB RAM`;
      }
      if (diskUsed !== null && diskTotal !== null && diskTotal > 0) {
        parts.push(`disk ${one(diskUsed)} of ${one(diskTotal)} GB used`);
        identity.storageSummary = `${one(diskTotal)} GB storage, ${one(diskUsed)} GB used`;
      }
      if (parts.length === 0) throw new Error("vitals_read gave no readings.");
      const line = parts.join(" · ");
      snapshot.vitalsSummary = line;
      return line;
    },
  },
  {
    id: "battery",
    label: "Battery",
    command: "battery_report",
    read: (r) => r.battery(),
    record(answer, { snapshot }) {
      const a = object(answer, "battery_report");
      const present = a.present === true;
      snapshot.batteryPresent = present;
      const percent = percentValue(a.percent);
      const capacity = percentValue(a.maxCapacity);
      snapshot.batteryPercent = percent;
      snapshot.batteryMaxCapacityPct = capacity;
      const line = present
        ? ["Battery present", percent !== null ? `${whole(percent)}% charged` : null, capacity !== null ? `maximum capacity ${whole(capacity)}%` : "maximum capacity not reported"].filter(Boolean).join(" · ")
        : "No battery reported";
      snapshot.batterySummary = line;
      return line;
    },
  },
  {
    id: "storage",
    label: "Storage (Rara Zavidi)",
    command: "disk_overview",
    read: (r) => r.diskOverview(),
    record(answer, { snapshot }) {
      const a = object(answer, "disk_overview");
      const volumes = list(a.volumes).map((v) => (v ?? {}) as Json);
      const statuses = volumes.map((v) => `${str(v.name) || str(v.mountPoint) || str(v.identifier) || "Volume"}: ${str(v.smartStatus).trim() || "Unavailable"}`);
      snapshot.diskSmartStatuses = statuses;
      const line = statuses.length === 0
        ? "No volumes reported"
        : statuses.slice(0, 4).join(" · ") + (statuses.length > 4 ? ` (+${statuses.length - 4} more)` : "");
      snapshot.diskSummary = line;
      return line;
    },
  },
  {
    id: "security",
    label: "Security posture",
    command: "security_posture",
    read: (r) => r.posture(),
    record(answer, { snapshot }) {
      const a = object(answer, "security_posture");
      const score = num(a.score);
      if (score === null) throw new Error("security_posture gave no score.");
      // No check could run: its score of 0 is no reading of this device.
      if (!postureMeasured(a)) throw new Error(NOT_MEASURED_ENTRY);
      const s = Math.max(0, Math.round(score));
      const verdict = str(a.verdict);
      snapshot.postureScore = s;
      snapshot.postureVerdict = verdict === "" ? null : verdict;
      return `Score ${s}/100${verdict ? ` (${verdict})` : ""}`;
    },
  },
  {
    id: "inventory",
    label: "Deep Diagnostics inventory",
    command: "diagnostics_inventory",
    read: (r) => r.diagnosticsInventory(),
    record(answer) {
      const a = object(answer, "diagnostics_inventory");
      const n = list(a.sections).length;
      return `${n} section${n === 1 ? "" : "s"}`;
    },
  },
  {
    id: "peripherals",
    label: "Hardware / peripherals",
    command: "peripheral_overview",
    read: (r) => r.peripheralOverview(),
    record(answer, { snapshot }) {
      const a = object(answer, "peripheral_overview");
      const lines = (v: unknown) => list(v).map((l) => str((l as Json | null)?.value)).filter(Boolean);
      const displays = lines(a.displays);
      const usb = lines(a.usb);
      const battery = (a.battery ?? {}) as Json;
      const present = battery.present === true;
      if (snapshot.batteryPresent === null && typeof battery.present === "boolean") snapshot.batteryPresent = present;
      if (snapshot.batteryMaxCapacityPct === null) snapshot.batteryMaxCapacityPct = percentValue(battery.maxCapacity);
      const first = (xs: string[]) => (xs.length === 0 ? "none reported" : xs.length === 1 ? xs[0]! : `${xs[0]} (+${xs.length - 1} more)`);
      const line = `Displays: ${first(displays)} · USB: ${first(usb)} · Battery: ${present ? "present" : "not reported"}`;
      snapshot.peripheralSummary = line;
      return line;
    },
  },
  {
    id: "threats",
    label: "Threat Detection (quick)",
    command: "threat_quick_scan",
    read: (r) => r.threatQuickScan(),
    record(answer, { snapshot }) {
      const a = object(answer, "threat_quick_scan");
      if (!Array.isArray(a.hits)) throw new Error("threat_quick_scan gave no list of hits.");
      const n = a.hits.length;
      const summary = str(a.summary) || `${n} hit${n === 1 ? "" : "s"}`;
      snapshot.threatHitCount = n;
      snapshot.threatSummary = summary;
      return summary;
    },
  },
  {
    id: "persistence",
    label: "Startup audit",
    command: "security_persistence_audit",
    read: (r) => r.persistence(),
    record(answer, { snapshot }) {
      const items = Array.isArray(answer) ? answer : list((answer as Json | null)?.items);
      if (!Array.isArray(answer) && !Array.isArray((answer as Json | null)?.items)) throw new Error("security_persistence_audit gave no list of items.");
      const elevated = items.filter((i) => {
        const risk = str((i as Json | null)?.risk).toLowerCase();
        return risk === "high" || risk === "medium";
      }).length;
      snapshot.persistenceElevatedCount = elevated;
      return `${items.length} item${items.length === 1 ? "" : "s"} · ${elevated} high or medium risk`;
    },
  },
];

export function stepsFor(mode: IntakeMode): readonly StepDef[] {
  return mode === "quick" ? INTAKE_STEPS.slice(0, 5) : INTAKE_STEPS;
}

export function emptySnapshot(caseId: string, mode: IntakeMode, startedAt: string): IntakeSnapshot {
  return {
    schemaVersion: 1,
    caseId,
    mode,
    startedAt,
    finishedAt: startedAt,
    steps: [],
    postureScore: null,
    postureVerdict: null,
    batterySummary: null,
    threatSummary: null,
    vitalsSummary: null,
    diskSummary: null,
    identitySummary: null,
    batteryPresent: null,
    batteryPercent: null,
    batteryMaxCapacityPct: null,
    diskSmartStatuses: [],
    threatHitCount: null,
    persistenceElevatedCount: null,
    vitalsMemUsedPct: null,
    peripheralSummary: null,
  };
}

export interface IntakeRun {
  caseId: string;
  mode: IntakeMode;
  identity: DeviceIdentity;
  reads: IntakeReads;
  /** Called with every step's state whenever one changes. */
  onSteps?: (steps: IntakeStep[]) => void;
  now?: () => Date;
}

/**
 * Runs the steps of `mode` in order and yields the snapshot and the identity
 * they filled. A step whose read fails, or whose answer cannot be used, ends
 * "fail" with the error text and leaves its snapshot keys empty; the next
 * step runs all the same.
 */
export async function runIntake(run: IntakeRun): Promise<{ snapshot: IntakeSnapshot; identity: DeviceIdentity; steps: IntakeStep[] }> {
  const now = run.now ?? (() => new Date());
  const defs = stepsFor(run.mode);
  const steps: IntakeStep[] = defs.map((d) => ({ id: d.id, label: d.label, status: "pending", summary: "" }));
  const emit = () => run.onSteps?.(steps.map((s) => ({ ...s })));
  const snapshot = emptySnapshot(run.caseId, run.mode, now().toISOString());
  const identity: DeviceIdentity = { ...run.identity };
  emit();
  for (let i = 0; i < defs.length; i++) {
    const def = defs[i]!;
    const step = steps[i]!;
    step.status = "running";
    emit();
    // Each step writes into copies, so a step that fails halfway leaves nothing behind.
    const scratch: Fill = { snapshot: { ...snapshot, diskSmartStatuses: [...snapshot.diskSmartStatuses] }, identity: { ...identity } };
    try {
      const answer = await def.read(run.reads);
      step.summary = def.record(answer, scratch);
      step.status = "ok";
      Object.assign(snapshot, scratch.snapshot);
      Object.assign(identity, scratch.identity);
    } catch (e) {
      step.status = "fail";
      step.summary = errorText(e) || `${def.label} failed.`;
    }
    emit();
  }
  snapshot.steps = steps.map((s) => ({ id: s.id, label: s.label, status: s.status, summary: s.summary }));
  snapshot.finishedAt = now().toISOString();
  return { snapshot, identity, steps };
}

/** The operator of a call: the technician typed in the panel, else the case's, else "operator". */
export function operatorFor(typed: string, caseTechnician: unknown): string {
  const t = typed.trim();
  if (t !== "") return t;
  const c = typeof caseTechnician === "string" ? caseTechnician.trim() : "";
  return c !== "" ? c : "operator";
}

/** The device-case reports: the two decision reports and the certificate. */
export type CaseReportKind = "pre_purchase" | "pre_sale" | "certificate";

/** Why a case cannot give a report of `kind` yet, or null when it can. */
export function reportRefusal(kind: CaseReportKind, c: Json): string | null {
  if (kind === "pre_purchase") return c.prePurchase ? null : "Run Pre-Purchase Check first.";
  if (kind === "pre_sale") return c.preSale ? null : "Run Pre-Sale Check first.";
  const fv = (c.finalVerification ?? null) as Json | null;
  if (fv?.outcome === "verified" || c.status === "verified") return null;
  return "The certificate needs a final verification with the outcome verified. Complete final verification first.";
}


