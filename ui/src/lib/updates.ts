// Whether the opt-in update check is on. The core keeps the preference; the
// local keys only mirror it (the older key is folded in once and removed).

import { KEYS, readKey, removeKey, writeKey } from "./storage";

export interface UpdatePrefClient {
  updateCheckPrefGet: () => Promise<unknown>;
  updateCheckPrefSet: (args: { enabled: boolean }) => Promise<unknown>;
}

export async function autoCheckEnabled(client: UpdatePrefClient): Promise<boolean> {
  try {
    const pref = (await client.updateCheckPrefGet()) as { enabled?: unknown } | null;
    if (pref?.enabled === true) return true;
    const current = readKey(KEYS.updateAutoCheck);
    const older = readKey(KEYS.updateAutoCheckOld);
    if (current === "1" || older === "1") {
      await client.updateCheckPrefSet({ enabled: true });
      writeKey(KEYS.updateAutoCheck, "1");
      removeKey(KEYS.updateAutoCheckOld);
      return true;
    }
    if (current === "0" || older === "0") {
      writeKey(KEYS.updateAutoCheck, "0");
      removeKey(KEYS.updateAutoCheckOld);
    }
    return false;
  } catch {
    return false;
  }
}

export async function saveAutoCheck(client: UpdatePrefClient, enabled: boolean): Promise<void> {
  await client.updateCheckPrefSet({ enabled });
  writeKey(KEYS.updateAutoCheck, enabled ? "1" : "0");
  removeKey(KEYS.updateAutoCheckOld);
}
