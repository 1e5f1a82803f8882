import { describe, expect, it } from "vitest";
import { hostFromUserAgent, pngBase64, shareCard, shareLabels, type ShareDeps } from "../../src/lib/shell/share";

function deps(overrides: Partial<ShareDeps> = {}) {
  const log: unknown[] = [];
  const d: ShareDeps & { log: unknown[] } = {
    log,
    inShell: true,
    host: "linux",
    renderPng: async () => new Uint8Array([137, 80, 78, 71]),
    invoke: async (command, args) => (log.push([command, args]), command === "write_share_image" ? "/home/u/Downloads/typing-test.png" : null),
    reveal: async (path) => void log.push(["reveal", path]),
    nativeShare: async (path, mime) => void log.push(["share", path, mime]),
    copyText: async (text) => void log.push(["copy", text]),
    ...overrides,
  };
  return d;
}
const abort = Object.assign(new Error("cancelled"), { name: "AbortError" });
const refuse = async () => Promise.reject(new Error("no"));

describe("sharing a card", () => {
  it("saves to downloads and reveals it on Linux", async () => {
    const d = deps();
    expect(await shareCard(d, "62 wpm")).toBe("saved");
    expect(d.log).toEqual([
      ["write_share_image", { stem: "typing-test", pngBase64: "iVBORw==", destination: "downloads" }],
      ["reveal", "/home/u/Downloads/typing-test.png"],
    ]);
    expect(shareLabels.saved).toBe("Saved to Downloads");
  });

  it.each([
    ["windows", {}, "shown"],
    ["macos", {}, "shared"],
    ["macos", { nativeShare: async () => Promise.reject(abort) }, "cancelled"],
    ["macos", { nativeShare: refuse }, "copied"],
    ["linux", { renderPng: refuse }, "copied"],
    ["linux", { invoke: refuse }, "copied"],
    ["linux", { invoke: refuse, copyText: refuse }, "failed"],
    ["linux", { reveal: refuse }, "saved"],
  ] as const)("on %s with %o gives %s", async (host, overrides, result) => {
    expect(await shareCard(deps({ host, ...(overrides as Partial<ShareDeps>) }), "text")).toBe(result);
  });

  it("needs the desktop app", async () => {
    await expect(shareCard(deps({ inShell: false }), "t")).rejects.toThrow("sharing needs the desktop app");
  });

  it("encodes large cards in slices", () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    expect(pngBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
  ])("reads %s as %s", (ua, host) => expect(hostFromUserAgent(ua)).toBe(host));
});
