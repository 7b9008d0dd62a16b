import { afterEach, describe, expect, it } from "vitest";

import { chooseFolder, chooseOpenFile, chooseSaveLocation, setFolderResolver, setShellDialog } from "../src/lib/dialogs";

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  document.body.innerHTML = "";
});

describe("file and folder dialogs", () => {
  it("takes the desktop chooser's answer, and null as cancelled, without asking in the page", async () => {
    const asked: Array<[string, Record<string, unknown>]> = [];
    setShellDialog(async (op, args) => {
      asked.push([op, args]);
      return op === "open" ? "/home/tech/Client Files" : null;
    });
    expect(await chooseFolder("Choose folder to scan")).toBe("/home/tech/Client Files");
    expect(await chooseSaveLocation("Choose where to put this item back", "report.pdf")).toBeNull();
    expect(asked).toEqual([
      ["open", { title: "Choose folder to scan", directory: true, multiple: false }],
      ["save", { title: "Choose where to put this item back", defaultPath: "report.pdf" }],
    ]);
    expect(document.querySelector(".modal")).toBeNull();
  });

  it("asks in a labelled field when the shell has no chooser; cancelling yields null", async () => {
    setShellDialog(async () => {
      throw new Error("Unavailable: no file chooser on this desktop");
    });
    const pending = chooseSaveLocation("Choose where to put this item back", "report.pdf");
    await flush();
    const field = document.querySelector<HTMLInputElement>(".modal input.text-field")!;
    expect(field.value).toBe("report.pdf");
    expect(document.querySelector(".modal label")?.textContent).toContain("Full path for the file");
    [...document.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === "Cancel")!.click();
    expect(await pending).toBeNull();
    expect(document.querySelector(".modal")).toBeNull();

    const chosen = chooseFolder("Choose folder to scan");
    await flush();
    const input = document.querySelector<HTMLInputElement>(".modal input.text-field")!;
    input.value = "  /srv/share  ";
    document.querySelector<HTMLFormElement>(".modal form")!.requestSubmit();
    expect(await chosen).toBe("/srv/share");
  });

  it("passes one-file opens and filters to the chooser, and pre-fills the fallback inside Downloads", async () => {
    const asked: Array<[string, Record<string, unknown>]> = [];
    setShellDialog(async (op, args) => {
      asked.push([op, args]);
      return op === "open" ? ["/home/tech/Downloads/bundle.json"] : { path: "/home/tech/Desktop/r.pdf" };
    });
    const pdf = [{ name: "PDF", extensions: ["pdf"] }];
    expect(await chooseOpenFile("Import", [{ name: "VELK Handover", extensions: ["json"] }])).toBe("/home/tech/Downloads/bundle.json");
    expect(await chooseSaveLocation("Save report", "r.pdf", pdf)).toBe("/home/tech/Desktop/r.pdf");
    expect(asked).toEqual([
      ["open", { title: "Import", directory: false, multiple: false, filters: [{ name: "VELK Handover", extensions: ["json"] }] }],
      ["save", { title: "Save report", defaultPath: "r.pdf", filters: pdf }],
    ]);

    setShellDialog(async () => {
      throw new Error("Unavailable: no file chooser on this desktop");
    });
    for (const [folder, name, expected] of [
      ["/home/tech/Downloads", "r.pdf", "/home/tech/Downloads/r.pdf"],
      ["C:\\Users\\tech\\Downloads", "r.pdf", "C:\\Users\\tech\\Downloads\\r.pdf"],
      ["/home/tech/Downloads", "/srv/out/r.pdf", "/srv/out/r.pdf"],
    ]) {
      setFolderResolver(async (d) => (d === "download" ? folder : null));
      const pending = chooseSaveLocation("Save report", name, pdf);
      await flush();
      await flush();
      expect(document.querySelector<HTMLInputElement>(".modal input.text-field")!.value).toBe(expected);
      document.querySelector<HTMLFormElement>(".modal form")!.requestSubmit();
      expect(await pending).toBe(expected);
    }
    setFolderResolver(async () => {
      throw new Error("Unavailable");
    });
    const pending = chooseSaveLocation("Save report", "r.pdf");
    await flush();
    await flush();
    expect(document.querySelector<HTMLInputElement>(".modal input.text-field")!.value).toBe("r.pdf");
    [...document.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === "Cancel")!.click();
    expect(await pending).toBeNull();
  });
});
