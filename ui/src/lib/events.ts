// Progress events from the core, through the shell's event stream.

import { listen } from "../client";

export interface StepProgress {
  id: string;
  status: string;
  summary: string;
}

export function onEvent<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  return listen(name, (payload) => handler(payload as T));
}
