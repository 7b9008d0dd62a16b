import "./splash.css";
import { invoke } from "./client";

const DURATION_MS = 1200;

const fill = document.getElementById("fill");
const percent = document.getElementById("percent");
const bar = fill?.parentElement ?? null;

function show(value: number): void {
  const rounded = Math.round(value);
  if (fill) fill.style.width = `${rounded}%`;
  if (percent) percent.textContent = `${rounded}%`;
  bar?.setAttribute("aria-valuenow", String(rounded));
}

function finish(): void {
  show(100);
  invoke("splash_complete").catch(() => {
    // The core closes the splash on its own fallback; nothing to show here.
  });
}

if (window.matchMedia("(prefers-reduced-motion: reduce)").matches) {
  finish();
} else {
  const start = performance.now();
  const step = (now: number): void => {
    const progress = Math.min(1, (now - start) / DURATION_MS);
    show(progress * 100);
    if (progress < 1) requestAnimationFrame(step);
    else finish();
  };
  requestAnimationFrame(step);
}
