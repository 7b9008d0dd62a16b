// The window shell's file access. The shell reads and writes only below the
// user's Downloads and Desktop folders, or a path the user picked in its own
// chooser during this run; anything else is refused, and each call here then
// rejects with an Error whose message is the shell's text.

import { invoke, invokeBytes } from "../client";
import { chooseSaveLocation, type FileFilter } from "./dialogs";

export type { FileFilter } from "./dialogs";

function refusal(e: unknown): Error {
  if (e instanceof Error) return new Error(e.message);
  return new Error(typeof e === "string" ? e : "The file could not be reached.");
}

async function call<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (e) {
    throw refusal(e);
  }
}

/** Writes `contents` (UTF-8) to `path`, replacing the file whole. */
export async function writeTextFile(path: string, contents: string): Promise<void> {
  await call(() => invoke("plugin:fs|write_text_file", { path, contents }));
}

/** Writes `bytes` to `path`, replacing the file whole. */
export async function writeFile(path: string, bytes: Uint8Array): Promise<void> {
  await call(() => invokeBytes("plugin:fs|write_file", bytes, { path }));
}

/** The text of the file at `path` (UTF-8, at most 16 MiB). */
export async function readTextFile(path: string): Promise<string> {
  const text = await call(() => invoke<unknown>("plugin:fs|read_text_file", { path }));
  if (typeof text !== "string") throw new Error("The shell answered without the file's text.");
  return text;
}

export type SaveOutcome = { outcome: "saved"; path: string } | { outcome: "cancelled" } | { outcome: "failed"; error: string };

interface SaveAs {
  title: string;
  defaultName: string;
  filters?: FileFilter[];
}

async function saveAs(o: SaveAs, write: (path: string) => Promise<void>): Promise<SaveOutcome> {
  let path: string | null;
  try {
    path = await chooseSaveLocation(o.title, o.defaultName, o.filters);
  } catch (e) {
    return { outcome: "failed", error: refusal(e).message };
  }
  if (path === null) return { outcome: "cancelled" };
  try {
    await write(path);
  } catch (e) {
    return { outcome: "failed", error: refusal(e).message };
  }
  return { outcome: "saved", path };
}

/** Asks where to save, then writes the text there; a cancelled chooser writes nothing. */
export function saveTextAs(o: SaveAs & { contents: string }): Promise<SaveOutcome> {
  return saveAs(o, (path) => writeTextFile(path, o.contents));
}

/** Asks where to save, then writes the bytes there; a cancelled chooser writes nothing. */
export function saveBytesAs(o: SaveAs & { bytes: Uint8Array }): Promise<SaveOutcome> {
  return saveAs(o, (path) => writeFile(path, o.bytes));
}
