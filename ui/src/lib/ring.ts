// The posture ring: an arc of the score out of 100 in the verdict's colour.

import { h, svg } from "./dom";
import { RING_TRACK, verdictColour, verdictWord } from "./posture";

export function postureRing(score: number, verdict: string, sourceLabel?: string, size = 96): HTMLElement {
  const stroke = 7;
  const r = (size - stroke) / 2;
  const circumference = 2 * Math.PI * r;
  const clamped = Math.max(0, Math.min(100, Number.isFinite(score) ? score : 0));
  // A posture that nothing measured shows no number: a 0 would read as "at risk".
  const measured = verdictWord(verdict) !== "Not checked";
  const arc = svg("circle", {
    cx: size / 2, cy: size / 2, r, fill: "none", stroke: verdictColour(verdict), "stroke-width": stroke,
    "stroke-linecap": "round", "stroke-dasharray": `${circumference} ${circumference}`, "stroke-dashoffset": circumference,
    transform: `rotate(-90 ${size / 2} ${size / 2})`, class: "ring-arc",
  });
  const graphic = svg(
    "svg",
    { width: size, height: size, viewBox: `0 0 ${size} ${size}`, "aria-hidden": "true" },
    svg("circle", { cx: size / 2, cy: size / 2, r, fill: "none", stroke: RING_TRACK, "stroke-width": stroke }),
    arc,
  );
  requestAnimationFrame(() => arc.setAttribute("stroke-dashoffset", String(circumference * (1 - (measured ? clamped : 0) / 100))));
  return h(
    "div",
    { class: "ring", role: "img", "aria-label": `${sourceLabel ? `${sourceLabel}: ` : ""}${measured ? `${Math.round(clamped)} of 100, ` : ""}${verdictWord(verdict)}` },
    h("div", { class: "ring-graphic", style: { width: `${size}px`, height: `${size}px` } }, graphic, h("span", { class: "ring-score" }, measured ? String(Math.round(clamped)) : "—")),
    h("div", { class: "ring-text" }, sourceLabel ? h("span", { class: "ring-source" }, sourceLabel) : null, h("span", { class: "ring-verdict", style: { color: verdictColour(verdict) } }, verdictWord(verdict))),
  );
}
