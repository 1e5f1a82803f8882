// @vitest-environment jsdom
// Pages and frame parts keep their subscriptions while the frame changes with device updates (a
// new battery reading gives a new device list and a new frame), and ask again on a new connection.
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccessibilityBanner } from "../../src/frame/AccessibilityBanner";
import { ServiceBanner } from "../../src/frame/banners";
import { ConflictPrompt, ReplicaChip } from "../../src/frame/SyncParts";
import { TimerTestPage } from "../../src/pages/device/DrumTestPage";
import { KnobTestPage } from "../../src/pages/device/KnobTestPage";
import { TroubleshootingPage } from "../../src/pages/device/TroubleshootingPage";
import { FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";

const ID = "korrin:K-1";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

function keyboardFrame(): FakeFrame {
  const frame = new FakeFrame({ devices: [korrin(ID, { battery: { percent: 82, charging: true } })], activeDeviceId: ID });
  // Reads the parts make on the way; their answers do not matter here.
  frame.handlers["device.slots.list"] = () => ({ slots: [{ slot_index: 0, kind: "usb", state: "connected" }] });
  frame.handlers["system.accessibility.status"] = () => ({ status: "granted", needed: false });
  frame.handlers["parcelon.sync.now"] = () => null;
  return frame;
}

// Each part with the topics it follows, and the calls it makes once per connection.
const PARTS: { name: string; node: ReactNode; topics: string[]; once?: string[] }[] = [
  { name: "the knob test", node: <KnobTestPage />, topics: ["device.auxButton.subscribe"] },
  { name: "the timer drum test", node: <TimerTestPage />, topics: ["device.auxButton.subscribe"] },
  { name: "troubleshooting", node: <TroubleshootingPage />, topics: ["device.slots.subscribe"] },
  { name: "the accessibility banner", node: <AccessibilityBanner />, topics: ["system.toast.subscribe"], once: ["system.accessibility.status"] },
  { name: "the service banner", node: <ServiceBanner recoveryError={null} recoveryInProgress={false} />, topics: ["devices.usbAccess.subscribe"] },
  { name: "the replica chip", node: <ReplicaChip />, topics: ["parcelon.replica.subscribe"] },
  { name: "the conflict prompt", node: <ConflictPrompt />, topics: ["parcelon.replica.subscribe", "parcelon.sync.subscribe"], once: ["parcelon.sync.now"] },
];

describe("subscriptions across device updates", () => {
  it.each(PARTS)("$name keeps them, and asks again on a new connection", async ({ node, topics, once = [] }) => {
    const frame = keyboardFrame();
    const following = () => topics.map((t) => frame.following(t));
    const calls = () => once.map((c) => frame.callsOf(c).length);
    render(frame, node);
    await settle();
    expect(following()).toEqual(topics.map(() => 1));
    expect(calls()).toEqual(once.map(() => 1));
    for (const percent of [81, 80]) {
      render(frame.with({ devices: [korrin(ID, { battery: { percent, charging: false } })] }), node);
      await settle();
    }
    expect(frame.unfollowed).toEqual([]);
    expect(following()).toEqual(topics.map(() => 1));
    expect(calls()).toEqual(once.map(() => 1));
    render(frame.with({ epoch: 2 }), node);
    await settle();
    expect([...frame.unfollowed].sort()).toEqual([...topics].sort());
    expect(following()).toEqual(topics.map(() => 1));
    expect(calls()).toEqual(once.map(() => 2));
  });
});
