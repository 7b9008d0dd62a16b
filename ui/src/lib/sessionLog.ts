// Session-log entries written by the pages. An append that fails is ignored:
// the log is an accountability record, never a reason to stop a flow.

export type LogKind = "read" | "action" | "irreversible" | "finding";

export interface LogEntryInput {
  module: string;
  kind: LogKind;
  summary: string;
  command?: string | null;
  result?: string | null;
  undoHint?: string | null;
}

export type Appender = (entry: LogEntryInput) => Promise<unknown>;

let appender: Appender = async () => undefined;

export function setLogAppender(next: Appender): void {
  appender = next;
}

export function logEntry(entry: LogEntryInput): Promise<void> {
  const body: LogEntryInput = {
    module: entry.module,
    kind: entry.kind,
    summary: entry.summary,
    command: entry.command ?? null,
    result: entry.result ?? null,
    undoHint: entry.undoHint ?? null,
  };
  return Promise.resolve()
    .then(() => appender(body))
    .then(
      () => undefined,
      () => undefined,
    );
}
