import { describe, expect, it } from "vitest";
import { createFactoryClient, createHotkeysClient, createPowerClient, factoryChips } from "../../src/lib/daemon/clients";
import { methodAccessTable } from "../../src/lib/daemon/commands";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";

// The answers whose members the client reads before handing them on; every other method answers
// an object of its own.
const shapedAnswers: Record<string, unknown> = {
  "factory.target.identify": { chip: "nRF52840_xxAA", coreCount: 1 },
  "factory.burn": { bytes: 4096, chip: "nRF52840_xxAA" },
};

function rig(shellAnswers: Record<string, unknown> = {}) {
  const sent: { method: string; params: unknown }[] = [];
  const gates = new Gates();
  const invoke = createDispatcher(
    {
      call: async <T>(method: string, params?: unknown) => {
        sent.push({ method, params });
        return (shapedAnswers[method] ?? { ok: method }) as T;
      },
    },
    gates,
  ) as (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  const shellCalls: string[] = [];
  const shell = async (command: string) => {
    shellCalls.push(command);
    if (!(command in shellAnswers)) throw new Error(`Command ${command} not found`);
    return shellAnswers[command];
  };
  return { sent, gates, invoke, shell, shellCalls };
}

// Every operation with its arguments, the method it must reach and the params sent as given.
const factoryCases: [string, (c: ReturnType<typeof createFactoryClient>) => Promise<unknown>, string, unknown][] = [
  ["probeList", (c) => c.probeList(), "factory.probe.list", undefined],
  ["targetIdentify", (c) => c.targetIdentify("nRF52840_xxAA"), "factory.target.identify", { chip: "nRF52840_xxAA", probeSerial: null }],
  ["recordsList", (c) => c.recordsList(20), "factory.records.list", { limit: 20 }],
  ["recordsListFiltered", (c) => c.recordsListFiltered(5, { serial: "K1" }), "factory.records.list", { limit: 5, serial: "K1", disposition: null, from: null, to: null }],
  [
    "exportSummary",
    (c) => c.exportSummary({ from: "2026-03-04T00:00:00.000Z", to: "2026-03-05T00:00:00.000Z" }),
    "factory.records.exportSummary",
    { serial: null, disposition: null, from: "2026-03-04T00:00:00.000Z", to: "2026-03-05T00:00:00.000Z" },
  ],
  ["burn", (c) => c.burn({ chip: "STM32C071CBTx", imagePath: "/tmp/m.hex" }), "factory.burn", { chip: "STM32C071CBTx", imagePath: "/tmp/m.hex", format: null, allowErase: null, probeSerial: null }],
  ["verify", (c) => c.verify("K1", "1.2.0"), "factory.verify", { serial: "K1", expectedVersion: "1.2.0", expectedGitSha: null }],
  ["shipState", (c) => c.shipState("K1"), "factory.shipState", { serial: "K1" }],
  ["wizardStart", (c) => c.wizardStart("K1"), "factory.wizard.start", { serial: "K1" }],
  ["wizardStep", (c) => c.wizardStep("r1", { id: "hmi", status: "pass" }), "factory.wizard.step", { runId: "r1", step: { id: "hmi", status: "pass" } }],
  ["wizardShip", (c) => c.wizardShip("r1"), "factory.wizard.ship", { runId: "r1" }],
  ["wizardFinish", (c) => c.wizardFinish("r1", true), "factory.wizard.finish", { runId: "r1", shipOperatorConfirmed: true }],
  ["wizardFinish unconfirmed", (c) => c.wizardFinish("r1", null), "factory.wizard.finish", { runId: "r1", shipOperatorConfirmed: null }],
  ["settingsGet", (c) => c.settingsGet(), "factory.settings.get", undefined],
  ["settingsSet", (c) => c.settingsSet({ station: 2 }), "factory.settings.set", { settings: { station: 2 } }],
  ["syncStatus", (c) => c.syncStatus(), "factory.sync.status", undefined],
  ["syncSetKey", (c) => c.syncSetKey("k"), "factory.sync.setKey", { key: "k" }],
];

const powerCases: [string, (c: ReturnType<typeof createPowerClient>) => Promise<unknown>, string, unknown][] = [
  ["instrumentsList", (c) => c.instrumentsList(), "power.instruments.list", undefined],
  ["setRole", (c) => c.setRole("S1", "dut"), "power.instrument.setRole", { serial: "S1", role: "dut" }],
  ["monitorStart", (c) => c.monitorStart("S1"), "power.monitor.start", { serial: "S1" }],
  ["monitorStop", (c) => c.monitorStop("S1"), "power.monitor.stop", { serial: "S1" }],
  ["captureStart", (c) => c.captureStart({ sessionId: "s", label: "idle" }), "power.capture.start", { sessionId: "s", label: "idle" }],
  ["captureStop", (c) => c.captureStop("c1"), "power.capture.stop", { captureId: "c1" }],
  ["captureDelete", (c) => c.captureDelete("s", "c1"), "power.capture.delete", { sessionId: "s", captureId: "c1" }],
  ["captureRename", (c) => c.captureRename("s", "c1", "typing"), "power.capture.rename", { sessionId: "s", captureId: "c1", label: "typing" }],
  ["sessionRename", (c) => c.sessionRename("s", "bench"), "power.session.rename", { sessionId: "s", name: "bench" }],
  ["sessionList", (c) => c.sessionList(), "power.session.list", { limit: null }],
  ["sessionGet", (c) => c.sessionGet("s"), "power.session.get", { sessionId: "s" }],
  ["batteryLifeSet", (c) => c.batteryLifeSet("s", { capacityMah: 900 }), "power.batteryLife.set", { sessionId: "s", inputs: { capacityMah: 900 } }],
  ["fixtureRun", (c) => c.fixtureRun({ fixture: "keys" }), "power.fixture.run", { fixture: "keys" }],
  ["reviewWindow", (c) => c.reviewWindow({ fromMs: 1 }), "power.review.window", { fromMs: 1 }],
];

describe("the factory client", () => {
  it("names only methods of the manifest", () => {
    for (const [, , method] of factoryCases) expect(Object.hasOwn(methodAccessTable, method), method).toBe(true);
    expect(factoryChips).toEqual([
      { label: "Primary (nRF52840)", chip: "nRF52840_xxAA" },
      { label: "Motor (STM32C071)", chip: "STM32C071CBTx" },
    ]);
  });

  it.each(factoryCases)("%s is refused behind the closed gate and reaches its method once the mode is on", async (_name, run, method, params) => {
    const r = rig({ factory_mode_enabled: true });
    const client = createFactoryClient(r.invoke, r.gates, r.shell);
    await expect(run(client)).rejects.toThrow(/^factory command "ipc_factory_[a-z_]+" is unavailable in this build$/);
    expect(r.sent).toEqual([]);
    expect(await client.enabled()).toBe(true);
    await run(client);
    expect(r.sent).toEqual([params === undefined ? { method, params: undefined } : { method, params }]);
  });

  it.each([
    [{ factory_mode_enabled: false }, false],
    [{ factory_mode_enabled: "true" }, false],
    [{}, false],
  ])("keeps the gate closed when the shell answers %j", async (answers, open) => {
    const r = rig(answers);
    const client = createFactoryClient(r.invoke, r.gates, r.shell);
    expect(await client.enabled()).toBe(open);
    expect(r.gates.factoryOpen).toBe(open);
    expect(r.shellCalls).toEqual(["factory_mode_enabled"]);
  });
});

describe("the bench power client", () => {
  it.each(powerCases)("%s is refused behind the closed gate and passes through under its own name", async (_name, run, method, params) => {
    expect(Object.hasOwn(methodAccessTable, method)).toBe(true);
    const r = rig({ bench_power_enabled: true });
    const client = createPowerClient(r.invoke, r.gates, r.shell);
    await expect(run(client)).rejects.toThrow(`power command "${method}" is unavailable in this build`);
    expect(await client.enabled()).toBe(true);
    await run(client);
    expect(r.sent).toEqual([{ method, params }]);
  });

  it("stays closed when the shell cannot say", async () => {
    const r = rig();
    expect(await createPowerClient(r.invoke, r.gates, r.shell).enabled()).toBe(false);
    expect(r.gates.powerOpen).toBe(false);
  });
});

describe("the hotkeys client", () => {
  it("asks the shell and follows its status event", async () => {
    const calls: [string, unknown][] = [];
    const heard: unknown[] = [];
    let handler: ((p: unknown) => void) | null = null;
    const client = createHotkeysClient(
      async (command, args) => (calls.push([command, args]), []),
      (event, h) => {
        expect(event).toBe("hotkeys://status");
        handler = h;
        return () => (handler = null);
      },
    );
    await client.get();
    await client.set("open-plexo", "Ctrl+Alt+P");
    await client.reset();
    expect(calls).toEqual([
      ["hotkeys_get", undefined],
      ["hotkeys_set", { actionId: "open-plexo", accelerator: "Ctrl+Alt+P" }],
      ["hotkeys_reset", undefined],
    ]);
    const off = client.onStatus((rows) => heard.push(rows));
    handler!([{ id: "open-plexo", registered: true }]);
    off();
    expect(handler).toBeNull();
    expect(heard).toEqual([[{ id: "open-plexo", registered: true }]]);
  });
});
