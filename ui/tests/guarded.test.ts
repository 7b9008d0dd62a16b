import { describe, expect, it, vi } from "vitest";
import { executeGuarded, requestGuardedAction, type GuardedDeps, type GuardedRequest } from "../src/lib/guarded";

function deps(windows = true) {
  const log = vi.fn(async () => undefined);
  const createSnapshot = vi.fn(async () => ({ ok: true, summary: "Restore point created", detail: "RP 12", command: "disk_create_snapshot" }));
  return { log, createSnapshot, windows } satisfies GuardedDeps;
}

const result = { ok: true, summary: "Moved 3 items", detail: "3 items into batch b1", command: "cleanup_reclaim" };

function request(extra: Partial<GuardedRequest> = {}): GuardedRequest {
  return { module: "Storage & Cleanup", title: "Set aside", undoHint: "Restore from Live Monitor", run: async () => result, ...extra };
}

describe("guarded action", () => {
  it("takes a restore point first when offered and ticked", async () => {
    const d = deps();
    const onDone = vi.fn();
    await executeGuarded(request({ offerSnapshot: true, onDone }), { secondary: false, snapshot: true }, d);
    expect(d.createSnapshot).toHaveBeenCalledWith("VELK before change");
    expect(d.log.mock.calls.map((c) => c[0])).toEqual([
      { module: "Storage & Cleanup", kind: "action", summary: "Restore point created", command: "disk_create_snapshot", result: "RP 12\nLocation: local restore point when Windows exposes one." },
      { module: "Storage & Cleanup", kind: "action", summary: "Moved 3 items", command: "cleanup_reclaim", result: "3 items into batch b1", undoHint: "Restore from Live Monitor" },
    ]);
    expect(onDone).toHaveBeenCalledWith(result);
  });

  it.each([
    ["unticked box", { offerSnapshot: true }, false],
    ["irreversible action", { offerSnapshot: true, irreversible: true }, true],
    ["no snapshot offered", {}, true],
  ])("makes no snapshot for %s", async (_name, extra, ticked) => {
    const d = deps();
    await executeGuarded(request(extra), { secondary: false, snapshot: ticked }, d);
    expect(d.createSnapshot).not.toHaveBeenCalled();
  });

  it.each([
    [true, "VELK before change (silent restore point)", "Location: local restore point when Windows exposes one."],
    [false, "VELK before change (silent local snapshot)", "Location: local snapshot on the boot volume."],
  ])("uses the silent note when the toggle is hidden (windows %s)", async (windows, note, location) => {
    const d = deps(windows);
    await executeGuarded(request({ offerSnapshot: true, hideSnapshotToggle: true }), { secondary: false, snapshot: true }, d);
    expect(d.createSnapshot).toHaveBeenCalledWith(note);
    expect((d.log.mock.calls[0]![0] as { result: string }).result.endsWith(location)).toBe(true);
  });

  it("logs irreversible and secondary actions without an undo hint", async () => {
    const d = deps();
    await executeGuarded(request({ irreversible: true, sessionLogHint: "batch b1" }), { secondary: false, snapshot: true }, d);
    const secondaryRun = vi.fn(async () => ({ ...result, summary: "Deleted" }));
    await executeGuarded(request({ offerSnapshot: true, secondary: { label: "Delete", irreversible: true, run: secondaryRun } }), { secondary: true, snapshot: true }, d);
    expect(d.createSnapshot).not.toHaveBeenCalled();
    expect(d.log.mock.calls.map((c) => c[0])).toEqual([
      expect.objectContaining({ kind: "irreversible", summary: "Moved 3 items · batch b1", undoHint: null }),
      expect.objectContaining({ kind: "irreversible", summary: "Deleted", undoHint: null }),
    ]);
  });

  it("keeps the dialog open and usable when the action throws, and cancels on Escape", async () => {
    const d = deps();
    let fail = true;
    const pending = requestGuardedAction(
      request({ run: async () => { if (fail) throw new Error("Command cleanup_reclaim not found"); return result; } }),
      d,
    );
    const dialog = document.querySelector<HTMLElement>("[role=dialog]")!;
    expect(dialog.textContent).toContain("Undo: Restore from Live Monitor");
    expect(dialog.textContent).toContain("Module \u201cStorage & Cleanup\u201d — action will be appended to the session log with command result.");
    const proceed = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Proceed")!;
    proceed.click();
    await vi.waitFor(() => expect(dialog.querySelector("[role=alert]")?.textContent).toBe("Command cleanup_reclaim not found"));
    expect(document.body.contains(dialog)).toBe(true);
    expect(proceed.disabled).toBe(false);
    expect(d.log).not.toHaveBeenCalled();
    fail = false;
    proceed.click();
    await expect(pending).resolves.toEqual(result);
    expect(document.querySelector("[role=dialog]")).toBeNull();

    const cancelled = requestGuardedAction(request({ irreversible: true, offerSnapshot: true }), d);
    const second = document.querySelector<HTMLElement>("[role=dialog]")!;
    expect(second.textContent).toContain("Irreversible — not moved to VELK quarantine. Cannot be undone here.");
    expect(second.textContent).not.toContain("Undo:");
    expect(second.querySelector("input[type=checkbox]")).toBeNull();
    second.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await expect(cancelled).resolves.toBeNull();
  });
});
