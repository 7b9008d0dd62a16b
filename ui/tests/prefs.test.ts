import { beforeEach, describe, expect, it, vi } from "vitest";
import { isExpertLocked, levelAllows, moduleById, MODULES, readStoredLevel } from "../src/lib/modules";
import { KEYS, readKey, writeKey } from "../src/lib/storage";
import { autoCheckEnabled, saveAutoCheck } from "../src/lib/updates";
import { websiteAllowed } from "../src/lib/website";
import { formatBytes } from "../src/lib/format";

beforeEach(() => localStorage.clear());

describe("levels", () => {
  it.each([
    ["pro", "toolbox", true],
    ["pro", "vitals", false],
    ["easy", "toolbox", false],
    ["expert", "toolbox", false],
  ] as const)("at %s, %s locked: %s", (level, id, locked) => {
    expect(isExpertLocked(level, id)).toBe(locked);
  });

  it.each([
    ["easy", "malware", true],
    ["easy", "vitals", false],
    ["pro", "vitals", true],
    ["pro", "diagnostics", false],
    ["expert", "diagnostics", true],
  ] as const)("%s allows %s: %s", (level, id, allowed) => {
    expect(levelAllows(level, id)).toBe(allowed);
  });

  it.each([
    [null, null, { level: "easy", configured: false }],
    ["pro", null, { level: "easy", configured: false }],
    ["pro", "1", { level: "pro", configured: true }],
    ["Expert", "1", { level: "easy", configured: false }],
    ["admin", "1", { level: "easy", configured: false }],
  ])("stored level %s with flag %s reads as %j", (level, flag, expected) => {
    if (level !== null) writeKey(KEYS.level, level);
    if (flag !== null) writeKey(KEYS.levelConfigured, flag);
    expect(readStoredLevel()).toEqual(expected);
  });

  it("falls back to fieldcare for an unknown module and keeps catalogue order", () => {
    expect(moduleById("nope").id).toBe("fieldcare");
    expect(MODULES[0]!.id).toBe("fieldcare");
    expect(MODULES.at(-1)!.id).toBe("healthtrends");
    expect(new Set(MODULES.map((m) => m.id)).size).toBe(MODULES.length);
  });

  it("reads every key as absent when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readKey(KEYS.consent)).toBeNull();
    expect(() => writeKey(KEYS.consent, "1")).not.toThrow();
    expect(readStoredLevel().configured).toBe(false);
    spy.mockRestore();
  });
});

describe("update-check preference", () => {
  const client = (enabled: unknown, setFails = false) => ({
    updateCheckPrefGet: vi.fn(async () => {
      if (enabled instanceof Error) throw enabled;
      return { enabled };
    }),
    updateCheckPrefSet: vi.fn(async () => {
      if (setFails) throw new Error("save failed");
      return {};
    }),
  });

  it("is on when the core says so", async () => {
    const c = client(true);
    expect(await autoCheckEnabled(c)).toBe(true);
    expect(c.updateCheckPrefSet).not.toHaveBeenCalled();
  });

  it("folds the older mirror key into the core preference", async () => {
    localStorage.setItem(KEYS.updateAutoCheckOld, "1");
    const c = client(false);
    expect(await autoCheckEnabled(c)).toBe(true);
    expect(c.updateCheckPrefSet).toHaveBeenCalledWith({ enabled: true });
    expect([readKey(KEYS.updateAutoCheck), readKey(KEYS.updateAutoCheckOld)]).toEqual(["1", null]);
  });

  it("keeps an explicit off and answers no", async () => {
    localStorage.setItem(KEYS.updateAutoCheckOld, "0");
    expect(await autoCheckEnabled(client(false))).toBe(false);
    expect([readKey(KEYS.updateAutoCheck), readKey(KEYS.updateAutoCheckOld)]).toEqual(["0", null]);
  });

  it("answers no on any failure", async () => {
    expect(await autoCheckEnabled(client(new Error("Command update_check_pref_get not found")))).toBe(false);
    localStorage.setItem(KEYS.updateAutoCheck, "1");
    expect(await autoCheckEnabled(client(false, true))).toBe(false);
  });

  it("writes the mirror only after the core stored the choice", async () => {
    localStorage.setItem(KEYS.updateAutoCheckOld, "0");
    await expect(saveAutoCheck(client(false, true), true)).rejects.toThrow();
    expect(readKey(KEYS.updateAutoCheck)).toBeNull();
    await saveAutoCheck(client(false), true);
    expect([readKey(KEYS.updateAutoCheck), readKey(KEYS.updateAutoCheckOld)]).toEqual(["1", null]);
  });
});

it.each([
  ["https://velk.example/", true],
  ["https://velk.example", true],
  ["https://VELK.example/", true],
  ["http://velk.example/", false],
  ["https://velk.example:8443/", false],
  ["https://velk.example/download", false],
  ["https://velk.example/?q=1", false],
  ["https://velk.example/#top", false],
  ["https://velk.example/?", false],
  ["https://user:pw@velk.example/", false],
  ["https://velk.example.evil.test/", false],
  ["javascript:alert(1)", false],
  ["not a url", false],
])("website address %s allowed: %s", (address, allowed) => {
  expect(websiteAllowed(address, "velk.example")).toBe(allowed);
});

it.each([
  [-1, "0 B"], [Number.NaN, "0 B"], [Number.POSITIVE_INFINITY, "0 B"], [0, "0 B"], [1023, "1023 B"],
  [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"], [1073741824, "1.00 GB"], [5.5 * 1073741824, "5.50 GB"],
])("formatBytes(%s) is %s", (value, text) => {
  expect(formatBytes(value)).toBe(text);
});
