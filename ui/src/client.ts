// Command client of the pages, speaking the window shell's protocol:
//
//  - the window is opened at "<page>#velk-launch=<token>"; the token is
//    exchanged once at POST /__velk/session for the run's invoke key and the
//    window's label (the fragment is then cleared, so the token is not kept);
//  - the same answer carries the window's resume secret, kept in this page's
//    session storage (which no other tab or page reads): a reload, which has
//    no token any more, exchanges it at POST /__velk/session instead, and
//    each exchange gives the next secret;
//  - a command is POST /__velk/invoke/<name> with the JSON arguments and the
//    headers X-Velk-Key and X-Velk-Window; the answer's X-Velk-Outcome header
//    says "resolved" or "rejected", its body is the JSON value;
//  - events arrive on GET /__velk/events, a server-sent-event stream read
//    with fetch (EventSource cannot carry the key header). While the page
//    holds this stream the shell counts its window as present.

export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
    readonly value: unknown = message,
  ) {
    super(message);
    this.name = "CommandError";
  }
}

interface Session {
  key: string;
  label: string;
}

const RESUME_KEY = "velk-window-resume";

type Listener = (payload: unknown) => void;

const listeners = new Map<string, Set<Listener>>();
let session: Promise<Session> | null = null;

function launchToken(): string | null {
  const match = /(?:^#|&)velk-launch=([0-9a-f]+)/.exec(window.location.hash);
  return match ? match[1] : null;
}

function storedResume(): string | null {
  try {
    return sessionStorage.getItem(RESUME_KEY);
  } catch {
    return null;
  }
}

function keepResume(secret: string | null): void {
  try {
    if (secret === null) sessionStorage.removeItem(RESUME_KEY);
    else sessionStorage.setItem(RESUME_KEY, secret);
  } catch {
    // without session storage a reload needs the window reopened
  }
}

async function openSession(): Promise<Session> {
  const token = launchToken();
  const resume = token === null ? storedResume() : null;
  if (token === null && resume === null) throw new Error("this page was not opened by the VELK window shell");
  if (token !== null) history.replaceState(null, "", window.location.pathname + window.location.search);
  const response = await fetch("/__velk/session", {
    method: "POST",
    headers: token !== null ? { "X-Velk-Launch": token } : { "X-Velk-Resume": resume as string },
    cache: "no-store",
  });
  if (!response.ok) {
    // A secret is good once: a refused one is of no further use.
    if (token === null) keepResume(null);
    throw new Error(`the window shell refused this page (${response.status})`);
  }
  const body = (await response.json()) as Partial<Session> & { resume?: unknown };
  if (typeof body.key !== "string" || typeof body.label !== "string") {
    throw new Error("the window shell answered without a session");
  }
  keepResume(typeof body.resume === "string" ? body.resume : null);
  const s = { key: body.key, label: body.label };
  void readEvents(s);
  return s;
}

function currentSession(): Promise<Session> {
  if (session === null) {
    session = openSession();
    session.catch(() => {
      session = null;
    });
  }
  return session;
}

function dispatchFrame(frame: string): void {
  let name = "message";
  const data: string[] = [];
  for (const line of frame.split("\n")) {
    if (line.startsWith("event:")) name = line.slice(6).trim();
    else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
  }
  if (data.length === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(data.join("\n"));
  } catch {
    return;
  }
  for (const listener of listeners.get(name) ?? []) listener(payload);
}

async function readEvents(s: Session): Promise<void> {
  const response = await fetch("/__velk/events", {
    headers: { "X-Velk-Key": s.key, "X-Velk-Window": s.label },
    cache: "no-store",
  });
  if (!response.ok || response.body === null) return;
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value.replace(/\r\n?/g, "\n");
    let end = buffer.indexOf("\n\n");
    while (end >= 0) {
      dispatchFrame(buffer.slice(0, end));
      buffer = buffer.slice(end + 2);
      end = buffer.indexOf("\n\n");
    }
  }
}

// Starts the session (and with it the event stream) without a command.
export function connect(): Promise<void> {
  return currentSession().then(() => undefined);
}

// Calls one command; rejects with CommandError carrying the rejected value.
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = await currentSession();
  const response = await fetch(`/__velk/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Velk-Key": s.key, "X-Velk-Window": s.label },
    body: JSON.stringify(args),
    cache: "no-store",
  });
  return answerOf<T>(command, response);
}

async function answerOf<T>(command: string, response: Response): Promise<T> {
  const text = await response.text();
  let value: unknown = null;
  if (text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (response.ok && response.headers.get("X-Velk-Outcome") === "resolved") return value as T;
  const message = typeof value === "string" ? value : text || `${command} failed (${response.status})`;
  throw new CommandError(command, message, value);
}

// Calls one command with a raw byte body; its JSON arguments travel in the
// X-Velk-Args header, percent-encoded. Rejects as invoke does.
export async function invokeBytes<T = unknown>(command: string, bytes: Uint8Array, args: Record<string, unknown> = {}): Promise<T> {
  const s = await currentSession();
  const response = await fetch(`/__velk/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: {
      "Content-Type": "application/octet-stream",
      "X-Velk-Key": s.key,
      "X-Velk-Window": s.label,
      "X-Velk-Args": encodeURIComponent(JSON.stringify(args)),
    },
    body: bytes as Uint8Array<ArrayBuffer>,
    cache: "no-store",
  });
  return answerOf<T>(command, response);
}

// Listens to one event; returns the function that stops listening.
export function listen(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (set === undefined) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener);
  void currentSession().catch(() => undefined);
  return () => {
    set?.delete(listener);
  };
}
