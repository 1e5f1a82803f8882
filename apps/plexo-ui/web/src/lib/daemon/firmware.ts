// Firmware installs: the events of one install are named by the subscription id its call
// answers with; events that arrive before that answer are held, and a reconnect before the
// install finished ends it with a failure the page can show.
import { checkAnswer, checkEvent, firmwareSchemas, type Answer } from "./schemas";
import type { TopicHost } from "./subscribe";

export const lostInstallMessage = "Connection to the update service was lost. The flash may still be running. Reconnect and re-check.";

export type FirmwareEvent = Answer<typeof firmwareSchemas.installEvent>;

const eventOf = (params: unknown): FirmwareEvent | null => checkEvent(firmwareSchemas.installEvent, "firmware.event", params ?? {});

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
        const event = eventOf(params);
        if (event === null) return;
        if (id === null) held.push(event);
        else deliver(event);
      });
      let offReconnect = () => {};
      const args: Record<string, unknown> = { deviceId, bundleBase64 };
      if (options.allowActive !== undefined) args.allowActive = options.allowActive;
      if (options.force !== undefined) args.force = options.force;
      let answer: Answer<typeof firmwareSchemas.updateAnswer>;
      try {
        answer = checkAnswer(firmwareSchemas.updateAnswer, "firmware.update", await invoke("ipc_firmware_update", args));
      } catch (error) {
        off();
        throw error;
      }
      id = answer?.subscription_id ?? "";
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
      return host.onNotification("firmware.event", (params) => {
        const event = eventOf(params);
        if (event !== null) listener(event);
      });
    },
  };
}
