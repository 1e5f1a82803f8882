// @vitest-environment jsdom
// The host-account sync: the service's host.account.set gets the signed-in e-mail (null when
// signed out) on each new connection and each change of the address, never before the first
// connection nor on a device update, and a refused call does not escape the frame.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostAccountSync } from "../../src/frame/HostAccountSync";
import { FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const METHOD = "host.account.set";

describe("the host-account sync", () => {
  it("sends the address on each connection and each change, through the devices client's method", async () => {
    const frame = new FakeFrame({ epoch: 0 });
    frame.handlers[METHOD] = () => ({});
    const sync = (email: string | null) => m.renderInFrame(frame, <HostAccountSync email={email} />);
    const steps: { change: Partial<FakeFrame["services"]>; email: string | null; sent: Record<string, unknown>[] }[] = [
      // Not connected yet: nothing goes out.
      { change: {}, email: "ada@example.com", sent: [] },
      { change: { epoch: 1 }, email: "ada@example.com", sent: [{ email: "ada@example.com" }] },
      // A device update is no reason to send it again.
      { change: { devices: [korrin("korrin:K-1")] }, email: "ada@example.com", sent: [] },
      { change: {}, email: "grace@example.com", sent: [{ email: "grace@example.com" }] },
      { change: {}, email: null, sent: [{ email: null }] },
      { change: { epoch: 2 }, email: null, sent: [{ email: null }] },
    ];
    for (const [i, step] of steps.entries()) {
      const before = frame.callsOf(METHOD).length;
      frame.with(step.change);
      sync(step.email);
      await settle();
      expect({ step: i, sent: frame.callsOf(METHOD).slice(before) }).toEqual({ step: i, sent: step.sent });
    }
    // Only the service's own method name goes out.
    expect(frame.calls.map((c) => c.method).filter((name) => name !== METHOD)).toEqual([]);
  });

  it("keeps a refused call inside the frame", async () => {
    const frame = new FakeFrame({ epoch: 1 });
    frame.handlers[METHOD] = () => {
      throw Object.assign(new Error("host.account.set: the device manager is stopping"), { code: -32603 });
    };
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      m.renderInFrame(frame, <HostAccountSync email="ada@example.com" />);
      await settle();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(frame.callsOf(METHOD)).toEqual([{ email: "ada@example.com" }]);
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});
