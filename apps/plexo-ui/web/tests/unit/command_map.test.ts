import { describe, expect, it } from "vitest";
import { commandExceptions, commandMethodMap, effectiveBoundMs, methodAccessTable, methodBoundTable, ruleCommandName, ruleMethods, snakeCaseKeys } from "../../src/lib/daemon/commands";
import { readMethodTable } from "../../scripts/manifest.mjs";

describe("command map", () => {
  it("holds 184 commands: 152 by the naming rule and 32 exceptions", () => {
    expect(Object.keys(commandMethodMap)).toHaveLength(184);
    expect(new Set(ruleMethods).size).toBe(152);
    expect(Object.keys(commandExceptions)).toHaveLength(32);
    const byRule = Object.entries(commandMethodMap).filter(([command, method]) => command === ruleCommandName(method));
    expect(byRule).toHaveLength(152);
  });

  it.each([
    ["device.offlineUpdate.start", "ipc_device_offline_update_start"],
    ["devices.activeKeyboard.set", "ipc_devices_active_keyboard_set"],
    ["parcelon.auth.signIn.methods", "ipc_parcelon_auth_sign_in_methods"],
    ["keymap.reviewImport", "ipc_keymap_review_import"],
    ["device.drumLed.setAll", "ipc_device_drum_led_set_all"],
  ])("names %s %s by the rule", (method, command) => {
    expect(ruleCommandName(method)).toBe(command);
    expect(commandMethodMap[command]).toBe(method);
  });

  it.each(Object.entries(commandExceptions))("maps the exception %s to %s", (command, method) => {
    expect(commandMethodMap[command]).toBe(method);
    expect(ruleCommandName(method)).not.toBe(command);
  });

  it("maps only to methods of the manifest", () => {
    const unknown = Object.values(commandMethodMap).filter((m) => !Object.hasOwn(methodAccessTable, m));
    expect(unknown).toEqual([]);
  });

  it.each([
    [{ deviceId: "k1" }, { device_id: "k1" }],
    [{ bundleBase64: "AA==" }, { bundle_base64: "AA==" }],
    [{ subscriptionId: "s" }, { subscription_id: "s" }],
    [
      { device_id: "x", slug: "a" },
      { device_id: "x", slug: "a" },
    ],
    [{ keymap: { layerCount: 2 } }, { keymap: { layerCount: 2 } }],
  ])("converts the top-level keys of %j", (args, sent) => {
    expect(snakeCaseKeys(args)).toEqual(sent);
  });
});

describe("manifest copy", () => {
  const rows = readMethodTable();
  it("agrees with the service's method table", () => {
    expect(rows).toHaveLength(224);
    expect(Object.keys(methodAccessTable)).toEqual(rows.map((r) => r.name));
    for (const r of rows) expect(methodAccessTable[r.name]).toBe(r.access);
    expect(methodBoundTable).toEqual(Object.fromEntries(rows.filter((r) => r.bound !== null).map((r) => [r.name, r.bound])));
    expect(Object.keys(methodBoundTable)).toHaveLength(40);
  });
});

describe("call bounds", () => {
  it.each([
    ["device.drafts.get", undefined, 375000],
    ["device.drafts.put", undefined, 148150],
    ["keymap.set", undefined, 103000],
    ["parcelon.sync.resolve", undefined, 13000],
    ["diagnostics.logs.tail", undefined, 18000],
    ["parcelon.sync.resolve", 60000, 60000],
    ["devices.list", undefined, 10000],
    ["devices.list", 2500, 2500],
  ] as const)("%s asked for %s waits %i ms", (method, asked, bound) => {
    expect(effectiveBoundMs(method, asked, 10000)).toBe(bound);
  });
});
