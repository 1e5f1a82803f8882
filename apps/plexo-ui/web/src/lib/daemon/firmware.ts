// Firmware installs: the events of one install are named by the subscription id its call
// answers with; events that arrive before that answer are held, and a reconnect before the
// install finished ends it with a failure the page can show.
import type { TopicHost } from "./subscribe";

export const lostInstallMessage = "Connection to the update service was lost. The flash may still be running. Reconnect and re-check.";

export interface FirmwareEvent {
  subscription_id?: string;
  device_id?: string;
  step?: string;
  message?: string;
  [key: string]: unknown;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export function createFirmwareClient(host: TopicHost, invoke: Invoke) {
  return {
    async update(deviceId: string, bundleBase64: string, onEvent: (event: FirmwareEvent) => void, options: { allowActive?: boolean; force?: boolean } = {}): Promise<() => void> {
      let id: string | null = null;
      let finished = false;
      const held: FirmwareEvent[] = [];
      const deliver = (event: FirmwareEvent) => {
        if (finished || event.subscription_id !== id) return;
        if (event.step === "done" || event.step === "failed") finished = true;
        try {
          onEvent(event);
        } catch (error) {
          console.warn('handler for "firmware.event" threw', error);
        }
      };
      const off = host.onNotification("firmware.event", (params) => {
        const event = (params ?? {}) as FirmwareEvent;
        if (id === null) held.push(event);
        else deliver(event);
      });
      let offReconnect = () => {};
      const args: Record<string, unknown> = { deviceId, bundleBase64 };
      if (options.allowActive !== undefined) args.allowActive = options.allowActive;
      if (options.force !== undefined) args.force = options.force;
      let answer: { subscription_id?: unknown } | null;
      try {
        answer = (await invoke("ipc_firmware_update", args)) as typeof answer;
      } catch (error) {
        off();
        throw error;
      }
      id = typeof answer?.subscription_id === "string" ? answer.subscription_id : "";
      for (const event of held.splice(0)) deliver(event);
      offReconnect = host.onReconnect(() => {
        if (finished) return;
        deliver({ subscription_id: id, device_id: deviceId, step: "failed", message: lostInstallMessage });
      });
      return () => {
        finished = true;
        off();
        offReconnect();
      };
    },
    subscribeEvents(listener: (event: FirmwareEvent) => void): () => void {
      return host.onNotification("firmware.event", (params) => listener((params ?? {}) as FirmwareEvent));
    },
  };
}
