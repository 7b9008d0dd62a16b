import { afterEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const invokeBytes = vi.fn();
vi.mock("../src/client", () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  invokeBytes: (...a: unknown[]) => invokeBytes(...a),
  listen: () => () => undefined,
}));

import { setShellDialog } from "../src/lib/dialogs";
import { readTextFile, saveBytesAs, saveTextAs, writeFile } from "../src/lib/files";

afterEach(() => {
  invoke.mockReset();
  invokeBytes.mockReset();
});

describe("file access through the shell", () => {
  it("sends the shell's commands and rejects with the shell's own text", async () => {
    invoke.mockResolvedValueOnce("hello");
    expect(await readTextFile("/home/t/Downloads/a.txt")).toBe("hello");
    expect(invoke).toHaveBeenCalledWith("plugin:fs|read_text_file", { path: "/home/t/Downloads/a.txt" });
    const bytes = new Uint8Array([0, 1, 255]);
    invokeBytes.mockResolvedValueOnce(null);
    await writeFile("/home/t/Downloads/a.bin", bytes);
    expect(invokeBytes).toHaveBeenCalledWith("plugin:fs|write_file", bytes, { path: "/home/t/Downloads/a.bin" });
    invoke.mockRejectedValueOnce(new Error("Not allowed: /etc/x is outside Downloads and Desktop"));
    await expect(readTextFile("/etc/x")).rejects.toThrow("Not allowed: /etc/x is outside Downloads and Desktop");
  });

  it("saves after the chooser, writes nothing when it is cancelled, and reports a refused write", async () => {
    setShellDialog(async () => null);
    expect(await saveTextAs({ title: "Save", defaultName: "a.json", contents: "{}" })).toEqual({ outcome: "cancelled" });
    expect(invoke).not.toHaveBeenCalled();

    setShellDialog(async () => "/home/t/Desktop/a.json");
    invoke.mockResolvedValueOnce(null);
    expect(await saveTextAs({ title: "Save", defaultName: "a.json", contents: "{}" })).toEqual({ outcome: "saved", path: "/home/t/Desktop/a.json" });
    expect(invoke).toHaveBeenCalledWith("plugin:fs|write_text_file", { path: "/home/t/Desktop/a.json", contents: "{}" });

    invokeBytes.mockRejectedValueOnce("disk full");
    expect(await saveBytesAs({ title: "Save", defaultName: "a.pdf", bytes: new Uint8Array([1]) })).toEqual({ outcome: "failed", error: "disk full" });
  });
});
