// Reads with a client-side time limit, one of each kind in flight. A read the
// page stops waiting for keeps running in the core; a refresh meanwhile waits
// for that same read instead of starting a second long one.

export const TIME_LIMIT_SUFFIX = ": this check did not complete in time.";

export type Timed<T> =
  | { state: "done"; value: T }
  | { state: "failed"; error: unknown }
  | { state: "timedOut"; message: string };

/** Waits for `work` at most `ms`; a read still going then counts as abandoned. */
export function withinLimit<T>(work: Promise<T>, ms: number, label: string): Promise<Timed<T>> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ state: "timedOut", message: `${label}${TIME_LIMIT_SUFFIX}` }), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve({ state: "done", value });
      },
      (error: unknown) => {
        clearTimeout(timer);
        resolve({ state: "failed", error });
      },
    );
  });
}

/** Keeps one read of each kind in flight: a second start while one runs joins it. */
export function singleFlight() {
  const running = new Map<string, Promise<unknown>>();
  return {
    run<T>(kind: string, start: () => Promise<T>): Promise<T> {
      const known = running.get(kind);
      if (known) return known as Promise<T>;
      const work = start();
      running.set(kind, work);
      const forget = () => {
        if (running.get(kind) === work) running.delete(kind);
      };
      work.then(forget, forget);
      return work;
    },
    inFlight: (kind: string) => running.has(kind),
  };
}
