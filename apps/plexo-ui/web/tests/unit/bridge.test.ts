import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, invoke, listen } from "../../src/plexo";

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
