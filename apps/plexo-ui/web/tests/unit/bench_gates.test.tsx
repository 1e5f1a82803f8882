// @vitest-environment jsdom
// The bench power and factory pages in a build whose shell keeps their gates closed, and in one
// that opens them: the notices, what shows while the shell has not answered, and the gate.
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import type { BenchClients } from "../../src/pages/bench/bench_clients";
import { FACTORY_NOTICE_LEAD, FactoryModePage } from "../../src/pages/bench/FactoryModePage";
import { POWER_NOTICE_LEAD, PowerPage } from "../../src/pages/bench/PowerPage";
import { buttonNamed, click, FakeFrame, held, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

interface Rig {
  gates: Gates;
  clients: BenchClients;
  sent: string[];
}

function rig(shell: (command: string) => Promise<unknown>): Rig {
  const gates = new Gates();
  const sent: string[] = [];
  const invoke = createDispatcher({ call: async (method: string) => (sent.push(method), {}) as never }, gates) as (c: string, a?: Record<string, unknown>) => Promise<unknown>;
  return { gates, sent, clients: { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) } };
}

function render(r: Rig, node: ReactNode, frame = new FakeFrame()) {
  m.render(appStack(node, { frame, clients: r.clients, router: true }));
}

const text = () => m.host.textContent ?? "";

describe("the bench power page", () => {
  it.each<[string, () => Promise<unknown>, boolean]>([
    ["answers false", async () => false, false],
    ["fails", async () => Promise.reject(new Error("Command bench_power_enabled not found")), false],
    ["answers a non-boolean", async () => "yes", false],
    ["answers true", async () => true, true],
  ])("the shell %s", async (_what, answer, open) => {
    const asked: string[] = [];
    const r = rig((command) => (asked.push(command), answer()));
    render(r, <PowerPage />);
    await settle();
    expect(asked).toEqual(["bench_power_enabled"]);
    expect(r.gates.powerOpen).toBe(open);
    expect(r.gates.factoryOpen).toBe(false);
    expect(m.host.querySelector("h1")!.textContent).toBe("Bench Power Test");
    expect(m.host.querySelector('[data-testid="power-closed"]') !== null).toBe(!open);
    if (open) return;
    const notice = m.host.querySelector('[data-testid="power-closed"]')!.textContent;
    expect(notice.startsWith(POWER_NOTICE_LEAD)).toBe(true);
    expect(notice).toContain("the Joulescope power lab — live charts, labeled captures, and per-condition battery-life.");
    // Only the title, "Back" and the notice.
    expect(Array.from(m.host.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Back"]);
    expect(r.sent).toEqual([]);
    await expect(r.clients.power.sessionList(50)).rejects.toThrow('power command "power.session.list" is unavailable in this build');
    expect(r.sent).toEqual([]);
  });

  it("goes back to the overview", async () => {
    const r = rig(async () => false);
    render(r, <PowerPage />);
    await settle();
    click(buttonNamed(m.host, "Back"));
    expect(window.location.hash).toBe("#/overview");
  });
});

describe("the factory mode page", () => {
  it("shows only its header while the shell has not answered, then Exit and the notice", async () => {
    const answer = held<unknown>();
    const r = rig(() => answer.promise);
    render(r, <FactoryModePage />);
    await settle();
    expect(text()).toBe("Factory Mode");
    answer.resolve(false);
    await settle();
    expect(r.gates.factoryOpen).toBe(false);
    const notice = m.host.querySelector('[data-testid="factory-closed"]')!.textContent;
    expect(notice.startsWith(FACTORY_NOTICE_LEAD)).toBe(true);
    expect(notice).toContain("an internal build of the application together with a factory build of the service");
    expect(notice).toContain("Probe programming, burn, verify and ship tools");
    expect(Array.from(m.host.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Exit"]);
    // Every factory call is refused with the client's text and nothing reaches the service.
    await expect(r.clients.factory.probeList()).rejects.toThrow('factory command "ipc_factory_probe_list" is unavailable in this build');
    await expect(r.clients.factory.wizardStart("BV25010001")).rejects.toThrow('factory command "ipc_factory_wizard_start" is unavailable in this build');
    expect(r.sent).toEqual([]);
    click(buttonNamed(m.host, "Exit"));
    expect(window.location.hash).toBe("#/overview");
  });

  it("opens the factory gate, and only that one, when the shell says this is a factory build", async () => {
    const r = rig(async (command) => command === "factory_mode_enabled");
    render(r, <FactoryModePage />);
    await settle();
    expect(r.gates.factoryOpen).toBe(true);
    expect(r.gates.powerOpen).toBe(false);
    expect(m.host.querySelector('[data-testid="factory-closed"]')).toBeNull();
    // The open page reads the station's settings; every later call reaches the service too.
    await r.clients.factory.probeList();
    expect(r.sent).toEqual(["factory.settings.get", "factory.probe.list"]);
  });
});
