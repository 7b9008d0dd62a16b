import { beforeEach, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../src/client", () => ({ invoke: (...a: unknown[]) => invoke(...a), listen: () => () => undefined }));

function setup(reducedMotion: boolean) {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  window.matchMedia = ((q: string) => ({ matches: reducedMotion && q.includes("reduce") })) as unknown as typeof window.matchMedia;
}

beforeEach(() => {
  invoke.mockReset();
  vi.useFakeTimers();
});

it("with reduced motion completes at once, without waiting for the version, then renders nothing", async () => {
  setup(true);
  let settle: (v: unknown) => void = () => undefined;
  invoke.mockImplementation((command: string) => (command === "splash_complete" ? new Promise((r) => (settle = r)) : new Promise(() => undefined)));
  await import("../src/splash");
  await vi.advanceTimersByTimeAsync(0);
  expect(invoke.mock.calls.map((c) => c[0])).toEqual(["plugin:app|version", "splash_complete"]);
  expect(document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("100");
  settle(null);
  await vi.advanceTimersByTimeAsync(0);
  expect(document.getElementById("root")?.childElementCount).toBe(0);
});

it("shows the version at 70 %, completes after 1.8 s and hides even when completion fails", async () => {
  setup(false);
  invoke.mockImplementation(async (command: string) => {
    if (command === "plugin:app|version") return "9.8.7";
    throw new Error("splash_complete failed");
  });
  await import("../src/splash");
  await vi.advanceTimersByTimeAsync(0);
  expect(document.querySelector(".splash-line")?.textContent).toBe("v9.8.7");
  expect(document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("70");
  await vi.advanceTimersByTimeAsync(1799);
  expect(invoke).not.toHaveBeenCalledWith("splash_complete");
  await vi.advanceTimersByTimeAsync(1);
  expect(invoke).toHaveBeenCalledWith("splash_complete");
  await vi.advanceTimersByTimeAsync(0);
  expect(document.getElementById("root")?.childElementCount).toBe(0);
});
