// Tells the service the signed-in account's e-mail (null when signed out), which the drafting
// devices check their own account against: once per connection and per change of the address,
// not on every device update.
import { useEffect, useMemo } from "react";
import { createDispatcher, Gates } from "../lib/daemon/dispatch";
import { useFrame } from "./frame_services";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The devices client's `hostAccountSet`.
export const hostAccountSet = (invoke: Invoke, email: string | null) => invoke("ipc_host_account_set", { email });

export function HostAccountSync({ email }: { email: string | null }) {
  const { call, epoch } = useFrame();
  const invoke = useMemo(() => createDispatcher({ call: <T,>(method: string, params?: unknown) => call(method, params as Record<string, unknown> | undefined) as Promise<T> }, new Gates()), [call]);
  useEffect(() => {
    if (epoch === 0) return;
    // A failed call is warned about and recorded by the connection; the next connection or
    // change of the address sends it again.
    hostAccountSet(invoke, email).catch(() => undefined);
  }, [invoke, epoch, email]);
  return null;
}
