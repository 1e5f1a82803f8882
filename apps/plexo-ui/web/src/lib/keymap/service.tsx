// The service calls the keyboard pages make, handed down by context so that a page can run on the
// real connection and a test on a recording fake. Without a provider there is no service.
import { createContext, useContext } from "react";

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Follow = (topic: string, onEvent: (event: unknown) => void, extra?: { deviceId?: string; filterByDevice?: boolean }) => Promise<() => unknown>;

export interface KeyboardService {
  invoke: Invoke;
  follow: Follow;
}

export const KeyboardServiceContext = createContext<KeyboardService | null>(null);

export function useKeyboardService(): KeyboardService | null {
  return useContext(KeyboardServiceContext);
}
