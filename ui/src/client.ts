// Command client of the pages: every call names one command and carries its
// arguments as JSON; the answer is the command's JSON result.
//
// Placeholder transport: the window shell's own protocol (invoke key, event
// stream) replaces the body of `invoke` when the shell lands.

export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = "CommandError";
  }
}

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new CommandError(command, text || `${command} failed (${response.status})`);
  return (text === "" ? null : JSON.parse(text)) as T;
}
