// The gates before the layout: consent, the level chooser and the resident
// protection disclosure.

import { h } from "../lib/dom";
import { ipc } from "../lib/ipc";
import { LEVELS, LEVEL_TITLE, type Level } from "../lib/modules";
import type { VisitSessionStore } from "../lib/session";
import { logEntry } from "../lib/sessionLog";
import { KEYS, readKey, writeKey } from "../lib/storage";

export function consentPassed(visit: VisitSessionStore): boolean {
  return readKey(KEYS.consent) === "1" || visit.state.consentGiven;
}

/** The consent gate: resolves once the user confirmed they may check this computer. */
export function consentGate(root: HTMLElement, visit: VisitSessionStore): Promise<void> {
  if (consentPassed(visit)) return Promise.resolve();
  return new Promise((resolve) => {
    const button = h("button", { class: "btn btn-primary btn-lg", type: "button" }, "I can check this computer");
    const screen = h("div", { class: "gate" },
      h("div", { class: "gate-card", role: "dialog", "aria-modal": "true", "aria-labelledby": "consent-title", "aria-describedby": "consent-text" },
        h("div", { class: "brand-mark", "aria-hidden": "true" }, "V"),
        h("h1", { id: "consent-title", class: "gate-title" }, "Can we check this computer?"),
        h("div", { id: "consent-text", class: "gate-text" },
          h("p", {}, "VELK reads this computer's health, storage, security settings and installed software so that you can see what needs attention."),
          h("p", {}, "Only go ahead if you own this computer or its owner has asked you to check it. Nothing is changed without your approval, and everything VELK does is written to this visit's session log.")),
        button));
    button.addEventListener("click", () => {
      writeKey(KEYS.consent, "1");
      visit.update({ consentGiven: true });
      void logEntry({
        module: "system",
        kind: "action",
        summary: "Device assessment started with permission acknowledged",
        result: "Consent recorded for this session report.",
      });
      screen.remove();
      resolve();
    });
    root.append(screen);
    setTimeout(() => button.focus(), 50);
  });
}

const LEVEL_TEXT: Record<Level, string> = {
  easy: "Plain words and the everyday tools: protection, space, speed and apps.",
  pro: "Every module of a field visit, with technical detail shown.",
  expert: "Everything, including the deep diagnostic and system tools.",
};

export interface ChooserOptions {
  configured: boolean;
  onPick: (level: Level) => void;
  onKeep: () => void;
}

export function levelChooser(options: ChooserOptions): HTMLElement {
  let highlight = 0;
  const cards = LEVELS.map((level, i) =>
    h("button", { class: "level-card", type: "button", "data-level": level, "aria-describedby": `level-text-${level}` },
      level === "easy" ? h("span", { class: "badge badge-gold" }, "Recommended") : null,
      h("span", { class: "level-title" }, LEVEL_TITLE[level]),
      h("span", { class: "level-text", id: `level-text-${level}` }, LEVEL_TEXT[level]),
      h("span", { class: "level-rank", "aria-hidden": "true" }, "●".repeat(i + 1))));
  const paint = () => cards.forEach((c, i) => {
    c.classList.toggle("highlighted", i === highlight);
    c.setAttribute("aria-pressed", String(i === highlight));
  });
  cards.forEach((card, i) => {
    card.addEventListener("click", () => options.onPick(LEVELS[i]!));
    card.addEventListener("focus", () => {
      highlight = i;
      paint();
    });
  });
  const screen = h("div", { class: "chooser", tabindex: "-1", role: "region", "aria-labelledby": "chooser-title" },
    h("div", { class: "chooser-inner" },
      h("h1", { id: "chooser-title", class: "chooser-title" }, "Pick your level"),
      h("p", { class: "muted" }, "Choose how much of VELK you see. Every level uses the same engines; you can change it at any time."),
      h("div", { class: "level-cards", role: "group", "aria-label": "Levels" }, ...cards),
      options.configured ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => options.onKeep() }, "Keep current level") : null));
  const onKey = (e: KeyboardEvent) => {
    if (!screen.isConnected) {
      document.removeEventListener("keydown", onKey);
      return;
    }
    const target = e.target as HTMLElement;
    const onCard = cards.includes(target as HTMLButtonElement);
    const onPage = target === screen || target === document.body || target === document.documentElement;
    if (!onCard && !onPage) return;
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      highlight = (highlight + (e.key === "ArrowRight" ? 1 : cards.length - 1)) % cards.length;
      paint();
      if (onCard) cards[highlight]!.focus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      options.onPick(LEVELS[highlight]!);
    }
  };
  document.addEventListener("keydown", onKey);
  paint();
  setTimeout(() => screen.focus(), 0);
  return screen;
}

interface ResidentPrefs {
  disclosureAccepted: boolean;
  startAtLogin: boolean;
  backgroundAutoQuarantine: boolean;
  [key: string]: unknown;
}

/**
 * The resident-protection disclosure, once per page life. The preferences
 * record the disclosure as accepted only after the user pressed "Continue"
 * on it, never before it was shown.
 */
export async function residentDisclosure(root: HTMLElement): Promise<void> {
  let prefs: ResidentPrefs;
  try {
    prefs = (await ipc.residentPrefsRead()) as ResidentPrefs;
  } catch {
    return;
  }
  if (!prefs || typeof prefs !== "object") return;
  if (prefs.disclosureAccepted === true) {
    if (prefs.startAtLogin === true) void ipc.antivirusRealtimeStart().catch(() => undefined);
    return;
  }
  await new Promise<void>((resolve) => {
    const button = h("button", { class: "btn btn-primary", type: "button" }, "Continue");
    const layer = h("div", { class: "overlay" },
      h("div", { class: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "disclosure-title" },
        h("p", { class: "eyebrow" }, "Background protection"),
        h("h2", { id: "disclosure-title", class: "modal-title" }, "Protection is on"),
        h("p", { class: "modal-text" },
          "When you continue, VELK keeps watching for harmful software in the background: real-time protection starts now and again whenever you sign in. " +
          "You can switch off real-time protection, starting at sign-in and automatic quarantine at any time in the Harmful software scan panel, under its protection settings."),
        h("div", { class: "modal-actions" }, button)));
    button.addEventListener("click", async () => {
      button.disabled = true;
      const next = { ...prefs, disclosureAccepted: true, startAtLogin: true };
      let stored: unknown = next;
      try {
        stored = await ipc.residentPrefsConfigure({ prefs: next });
      } catch (e) {
        stored = { error: e instanceof Error ? e.message : String(e) };
      }
      writeKey(KEYS.realtimeAutostart, "1");
      void ipc.antivirusRealtimeStart().catch(() => undefined);
      void logEntry({
        module: "Harmful software scan",
        kind: "action",
        summary: "Fresh install: real-time protection switched on during setup.",
        command: "resident_prefs_configure",
        result: JSON.stringify(stored),
      });
      layer.remove();
      resolve();
    });
    root.append(layer);
    setTimeout(() => button.focus(), 50);
  });
}

