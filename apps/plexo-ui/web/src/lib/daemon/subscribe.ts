// Subscriptions to the service's topics, kept across reconnects. The notification callback is
// registered before the subscribe request goes out; events that arrive before the answer names
// the subscription are held and delivered once it does.
import { TransportError } from "./errors";
import { checkAnswer, checkEvent, subscriptionSchemas, type AnswerSchema } from "./schemas";

export interface TopicHost {
  onNotification(method: string, callback: (params: unknown, subscription?: string) => void): () => void;
  onReconnect(listener: () => void): () => void;
}

export interface SubscribeTopicOptions {
  host: TopicHost;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  subscribeCmd: string;
  unsubscribeCmd?: string;
  eventTopic: string;
  deviceId?: string;
  filterByDevice?: boolean;
  strictTeardown?: boolean;
  requireOpen?: boolean;
  // The shape of the topic's events: one that does not fit is logged and not delivered.
  eventSchema?: AnswerSchema;
  onEvent: (event: unknown) => void;
}

function deviceOf(event: unknown): unknown {
  if (typeof event !== "object" || event === null) return undefined;
  const e = event as { device_id?: unknown; snapshot?: { device_id?: unknown } };
  if (e.device_id !== undefined) return e.device_id;
  return e.snapshot?.device_id;
}

export async function subscribeTopic(o: SubscribeTopicOptions): Promise<() => Promise<void>> {
  let subscriptionId: string | null = null;
  let inFlight = false;
  let tornDown = false;
  let held: { params: unknown; subscription: string }[] = [];

  const deliver = (params: unknown) => {
    const event = o.eventSchema ? checkEvent(o.eventSchema, o.eventTopic, params) : params;
    if (event === null && o.eventSchema) return;
    try {
      o.onEvent(event);
    } catch (error) {
      console.warn(`handler for "${o.eventTopic}" threw`, error);
    }
  };

  const removeCallback = o.host.onNotification(o.eventTopic, (params, subscription) => {
    if (tornDown) return;
    if (subscription !== undefined) {
      if (subscriptionId === null) {
        if (inFlight) held.push({ params, subscription });
        return;
      }
      if (subscription === subscriptionId) deliver(params);
      return;
    }
    if (o.deviceId !== undefined && o.filterByDevice !== false && deviceOf(params) !== o.deviceId) return;
    deliver(params);
  });

  const subscribeOnce = async () => {
    inFlight = true;
    try {
      const answer = checkAnswer(subscriptionSchemas.subscribeAnswer, o.subscribeCmd, await o.invoke(o.subscribeCmd, o.deviceId !== undefined ? { deviceId: o.deviceId } : undefined));
      const id = answer?.subscription_id ?? null;
      if (tornDown) {
        if (id !== null && o.unsubscribeCmd) o.invoke(o.unsubscribeCmd, { subscriptionId: id }).catch(() => {});
        return;
      }
      subscriptionId = id;
      const waiting = held;
      held = [];
      for (const h of waiting) if (h.subscription === id) deliver(h.params);
    } finally {
      inFlight = false;
    }
  };

  const removeReconnect = o.host.onReconnect(() => {
    subscriptionId = null;
    held = [];
    if (tornDown || inFlight) return;
    subscribeOnce().catch(() => {});
  });

  try {
    await subscribeOnce();
  } catch (error) {
    if (!(error instanceof TransportError) || o.requireOpen) {
      tornDown = true;
      removeCallback();
      removeReconnect();
      throw error;
    }
  }

  return async () => {
    if (tornDown) return;
    tornDown = true;
    removeReconnect();
    removeCallback();
    const id = subscriptionId;
    subscriptionId = null;
    if (id === null || !o.unsubscribeCmd) return;
    const done = o.invoke(o.unsubscribeCmd, { subscriptionId: id });
    if (o.strictTeardown) await done;
    else await done.catch(() => {});
  };
}
