// Local-storage preferences of the pages. A read that fails counts as an
// absent key; a write that fails is dropped.

export const KEYS = {
  level: "velk-user-mode-v1",
  levelConfigured: "velk-user-mode-configured-v1",
  consent: "ostel-consent-v1",
  tourDismissed: "ostel.firstRunTour.dismissed",
  realtimeAutostart: "velk-antivirus-realtime-autostart-v1",
  updateAutoCheck: "velk-update-auto-check-v1",
  updateAutoCheckOld: "ostel-update-auto-check-v1",
} as const;

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // storage unavailable or full: the preference is simply not kept
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // as above
  }
}

/** Whether writes reach storage at all (the tour reads as dismissed without it). */
export function storageAvailable(): boolean {
  try {
    const s = store();
    if (!s) return false;
    const probe = "velk-storage-probe";
    s.setItem(probe, "1");
    s.removeItem(probe);
    return true;
  } catch {
    return false;
  }
}
