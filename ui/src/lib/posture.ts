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
