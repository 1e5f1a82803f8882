// The tray menu's and the global hotkeys' actions: each names a service method, called with empty
// params. A failed call is warned and told in a desktop notification when notifications are
// permitted (asked for once when not yet decided).
import { errorCodeName } from "../daemon/errors";

export interface Notifier {
  permission(): Promise<"granted" | "denied" | "default">;
  requestPermission(): Promise<"granted" | "denied" | "default">;
  show(title: string, body: string): void;
}

export const trayActions = ["timer.start", "timer.pause", "timer.reset", "tallyglass.reset", "focus.toggleProfile"] as const;
export const hotkeyActions = ["timer.toggle", "tallyglass.toggle", "focus.toggleProfile"] as const;

const failureTexts: Record<string, [string, string]> = {
  "timer.start": ["Timer", "Couldn’t start the timer. Check that the Korrin is connected."],
  "timer.pause": ["Timer", "Couldn’t pause the timer. Check that the Korrin is connected."],
  "timer.reset": ["Timer", "Couldn’t reset the timer. Check that the Korrin is connected."],
  "tallyglass.reset": ["Tallyglass", "Couldn’t reset the tallyglass. Check that the Korrin is connected."],
  "timer.toggle": ["Timer", "Couldn’t start/stop the timer. Check that the Korrin is connected."],
  "tallyglass.toggle": ["Tallyglass", "Couldn’t start/stop the tallyglass. Check that the Korrin is connected."],
};

export type ActionSource = "tray" | "hotkeys";

// The notification a failed action shows: [title, body].
export function actionFailureText(source: ActionSource, action: string, error: unknown): [string, string] {
  if (action === "focus.toggleProfile")
    return ["Focus", errorCodeName(error) === "FOCUS_ACTIVATION_BUSY" ? "Focus is still turning on or off. Try again once it’s done." : "Couldn’t toggle your Focus Profile."];
  return failureTexts[action] ?? ["Scrivanta Plexo", source === "tray" ? "That action couldn’t be completed." : "That shortcut couldn’t be completed."];
}

async function notify(notifier: Notifier, title: string, body: string): Promise<void> {
  try {
    let permission = await notifier.permission();
    if (permission === "default") permission = await notifier.requestPermission();
    if (permission === "granted") notifier.show(title, body);
  } catch (error) {
    console.warn("could not show a notification", error);
  }
}

export interface ActionDeps {
  call: (method: string, params: Record<string, never>) => Promise<unknown>;
  notifier: Notifier;
}

// Runs one action the shell pushed; resolves when it and any notification are done.
export async function runShellAction(source: ActionSource, action: unknown, deps: ActionDeps): Promise<void> {
  const known: readonly string[] = source === "tray" ? trayActions : hotkeyActions;
  if (typeof action !== "string" || !known.includes(action)) {
    console.warn(`[${source}] ignoring unknown action: ${String(action)}`);
    return;
  }
  try {
    await deps.call(action, {});
  } catch (error) {
    console.warn(`[${source}] action ${action} failed`, error);
    const [title, body] = actionFailureText(source, action, error);
    await notify(deps.notifier, title, body);
  }
}

// The browser's notifications, as the web view offers them.
export const webNotifier: Notifier = {
  async permission() {
    return typeof Notification === "undefined" ? "denied" : Notification.permission;
  },
  async requestPermission() {
    return typeof Notification === "undefined" ? "denied" : Notification.requestPermission();
  },
  show(title, body) {
    new Notification(title, { body });
  },
};

let installed = false;
// Listens to the shell's tray and hotkey actions, once per document (main window only).
export function installShellActions(listen: (event: string, handler: (payload: unknown) => void) => () => void, deps: ActionDeps): void {
  if (installed) return;
  installed = true;
  listen("tray://action", (payload) => void runShellAction("tray", payload, deps));
  listen("hotkeys://action", (payload) => void runShellAction("hotkeys", payload, deps));
}
