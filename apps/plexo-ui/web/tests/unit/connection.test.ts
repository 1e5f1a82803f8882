import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DaemonConnection, type ConnectionStatus } from "../../src/lib/daemon/connection";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import { subscribeTopic } from "../../src/lib/daemon/subscribe";
import { versionInRange } from "../../src/lib/daemon/version";
import { FakeService } from "./fake_socket";

const endpoint = { url: "ws://127.0.0.1:4000/ws", token: "s3cret" };

function setup(options: Partial<ConstructorParameters<typeof DaemonConnection>[0]> = {}) {
  const service = new FakeService();
  const statuses: ConnectionStatus[] = [];
  const connection = new DaemonConnection({
    resolveEndpoint: () => endpoint,
    random: () => 0,
    WebSocketImpl: service.Impl,
    onStatus: (s) => statuses.push(s),
    ...options,
  });
  return { service, statuses, connection };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("version range", () => {
  it.each([
    ["1.0.1", "1.0.0", "1.9.9", true],
    ["1.0.1", "1.0.1", "1.0.1", true],
    ["1.0.1-beta.2", "1.0.1", "1.0.1", true],
    ["1.0.1+build7", "1.0.2", "2.0.0", false],
    ["1.10.0", "1.9.0", "1.9.99", false],
    ["2.0.0", "1.0.0", "10.0.0", true],
  ])("%s within [%s, %s] is %s", (version, min, max, inRange) => {
    expect(versionInRange(version, min, max)).toEqual({ ok: true, inRange });
  });
  it.each(["1.0", "1.0.x", "1.0.0.0", "", "v1.0.0"])("%j does not parse", (bad) => {
    expect(versionInRange("1.0.1", bad, "9.9.9")).toEqual({ ok: false, error: `invalid semver for compatibility check: ${bad}` });
  });
});

describe("DaemonConnection", () => {
  it("shakes hands as plexo-ui with its build id and the token in the address", async () => {
    const { service, connection } = setup({ buildId: "0abc123" });
    const seen: ConnectionStatus[] = [];
    connection.subscribeStatus((s) => seen.push(s));
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(service.urls).toEqual(["ws://127.0.0.1:4000/ws?token=s3cret"]);
    expect(service.received[0]).toEqual({
      method: "system.handshake",
      params: { client_version: "1.0.1", client_kind: "plexo-ui", build_id: "0abc123" },
      hasParams: true,
    });
    expect(seen).toEqual([
      { kind: "disconnected", reason: "starting" },
      { kind: "connected", daemon_version: "1.0.1", channel: "stable", transport: "ws", build_id: "abc1234" },
    ]);
  });

  it("reconnects after a loss at 0.5, 1, 2, 4, 8, 15 and 15 s", async () => {
    const attempts: number[] = [];
    const { service, connection } = setup({ resolveEndpoint: () => (attempts.push(Date.now()), endpoint) });
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(service.sockets).toHaveLength(1);
    service.refuse = true;
    const lost = Date.now();
    service.last.close();
    await vi.advanceTimersByTimeAsync(60000);
    const gaps = attempts.slice(1).map((t, i) => t - (i === 0 ? lost : attempts[i]));
    expect(gaps).toEqual([500, 1000, 2000, 4000, 8000, 15000, 15000]);
    expect(connection.status).toEqual({
      kind: "disconnected",
      reason: "ws connect failed: refused ws://127.0.0.1:4000/ws?token=<redacted>",
    });
  });

  it("adds up to 30 % at random and starts again at 0.5 s after a handshake", async () => {
    const attempts: number[] = [];
    const { service, connection } = setup({ resolveEndpoint: () => (attempts.push(Date.now()), endpoint), random: () => 0.5 });
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    service.refuse = true;
    service.last.close();
    await vi.advanceTimersByTimeAsync(575 + 1150);
    expect(attempts).toHaveLength(3);
    service.refuse = false;
    await vi.advanceTimersByTimeAsync(2300);
    expect(attempts).toHaveLength(4);
    expect(connection.status.kind).toBe("connected");
    service.refuse = true;
    const lost = Date.now();
    service.last.close();
    await vi.advanceTimersByTimeAsync(575);
    expect(attempts).toHaveLength(5);
    expect(attempts[4] - lost).toBe(575);
  });

  it.each([
    [0, 500],
    [0.5, 575],
    [0.999, 650],
  ])("retries every 500 to 650 ms before the first handshake (random %s)", async (random, gap) => {
    const attempts: number[] = [];
    const { connection } = setup({ resolveEndpoint: () => (attempts.push(Date.now()), null), random: () => random });
    connection.start();
    await vi.advanceTimersByTimeAsync(10 * 650);
    expect(connection.status).toEqual({ kind: "disconnected", reason: "daemon not running" });
    const gaps = attempts.slice(1).map((t, i) => t - attempts[i]);
    expect(gaps.length).toBeGreaterThanOrEqual(9);
    for (const g of gaps) expect(Math.abs(g - gap)).toBeLessThanOrEqual(1);
  });

  it("restarts a service of another version at most three times, then uses it", async () => {
    const restarts = vi.fn(async () => null);
    const { service, connection, statuses } = setup({ restartDaemon: restarts });
    service.handshake = { ...service.handshake, daemon_version: "1.0.0" };
    connection.start();
    await vi.advanceTimersByTimeAsync(60000);
    expect(restarts).toHaveBeenCalledTimes(3);
    expect(service.sockets).toHaveLength(4);
    expect(statuses.filter((s) => s.kind === "disconnected" && s.reason.startsWith("Finishing update"))).toHaveLength(3);
    expect(connection.status.kind).toBe("connected");
    await vi.advanceTimersByTimeAsync(120000);
    expect(restarts).toHaveBeenCalledTimes(3);
  });

  it("stays incompatible outside the range, and calls fail after their bound", async () => {
    const { service, connection } = setup();
    service.handshake = { ...service.handshake, supported_client_range: { min: "2.0.0", max: "2.9.9" } };
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(connection.status).toEqual({
      kind: "incompatible-version",
      client_version: "1.0.1",
      supported_min: "2.0.0",
      supported_max: "2.9.9",
      daemon_version: "1.0.1",
    });
    const call = connection.call("devices.list");
    const failed = expect(call).rejects.toMatchObject({ name: "TransportError", message: "daemon not connected" });
    await vi.advanceTimersByTimeAsync(10000);
    await failed;
    expect(service.sockets).toHaveLength(1);
    expect(service.last.readyState).toBe(3);
  });

  it("counts the wait for the connection and for the answer against one deadline", async () => {
    let up = false;
    const { service, connection } = setup({ resolveEndpoint: () => (up ? endpoint : null) });
    service.responder = () => undefined; // never answers
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    const started = Date.now();
    const call = connection.call("devices.list");
    let error: unknown;
    call.catch((e) => (error = e));
    await vi.advanceTimersByTimeAsync(6000);
    up = true;
    await vi.advanceTimersByTimeAsync(700);
    expect(connection.status.kind).toBe("connected");
    await vi.advanceTimersByTimeAsync(10000 - (Date.now() - started) - 1);
    expect(error).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(error).toMatchObject({ name: "CallTimeoutError", message: "call devices.list timed out", method: "devices.list" });
    expect(connection.recentCallFailures).toMatchObject([{ method: "devices.list", code: "timeout" }]);
  });

  it("ignores bad frames and unknown ids and survives a throwing handler", async () => {
    const { service, connection } = setup();
    connection.start();
    await vi.advanceTimersByTimeAsync(0);
    const heard: unknown[] = [];
    connection.onNotification("devices.event", () => {
      throw new Error("boom");
    });
    connection.onNotification("devices.event", (params, subscription) => heard.push([params, subscription]));
    service.responder = () => undefined;
    const call = connection.call<{ devices: unknown[] }>("devices.list");
    await vi.advanceTimersByTimeAsync(0);
    const id = service.received.length; // ids count from 1: the handshake took 1
    for (const bad of ["not json", "[1,2]", "42", JSON.stringify({ id: 999, result: 1 }), JSON.stringify({ id: "x", result: 1 }), JSON.stringify({ params: {} })]) service.last.push(bad);
    service.last.onmessage?.({ data: new Uint8Array([1, 2]) });
    service.last.push({ jsonrpc: "2.0", method: "devices.event", params: { kind: "attached" }, subscription: "s1" });
    service.last.push({ jsonrpc: "2.0", id, result: { devices: [] } });
    await expect(call).resolves.toEqual({ devices: [] });
    expect(heard).toEqual([[{ kind: "attached" }, "s1"]]);
    expect(console.warn).toHaveBeenCalledWith('ws notification handler for "devices.event" threw', expect.any(Error));
  });

  it("turns an error answer into RpcError and records it", async () => {
    const { service, connection } = setup();
    service.responder = (frame, socket) => {
      queueMicrotask(() => socket.push({ jsonrpc: "2.0", id: frame.id, error: { code: -32002, message: "conflict", data: { version: 3 } } }));
      return undefined;
    };
    connection.start();
    const error = (await connection.call("keymap.set", {}).catch((e) => e)) as { trace: string };
    expect(error).toMatchObject({ name: "RpcError", code: -32002, message: "conflict", data: { version: 3 } });
    expect(error.trace).toMatch(/^[0-9a-f]{32}$/);
    expect(connection.recentCallFailures).toMatchObject([{ method: "keymap.set", code: -32002, trace: error.trace }]);
  });
});

describe("command dispatch", () => {
  function dispatcher(gates = new Gates()) {
    const calls: unknown[][] = [];
    const invoke = createDispatcher({ call: async (...args: unknown[]) => (calls.push(args), "ok") } as never, gates);
    return { calls, invoke };
  }

  it.each([
    ["ipc_device_draft_get", { deviceId: "k1", slug: "s" }, ["device.drafts.get", { device_id: "k1", slug: "s" }]],
    ["ipc_device_draft_get", undefined, ["device.drafts.get"]],
    ["ipc_slots_set_profile", { deviceId: "k", slotIndex: 2, osProfile: "mac" }, ["device.slots.setProfile", { device_id: "k", slot_index: 2, os_profile: "mac" }]],
    ["catalog_set", { bundle_id: "x", overrides: [] }, ["catalog.set", { bundle_id: "x", overrides: [] }]],
  ])("%s with %j sends %j", async (command, args, sent) => {
    const { calls, invoke } = dispatcher();
    await expect(invoke(command, args as Record<string, unknown> | undefined)).resolves.toBe("ok");
    expect(calls).toEqual([sent]);
  });

  it.each([
    ["power.session.list", 'power command "power.session.list" is unavailable in this build'],
    ["power.nothing.here", 'no WS method mapping for command "power.nothing.here"'],
    ["ipc_factory_burn", 'factory command "ipc_factory_burn" is unavailable in this build'],
    ["ipc_system_capabilities", 'no WS method mapping for command "ipc_system_capabilities"'],
    ["write_debug_frames_ndjson", 'no WS method mapping for command "write_debug_frames_ndjson"'],
  ])("rejects %s while the gates are closed", async (command, text) => {
    const { calls, invoke } = dispatcher();
    await expect(invoke(command, {})).rejects.toThrow(text);
    expect(calls).toEqual([]);
  });

  it("passes factory and power arguments unchanged once their gates open", async () => {
    const gates = new Gates();
    gates.openFactory();
    gates.openPower();
    const { calls, invoke } = dispatcher(gates);
    await invoke("ipc_factory_burn", { imagePath: "/x", allowErase: false });
    await invoke("power.session.list", { limit: 5, sessionId: "a" });
    await expect(invoke("power.nothing.here", {})).rejects.toThrow('no WS method mapping for command "power.nothing.here"');
    expect(calls).toEqual([
      ["factory.burn", { imagePath: "/x", allowErase: false }],
      ["power.session.list", { limit: 5, sessionId: "a" }],
    ]);
  });
});

describe("topic subscriptions", () => {
  async function connected() {
    const s = setup();
    s.connection.start();
    await vi.advanceTimersByTimeAsync(0);
    const invoke = createDispatcher(s.connection, new Gates());
    return { ...s, invoke };
  }

  it("keeps events that race ahead of the subscribe answer and drops other subscriptions'", async () => {
    const { service, connection, invoke } = await connected();
    service.responder = (frame, socket) => {
      if (frame.method !== "devices.subscribe") return {};
      queueMicrotask(() => {
        socket.push({ jsonrpc: "2.0", method: "devices.event", subscription: "other", params: { n: 0 } });
        socket.push({ jsonrpc: "2.0", method: "devices.event", subscription: "mine", params: { n: 1 } });
        socket.push({ jsonrpc: "2.0", method: "devices.event", subscription: "mine", params: { n: 2 } });
        socket.push({ jsonrpc: "2.0", id: frame.id, result: { subscription_id: "mine" } });
        socket.push({ jsonrpc: "2.0", method: "devices.event", subscription: "other", params: { n: 3 } });
        socket.push({ jsonrpc: "2.0", method: "devices.event", subscription: "mine", params: { n: 4 } });
      });
      return undefined;
    };
    const heard: unknown[] = [];
    const stop = await subscribeTopic({
      host: connection,
      invoke,
      subscribeCmd: "ipc_devices_subscribe",
      unsubscribeCmd: "ipc_devices_unsubscribe",
      eventTopic: "devices.event",
      onEvent: (e) => heard.push(e),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(heard).toEqual([{ n: 1 }, { n: 2 }, { n: 4 }]);
    await stop();
    expect(service.received.at(-1)).toEqual({ method: "devices.unsubscribe", params: { subscription_id: "mine" }, hasParams: true });
  });

  it("filters events without an id by device and subscribes again after a reconnect", async () => {
    const { service, connection, invoke } = await connected();
    let n = 0;
    service.responder = (frame) => (frame.method.endsWith(".subscribe") ? { subscription_id: `sub${++n}` } : {});
    const heard: unknown[] = [];
    await subscribeTopic({
      host: connection,
      invoke,
      subscribeCmd: "ipc_device_offline_update_subscribe",
      unsubscribeCmd: "ipc_device_offline_update_unsubscribe",
      eventTopic: "device.offlineUpdate.event",
      deviceId: "k1",
      onEvent: (e) => heard.push(e),
    });
    const push = (frame: object) => service.last.push({ jsonrpc: "2.0", method: "device.offlineUpdate.event", ...frame });
    push({ params: { device_id: "k2" } });
    push({ params: { device_id: "k1", step: "a" } });
    push({ params: { snapshot: { device_id: "k1" }, step: "b" } });
    push({ subscription: "sub1", params: { device_id: "k2", step: "c" } });
    service.last.close();
    await vi.advanceTimersByTimeAsync(700);
    expect(connection.status.kind).toBe("connected");
    push({ subscription: "sub1", params: { step: "stale" } });
    push({ subscription: "sub2", params: { step: "d" } });
    expect(heard.map((e) => (e as { step: string }).step)).toEqual(["a", "b", "c", "d"]);
    expect(service.received.filter((r) => r.method === "device.offlineUpdate.subscribe")).toHaveLength(2);
  });

  it("stands when the service is down at first, unless it must be open", async () => {
    const { service, connection, invoke } = setup({ resolveEndpoint: () => null }) as ReturnType<typeof setup> & { invoke?: never };
    void service;
    connection.start();
    const dispatch = createDispatcher(connection, new Gates());
    const loose = subscribeTopic({ host: connection, invoke: dispatch, subscribeCmd: "ipc_focus_subscribe", eventTopic: "focus.event", onEvent: () => {} });
    const strict = subscribeTopic({
      host: connection,
      invoke: dispatch,
      subscribeCmd: "ipc_device_keyswitch_subscribe",
      eventTopic: "device.keyswitch.event",
      deviceId: "k1",
      requireOpen: true,
      onEvent: () => {},
    });
    const strictFailed = expect(strict).rejects.toMatchObject({ name: "TransportError" });
    await vi.advanceTimersByTimeAsync(10000);
    await expect(loose).resolves.toBeTypeOf("function");
    await strictFailed;
    void invoke;
  });
});
