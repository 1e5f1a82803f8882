// The gated factory and bench-power clients the bench pages use. They share the document's gates
// with every other client, so a gate a page opens stays open until the front-end reloads; tests
// hand the pages their own clients.
import { createContext, useContext, type ReactNode } from "react";
import { createFactoryClient, createPowerClient } from "../../lib/daemon/clients";
import { daemonConnection, gates, invokeDaemonCommand } from "../../lib/daemon";
import { shellCommand } from "../../lib/shell/commands";

export interface BenchClients {
  factory: ReturnType<typeof createFactoryClient>;
  power: ReturnType<typeof createPowerClient>;
  // Hears a notification of the service; the power instruments' topics have no subscribe method.
  listen?: (method: string, handler: (params: unknown) => void) => () => void;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

let documentClients: BenchClients | null = null;
function theDocumentClients(): BenchClients {
  if (!documentClients) {
    const invoke = invokeDaemonCommand as Invoke;
    documentClients = {
      factory: createFactoryClient(invoke, gates, shellCommand),
      power: createPowerClient(invoke, gates, shellCommand),
      listen: (method, handler) => daemonConnection.onNotification(method, handler),
    };
  }
  return documentClients;
}

const BenchClientsContext = createContext<BenchClients | null>(null);

export function BenchClientsProvider({ clients, children }: { clients: BenchClients; children: ReactNode }) {
  return <BenchClientsContext.Provider value={clients}>{children}</BenchClientsContext.Provider>;
}

export function useBenchClients(): BenchClients {
  return useContext(BenchClientsContext) ?? theDocumentClients();
}
