// The arguments of a manual health-trend capture, built from one session
// metrics sample. Memory is sent only when the sample knows the installed
// memory; a machine that reports none gives null for both memory readings,
// so the trend shows a gap there rather than a false zero. The readings the
// sample does not carry go out as null.

export const CAPTURE_NOTE = "manual Health Trends capture";

export interface SessionMetricsSample {
  freeDiskGb?: unknown;
  diskUsedPct?: unknown;
  memUsedGb?: unknown;
  memTotalGb?: unknown;
  swapUsedGb?: unknown;
  [key: string]: unknown;
}

export interface CaptureArgs {
  freeDiskGb: number | null;
  diskUsedPct: number | null;
  memUsedGb: number | null;
  memTotalGb: number | null;
  swapUsedGb: number | null;
  postureScore: null;
  ostelIndexScore: null;
  ssdWearPct: null;
  note: string;
}

const reading = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function captureArgs(sample: SessionMetricsSample | null | undefined): CaptureArgs {
  const s = sample ?? {};
  const total = reading(s.memTotalGb);
  const memory = total !== null && total > 0;
  return {
    freeDiskGb: reading(s.freeDiskGb),
    diskUsedPct: reading(s.diskUsedPct),
    memUsedGb: memory ? reading(s.memUsedGb) : null,
    memTotalGb: memory ? total : null,
    swapUsedGb: reading(s.swapUsedGb),
    postureScore: null,
    ostelIndexScore: null,
    ssdWearPct: null,
    note: CAPTURE_NOTE,
  };
}
