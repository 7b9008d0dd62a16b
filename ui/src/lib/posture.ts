// Wording and colours of the posture ring.

export function verdictColour(verdict: string): string {
  switch (verdict) {
    case "strong":
      return "#10B981";
    case "adequate":
      return "#C5A059";
    case "weak":
      return "#F59E0B";
    case "critical":
      return "#EF4444";
    default:
      return "#94A3B8";
  }
}

export const RING_TRACK = "#1E293B";

export function verdictWord(verdict: string): string {
  switch (verdict) {
    case "strong":
    case "excellent":
      return "Excellent";
    case "adequate":
    case "good":
    case "pass":
      return "Good";
    case "weak":
    case "warn":
      return "Needs attention";
    case "critical":
    case "fail":
    case "at risk":
      return "At risk";
    default:
      return "Not checked";
  }
}

/** The read entry of a posture in which no check could run. */
export const NOT_MEASURED_ENTRY = "Security posture not measured — no check could run.";

/** Whether any check of the posture was measured (passed, warned or failed). */
export function postureMeasured(p: { checks?: unknown }): boolean {
  return (Array.isArray(p.checks) ? p.checks : []).some((c) => {
    const state = typeof c === "object" && c !== null ? (c as { state?: unknown }).state : undefined;
    return state === "pass" || state === "warn" || state === "fail";
  });
}

/** The read entry of a measured posture. */
export function postureEntry(score: number, verdict: string): string {
  return `Security posture scanned — score ${score}/100 (${verdictWord(verdict)}).`;
}
