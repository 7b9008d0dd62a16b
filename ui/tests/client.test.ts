import { describe, expect, it, vi } from "vitest";

import { invokeBytes } from "../src/client";

describe("the shell client", () => {
  it("sends a raw byte body with its arguments percent-encoded in one header", async () => {
    window.location.hash = "#velk-launch=00ff";
    const sent: Array<{ url: string; init: RequestInit }> = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push({ url, init });
      if (url === "/__velk/session") return new Response(JSON.stringify({ key: "k1", label: "main" }));
      if (url === "/__velk/events") return new Response(null, { status: 404 });
      return new Response("null", { headers: { "X-Velk-Outcome": "resolved" } });
    });
    const bytes = new Uint8Array([0, 255, 37]);
    expect(await invokeBytes("plugin:fs|write_file", bytes, { path: "/home/t/Downloads/é 100%.pdf" })).toBeNull();
    const call = sent.find((s) => s.url.startsWith("/__velk/invoke/"))!;
    expect(call.url).toBe("/__velk/invoke/plugin%3Afs%7Cwrite_file");
    const headers = call.init.headers as Record<string, string>;
    expect(headers["Content-Type"]).toBe("application/octet-stream");
    expect(headers["X-Velk-Key"]).toBe("k1");
    expect(JSON.parse(decodeURIComponent(headers["X-Velk-Args"]))).toEqual({ path: "/home/t/Downloads/é 100%.pdf" });
    expect(/^[\x21-\x7e]*$/.test(headers["X-Velk-Args"])).toBe(true);
    expect(call.init.body).toBe(bytes);
    vi.unstubAllGlobals();
  });
});
