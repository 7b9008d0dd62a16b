import "./splash.css";
import { invoke } from "./client";
import { h } from "./lib/dom";
import { PRODUCT_HOST } from "./lib/website";

export const TAGLINE = "Protection and care for every device you look after";
const START = 12;
const VERSION_KNOWN = 70;
const COMPLETE_AFTER_MS = 1800;

const root = document.getElementById("root");
const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

if (root) {
  const line = h("p", { class: "splash-line" }, TAGLINE);
  const fill = h("div", { class: "splash-fill" });
  const percent = h("span", { class: "splash-percent" }, `${START}%`);
  const bar = h("div", { class: "splash-bar", role: "progressbar", "aria-label": "Starting VELK", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(START) }, fill);
  const view = h("main", { class: `splash${reduced ? " static" : ""}` },
    h("div", { class: "splash-mark", "aria-hidden": "true" }, "V"),
    h("h1", { class: "splash-title" }, "VELK"),
    line,
    h("div", { class: "splash-progress" }, bar, percent),
    h("footer", { class: "splash-footer" }, PRODUCT_HOST));
  root.append(view);

  let value = START;
  const show = (next: number) => {
    value = Math.max(value, next);
    fill.style.width = `${value}%`;
    percent.textContent = `${value}%`;
    bar.setAttribute("aria-valuenow", String(value));
  };
  show(START);

  invoke<string>("plugin:app|version").then(
    (version) => {
      line.textContent = `v${String(version)}`;
      show(VERSION_KNOWN);
    },
    () => show(VERSION_KNOWN),
  );

  setTimeout(() => {
    show(100);
    invoke("splash_complete")
      .catch(() => undefined)
      .finally(() => root.replaceChildren());
  }, reduced ? 0 : COMPLETE_AFTER_MS);
}
