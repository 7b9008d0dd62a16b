// The About dialog with its updates box, and the product website link.

import { invoke } from "../client";
import { h } from "../lib/dom";
import { errorText } from "../lib/format";
import { openModal } from "../lib/dom";
import { hostPlatform } from "../lib/hostPlatform";
import { ipc } from "../lib/ipc";
import { logEntry } from "../lib/sessionLog";
import { autoCheckEnabled, saveAutoCheck } from "../lib/updates";
import { PRODUCT_WEBSITE, websiteAllowed } from "../lib/website";

export const UPDATE_ENDPOINT_HOST: string = (import.meta.env?.VITE_VELK_UPDATE_HOST as string | undefined) ?? "updates.velk.example";

interface UpdateInfo {
  version: string;
  body?: string | null;
  notes?: string | null;
  [key: string]: unknown;
}

function asUpdate(answer: unknown): UpdateInfo | null {
  if (!answer || typeof answer !== "object") return null;
  const u = answer as UpdateInfo;
  return typeof u.version === "string" && u.version !== "" ? u : null;
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke("plugin:updater|check").then(asUpdate);
}

/** The link to the product website, refused unless it is the bare https origin. */
export function websiteLink(): HTMLElement {
  const failure = h("p", { class: "small danger-text", hidden: true, role: "status" }, "The product website could not be opened from here.");
  const link = h("a", { href: PRODUCT_WEBSITE, class: "link", rel: "noreferrer" }, PRODUCT_WEBSITE.replace(/^https:\/\//, "").replace(/\/$/, ""));
  link.addEventListener("click", async (e) => {
    e.preventDefault();
    failure.hidden = true;
    if (!websiteAllowed(PRODUCT_WEBSITE)) {
      failure.hidden = false;
      return;
    }
    try {
      await invoke("plugin:opener|open_url", { url: PRODUCT_WEBSITE });
    } catch {
      failure.hidden = false;
    }
  });
  return h("div", { class: "website" }, link, failure);
}

/** The opt-in start-up check: once per page life, nothing installed. */
export async function startupUpdateCheck(): Promise<void> {
  if (!(await autoCheckEnabled(ipc))) return;
  try {
    const update = await checkForUpdate();
    if (update) {
      void logEntry({
        module: "system",
        kind: "read",
        summary: `Opt-in update check — v${update.version} available`,
        result: "Open About → Check for updates to review and install.",
      });
    }
  } catch {
    // a failed background check is silent; the About dialog shows errors
  }
}

export function openAbout(): void {
  let installing = false;
  const version = h("dd", {}, "0.1.0");
  // The system VELK runs on, as the core reports it.
  const platformLine = h("dd", {}, "…");
  void hostPlatform().then((p) => (platformLine.textContent = p.os === "windows" ? `Windows 10/11 ${p.label.replace(/^Windows ?/, "")}`.trim() : p.label));
  invoke<string>("plugin:app|version").then((v) => (version.textContent = String(v)), () => undefined);
  const status = h("p", { class: "small", role: "status" });
  const autoBox = h("input", { type: "checkbox", id: "about-autocheck" });
  const autoNote = h("p", { class: "small danger-text", hidden: true }, "Could not save update-check preference — left off (fail closed).");
  const checkBtn = h("button", { class: "btn btn-ghost", type: "button" }, "Check for updates");
  const confirmArea = h("div", { class: "update-confirm", hidden: true });
  const closeBtn = h("button", { class: "icon-btn modal-close", type: "button", "aria-label": "Close" }, "×");

  ipc.updateCheckPrefGet().then(
    (p) => (autoBox.checked = (p as { enabled?: unknown } | null)?.enabled === true),
    () => (autoBox.checked = false),
  );
  autoBox.addEventListener("change", async () => {
    const enabled = autoBox.checked;
    autoNote.hidden = true;
    try {
      await saveAutoCheck(ipc, enabled);
    } catch {
      autoBox.checked = false;
      autoNote.hidden = false;
    }
  });

  const install = async (update: UpdateInfo) => {
    installing = true;
    confirmArea.querySelectorAll("button").forEach((b) => (b.disabled = true));
    status.textContent = "Downloading and installing…";
    try {
      await invoke("plugin:updater|download_and_install", { update });
      await invoke("plugin:process|restart");
    } catch (e) {
      const text = errorText(e);
      status.textContent = `Update aborted (signature or install failure): ${text}. Nothing was installed.`;
      void logEntry({ module: "system", kind: "action", summary: "Update install aborted", result: text });
      confirmArea.hidden = true;
    } finally {
      installing = false;
    }
  };

  checkBtn.addEventListener("click", async () => {
    checkBtn.disabled = true;
    status.textContent = "Checking…";
    confirmArea.hidden = true;
    try {
      const update = await checkForUpdate();
      if (!update) {
        status.textContent = "You are on the latest version.";
        void logEntry({
          module: "system",
          kind: "read",
          summary: "Update check — no newer version",
          result: `Asked ${UPDATE_ENDPOINT_HOST} for a newer release; only the installed version and the platform were sent.`,
        });
      } else {
        status.textContent = `Update available: v${update.version}`;
        const notes = (update.body ?? update.notes ?? "").toString().trim();
        const installBtn = h("button", { class: "btn btn-primary", type: "button" }, "Download and install");
        const notNow = h("button", { class: "btn btn-ghost", type: "button" }, "Not now");
        confirmArea.replaceChildren(
          h("h3", { class: "card-title" }, `Install VELK v${update.version}`),
          h("p", { class: "small pre" }, notes === "" ? "No release notes attached." : notes),
          h("div", { class: "modal-actions" }, notNow, installBtn));
        confirmArea.hidden = false;
        installBtn.focus();
        installBtn.addEventListener("click", () => void install(update));
        notNow.addEventListener("click", () => (confirmArea.hidden = true));
      }
    } catch (e) {
      const text = errorText(e);
      status.textContent = text;
      void logEntry({ module: "system", kind: "read", summary: "Update check failed", result: text });
    } finally {
      checkBtn.disabled = false;
    }
  });

  const body = h("div", { class: "about" },
    h("div", { class: "modal-head" }, h("div", { class: "brand" }, h("span", { class: "brand-mark sm", "aria-hidden": "true" }, "V"), h("h2", { id: "about-title", class: "modal-title" }, "About VELK")), closeBtn),
    h("div", { class: "logo-full", "aria-hidden": "true" }, "VELK"),
    h("p", { class: "muted" }, "Endpoint protection and field-engineer toolkit."),
    h("dl", { class: "facts" },
      h("dt", {}, "Version"), version,
      h("dt", {}, "Platform"), platformLine),
    websiteLink(),
    h("section", { class: "card inset" },
      h("h3", { class: "card-title" }, "Updates"),
      h("div", { class: "row" }, checkBtn),
      status, confirmArea,
      h("label", { class: "check", for: "about-autocheck" }, autoBox, "Check for updates automatically at start"),
      autoNote));

  const close = openModal(body, {
    labelledBy: "about-title",
    onDismiss: () => (installing || !confirmArea.hidden ? false : true),
  });
  closeBtn.addEventListener("click", () => {
    if (!installing) close();
  });
  setTimeout(() => checkBtn.focus(), 0);
}
