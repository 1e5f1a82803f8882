// Inside the desktop shell the service's `theme` preference decides the theme: it is read on
// every connection, followed, and copied into local storage and the root element.
import { hasShell } from "../shell/commands";
import { keepTheme, normalizeTheme } from "../../theme";
import { daemonConnection, followTopic, invokeDaemonCommand } from "./index";
import { checkAnswer, preferencesSchemas, type Answer } from "./schemas";

function applyDocument({ value }: Answer<typeof preferencesSchemas.document>): void {
  if (value.theme !== undefined) keepTheme(normalizeTheme(value.theme));
}

export function followServiceTheme(): void {
  if (!hasShell()) return;
  const read = () =>
    invokeDaemonCommand("ipc_preferences_get")
      .then((answer) => applyDocument(checkAnswer(preferencesSchemas.document, "preferences.get", answer)))
      .catch(() => console.warn("preferences: could not follow the daemon's document"));
  daemonConnection.onReconnect(() => void read());
  followTopic("preferences.event", applyDocument, { eventSchema: preferencesSchemas.document }).catch(() => console.warn("preferences: could not follow the daemon's document"));
}

// A change made in the interface is written to the service.
export function setServiceTheme(choice: string): Promise<unknown> {
  keepTheme(normalizeTheme(choice));
  return invokeDaemonCommand("ipc_preferences_set", { theme: normalizeTheme(choice) });
}
