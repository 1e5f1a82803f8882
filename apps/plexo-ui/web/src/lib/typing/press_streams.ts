// The keyboard's press streams over this document's service connection: one service subscription
// per device and stream, shared by every listener of this document.
import { followTopic } from "../daemon";
import { createKeyedFollow } from "../daemon/follow";
import type { PressStreams, Unsubscribe } from "./rate";

type Follow = (topic: string, onEvent: (event: unknown) => void, extra: { deviceId: string }) => Promise<() => unknown>;

export function sharedPressStreams(follow: Follow): PressStreams {
  const registry = createKeyedFollow<unknown>();
  const stream =
    (topic: string) =>
    (deviceId: string, listener: (event: unknown) => void): Unsubscribe =>
      registry.acquire(`${topic}\u0000${deviceId}`, (onValue) => follow(topic, onValue, { deviceId }), listener);
  return {
    subscribeKeyPresses: stream("device.keyPresses.event"),
    subscribeKeycodes: stream("device.keycodes.event"),
  };
}

export const daemonPressStreams: PressStreams = sharedPressStreams((topic, onEvent, extra) => followTopic(topic, onEvent, extra));
