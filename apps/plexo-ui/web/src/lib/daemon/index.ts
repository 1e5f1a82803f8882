// The document's one connection to the service and the functions pages use on it.
import { invoke, type Json } from "../../plexo";
import { hasShell } from "../shell/commands";
import { DaemonConnection, type ConnectionStatus, type Endpoint } from "./connection";
import { commandMethodMap } from "./commands";
import { createDispatcher, Gates } from "./dispatch";
import { subscribeTopic } from "./subscribe";
import { createActiveKeyboard, createKnownDevices, createOutdatedDevices, createPreferences, createUsbAccess } from "./documents";
import { documentRole } from "../../root";
import { preferencesSchemas, subscriptionSchemas, type Answer, type AnswerSchema } from "./schemas";

export { documentRole };

export * from "./connection";
export * from "./errors";
export { commandMethodMap, methodAccessTable, methodBoundTable, boundMarginMs } from "./commands";
export { Gates, resolveCommand } from "./dispatch";
export { subscribeTopic } from "./subscribe";

declare const __PLEXO_BUILD_ID__: string;
// The build id of this front-end, the same as the service built from the same sources reports.
export const frontEndBuildId: string | null = typeof __PLEXO_BUILD_ID__ === "string" ? __PLEXO_BUILD_ID__ : null;

async function resolveEndpoint(): Promise<Endpoint | null> {
  if (!hasShell()) return null;
  const answer = (await invoke("daemon_ws_endpoint", {})) as { url?: unknown; token?: unknown } | null;
  if (!answer || typeof answer.url !== "string") return null;
  return { url: answer.url, token: typeof answer.token === "string" ? answer.token : null };
}

export const daemonConnection = new DaemonConnection({
  resolveEndpoint,
  buildId: frontEndBuildId,
  restartDaemon: documentRole() === "main" && hasShell() ? () => invoke("restart_daemon", { firmwareUpdateInFlight: false }) : undefined,
});

export const gates = new Gates();

let started = false;
// Starts the document's connection once.
export function startDaemonConnection(): void {
  if (started) return;
  started = true;
  daemonConnection.start();
}

export function subscribeStatus(listener: (status: ConnectionStatus) => void): () => void {
  return daemonConnection.subscribeStatus(listener);
}

export const invokeDaemonCommand = createDispatcher(daemonConnection, gates);

export async function daemonSubscribe(method: string, callback: (params: unknown, subscription?: string) => void, onReconnect?: () => void): Promise<() => void> {
  const off = daemonConnection.onNotification(method, callback);
  const offReconnect = onReconnect ? daemonConnection.onReconnect(onReconnect) : () => {};
  return () => {
    off();
    offReconnect();
  };
}

type FollowOptions = { deviceId?: string; filterByDevice?: boolean; strictTeardown?: boolean; requireOpen?: boolean };

// A topic followed for the life of the caller: subscribe now and after every reconnect. With an
// event schema, only the events that fit it reach the caller, as the schema reads them.
export function followTopic<S extends AnswerSchema>(topic: string, onEvent: (event: Answer<S>) => void, extra: FollowOptions & { eventSchema: S }): Promise<() => Promise<void>>;
export function followTopic(topic: string, onEvent: (event: unknown) => void, extra?: FollowOptions): Promise<() => Promise<void>>;
export function followTopic(topic: string, onEvent: (event: unknown) => void, extra: FollowOptions & { eventSchema?: AnswerSchema } = {}) {
  const base = topic.replace(/\.event$/, "");
  const subscribeMethod = `${base}.subscribe`;
  const command = Object.entries(commandMethodMap).find(([, m]) => m === subscribeMethod)?.[0];
  const unsubscribe = Object.entries(commandMethodMap).find(([, m]) => m === `${base}.unsubscribe`)?.[0];
  if (!command) return Promise.reject(new Error(`no WS method mapping for command "${subscribeMethod}"`));
  return subscribeTopic({
    host: daemonConnection,
    invoke: invokeDaemonCommand,
    subscribeCmd: command,
    unsubscribeCmd: unsubscribe,
    eventTopic: topic,
    onEvent,
    ...extra,
  });
}

export type { Json };

// The documents every page of this document shares one follow of.
const invokeLoose = invokeDaemonCommand as (command: string, args?: Record<string, unknown>) => Promise<unknown>;
const onConnection = (listener: () => void) => daemonConnection.onReconnect(listener);
export const preferences = createPreferences((onValue) => followTopic("preferences.event", onValue, { eventSchema: preferencesSchemas.document }), invokeLoose, onConnection);
export const knownDevices = createKnownDevices((onValue) => followTopic("devices.known.event", onValue, { eventSchema: subscriptionSchemas.versionedDocument }), invokeLoose, onConnection);
export const outdatedDevices = createOutdatedDevices((onValue) => followTopic("devices.outdated.event", onValue, { eventSchema: subscriptionSchemas.versionedDocument }), onConnection);
export const activeKeyboard = createActiveKeyboard(
  (onValue) => followTopic("devices.activeKeyboard.event", onValue, { eventSchema: subscriptionSchemas.versionedDocument }),
  invokeLoose,
  onConnection,
);
export const usbAccess = createUsbAccess((onValue) => followTopic("devices.usbAccess.event", onValue, { eventSchema: subscriptionSchemas.versionedDocument }));
