// The debug page's developer client: the one a host hands its part (the developer page shows
// the frame stream with its own), else one over the frame's call and follow.
import { createContext, useContext, useMemo, type ReactNode } from "react";
import { useFrame } from "../../frame/frame_services";
import { createDebugClient, type DebugClient } from "../../lib/daemon/clients";

export const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error));

const DebugClientContext = createContext<DebugClient | null>(null);
export function DebugClientProvider({ client, children }: { client: DebugClient; children: ReactNode }) {
  return <DebugClientContext.Provider value={client}>{children}</DebugClientContext.Provider>;
}
export function useDebugClient(): DebugClient {
  const own = useContext(DebugClientContext);
  const frame = useFrame();
  return useMemo(() => own ?? createDebugClient(frame.call, frame.follow), [own, frame.call, frame.follow]);
}
