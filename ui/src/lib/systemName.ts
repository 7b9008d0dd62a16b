// The name of the system the page runs on, once the core has said it, for
// texts written for Windows: "on Windows" on another system names it instead.

let known: string | null = null;

/** Records the running system's name ("Windows", "Linux", "macOS"). */
export function setSystemName(name: string): void {
  known = name;
}

/** `text` with "on Windows" naming the running system where that is another one. */
export function onThisSystem(text: string): string {
  if (known === null || known === "Windows") return text;
  return text.replace(/\bon Windows\b/g, `on ${known}`);
}
