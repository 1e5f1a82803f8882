import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { installFakeBridge, invoke, listen } from "../../src/plexo";
import { DEFAULT_WEB_API_BASE, webApiBase } from "../../src/lib/account/web_api_base";

// The typed bridge wrappers over the page API the shell injects.
describe("shell bridge wrappers", () => {
  beforeEach(() => {
    (globalThis as { window?: unknown }).window = globalThis;
  });
  afterEach(() => {
    delete (globalThis as { __PLEXO__?: unknown }).__PLEXO__;
  });

  it("fails outside the shell", () => {
    expect(() => invoke("host_os", {})).toThrow("not running inside the Scrivanta Plexo shell");
  });

  it("passes commands and their arguments to the shell", async () => {
    const seen: unknown[] = [];
    installFakeBridge({ set_onboarding_complete: (args) => (seen.push(args), null), host_os: () => "linux" });
    expect(await invoke("host_os", {})).toBe("linux");
    expect(await invoke("set_onboarding_complete", { complete: true })).toBeNull();
    expect(seen).toEqual([{ complete: true }]);
    await expect(invoke("hotkeys_get", {})).rejects.toBe("Command hotkeys_get not found");
  });

  it("delivers events until the listener is removed", () => {
    const fake = installFakeBridge({});
    const heard: unknown[] = [];
    const stop = listen("tray://action", (payload) => heard.push(payload));
    fake.emit("tray://action", "open");
    fake.emit("hotkeys://action", "ignored");
    stop();
    fake.emit("tray://action", "late");
    expect(heard).toEqual(["open"]);
  });
});

// The shell writes its settings into the real bridge script in place of its mark; the account
// layer's web API origin is the one it names.
describe("the web API origin the shell hands the pages", () => {
  const bridge = readFileSync(new URL("../../bridge.js", import.meta.url), "utf8");
  afterEach(() => {
    (globalThis as { window?: unknown }).window = globalThis;
  });

  it.each<[string, string | null, string]>([
    ["outside the shell", null, DEFAULT_WEB_API_BASE],
    ["a shell that names none", "{}", DEFAULT_WEB_API_BASE],
    ["a loopback stand-in", '{"parcelonApiBase":"http://127.0.0.1:8123"}', "http://127.0.0.1:8123"],
    ["another https origin", '{"parcelonApiBase":"https://api.example.test"}', "https://api.example.test"],
    ["a value that is no address", '{"parcelonApiBase":"not an address"}', DEFAULT_WEB_API_BASE],
  ])("%s", (_name, settings, origin) => {
    expect(bridge.split("/* the shell's settings */ {}")).toHaveLength(2);
    // A page of its own: the bridge's object cannot be taken off a window again.
    const page: Record<string, unknown> = {};
    page.top = page;
    if (settings !== null) runInNewContext(bridge.replace("/* the shell's settings */ {}", settings), { window: page });
    (globalThis as { window?: unknown }).window = page;
    expect(webApiBase()).toBe(origin);
    expect(DEFAULT_WEB_API_BASE).toBe("https://api.parcelon.app");
  });
});
