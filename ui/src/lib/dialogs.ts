// File and folder dialogs. The window shell opens the desktop's own chooser
// ("plugin:dialog|open", "plugin:dialog|save"); where it has none (no portal,
// a headless session) it says so, and the page asks for the path in a
// labelled text field instead. Every chooser resolves null when cancelled.

import { invoke } from "../client";
import { h, openModal } from "./dom";

export interface PathAsk {
  title: string;
  label: string;
  defaultPath?: string;
  confirmLabel: string;
}

type ShellDialog = (operation: "open" | "save", args: Record<string, unknown>) => Promise<unknown>;

// The shell takes a chooser's settings under `options`.
let shellDialog: ShellDialog = (operation, options) => invoke(`plugin:dialog|${operation}`, { options });

/** Replaces the shell's dialog (unit tests). */
export function setShellDialog(next: ShellDialog): void {
  shellDialog = next;
}

let askSeq = 0;

/** Asks for a path in a labelled text field; null when cancelled or left empty. */
export function askPath(ask: PathAsk): Promise<string | null> {
  return new Promise((resolve) => {
    const id = `path-ask-${++askSeq}`;
    const input = h("input", { type: "text", id: `${id}-field`, class: "text-field", value: ask.defaultPath ?? "", autocomplete: "off", spellcheck: "false" });
    const ok = h("button", { class: "btn btn-primary", type: "submit" }, ask.confirmLabel);
    const cancel = h("button", { class: "btn btn-ghost", type: "button" }, "Cancel");
    let done = false;
    const finish = (value: string | null) => {
      if (done) return;
      done = true;
      close();
      resolve(value);
    };
    const form = h("form", { class: "guard path-ask" },
      h("div", { class: "modal-head" }, h("h2", { id, class: "modal-title" }, ask.title)),
      h("label", { class: "field", for: `${id}-field` }, h("span", { class: "field-label" }, ask.label), input),
      h("div", { class: "modal-actions" }, cancel, ok));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const value = input.value.trim();
      finish(value === "" ? null : value);
    });
    cancel.addEventListener("click", () => finish(null));
    const close = openModal(form, {
      labelledBy: id,
      onDismiss: () => {
        finish(null);
        return false;
      },
    });
    setTimeout(() => input.focus(), 0);
  });
}

function chosenPath(answer: unknown): string | null {
  if (typeof answer === "string") return answer === "" ? null : answer;
  if (Array.isArray(answer)) return chosenPath(answer[0]);
  if (answer && typeof answer === "object") {
    const a = answer as Record<string, unknown>;
    return chosenPath(a.path ?? a.paths);
  }
  return null;
}

/** One file type a chooser offers: its name and extensions without the dot. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

type FolderResolver = (directory: "download" | "desktop") => Promise<unknown>;

let resolveFolder: FolderResolver = (directory) => invoke("plugin:path|resolve_directory", { directory });
let downloads: Promise<string | null> | null = null;

/** Replaces the shell's folder lookup (unit tests). */
export function setFolderResolver(next: FolderResolver): void {
  resolveFolder = next;
  downloads = null;
}

/** The user's Downloads folder as the shell knows it; null when it cannot say. */
export function downloadsFolder(): Promise<string | null> {
  if (downloads === null) {
    const asked = resolveFolder("download").then(
      (answer) => (typeof answer === "string" && answer !== "" ? answer : null),
      () => null,
    );
    downloads = asked;
    // Only a real answer is kept: a failed lookup is asked again next time.
    void asked.then((folder) => {
      if (folder === null && downloads === asked) downloads = null;
    });
    return asked;
  }
  return downloads;
}

/** `name` inside `folder`, with the folder's own separator. */
function inside(folder: string, name: string): string {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

/** The typed-path field's first value: a bare default name goes into Downloads. */
async function fallbackPath(defaultPath: string): Promise<string> {
  if (/[\\/]/.test(defaultPath)) return defaultPath;
  const folder = await downloadsFolder();
  return folder === null ? defaultPath : inside(folder, defaultPath);
}

/** One folder; null when the user cancels. Without a desktop chooser, `ask` words the typed-path field. */
async function pickFolder(title: string, ask: { label: string; confirmLabel: string }): Promise<string | null> {
  let answer: unknown;
  try {
    answer = await shellDialog("open", { title, directory: true, multiple: false });
  } catch {
    return askPath({ title, ...ask });
  }
  return chosenPath(answer);
}

/** One folder; null when the user cancels. */
export function chooseFolder(title: string): Promise<string | null> {
  return pickFolder(title, { label: "Folder to scan (full path)", confirmLabel: "Scan this folder" });
}

/** One existing file to open; null when the user cancels. */
export async function chooseOpenFile(title: string, filters?: FileFilter[]): Promise<string | null> {
  let answer: unknown;
  try {
    answer = await shellDialog("open", { title, directory: false, multiple: false, ...(filters ? { filters } : {}) });
  } catch {
    return askPath({ title, label: "Full path of the file", defaultPath: await fallbackPath(""), confirmLabel: "Open this file" });
  }
  return chosenPath(answer);
}

/**
 * Where to save or put back a file; null when the user cancels. Without a
 * desktop chooser the typed-path field starts at <Downloads>/<default name>.
 */
export async function chooseSaveLocation(title: string, defaultPath: string, filters?: FileFilter[]): Promise<string | null> {
  let answer: unknown;
  try {
    answer = await shellDialog("save", { title, defaultPath, ...(filters ? { filters } : {}) });
  } catch {
    return askPath({ title, label: "Full path for the file", defaultPath: await fallbackPath(defaultPath), confirmLabel: "Use this location" });
  }
  return chosenPath(answer);
}

/** Offers `text` as a download named `fileName`. */
export function downloadText(fileName: string, text: string, type = "application/json"): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h("a", { href: url, download: fileName, hidden: true });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/** A folder to copy into; null when the user cancels. */
export function chooseDestinationFolder(title: string): Promise<string | null> {
  return pickFolder(title, { label: "Destination folder (full path)", confirmLabel: "Use this folder" });
}
