// The rail's account families that are not connected here, with their presence.
import { createContext, useContext, useEffect, useState } from "react";
import type { AccountClient } from "../lib/account/account_client";
import { FamiliesStore, FeatureFlagsStore, presenceOf, PRESENCE_POLL_MS, type FamiliesSnapshot, type PresenceState } from "../lib/account/account_state";
import type { SessionStore } from "../lib/account/session";
import { RouteLink } from "./router";

export interface AccountLayer {
  session: SessionStore;
  client: AccountClient;
  families: FamiliesStore;
  // The cloud feature flags (keymaps, firmware fields) per account family; absent, every
  // surface reads as closed.
  flags?: FeatureFlagsStore;
}

export const AccountLayerContext = createContext<AccountLayer | null>(null);

export function AccountFamilies({ connectedFamilies }: { connectedFamilies: string[] }) {
  const layer = useContext(AccountLayerContext);
  const [snapshot, setSnapshot] = useState<FamiliesSnapshot>(layer?.families.current ?? { state: "disabled", families: [] });
  const [presence, setPresence] = useState<{ state: PresenceState; online: Record<string, boolean> }>({ state: "loading", online: {} });

  useEffect(() => {
    if (!layer) return;
    const off = layer.families.subscribe(setSnapshot);
    void layer.families.load();
    return off;
  }, [layer]);

  const shown = snapshot.families.filter((f) => !connectedFamilies.includes(f));
  const polling = layer !== null && shown.length > 0;
  useEffect(() => {
    if (!polling || !layer) return;
    let live = true;
    const poll = () =>
      layer.client.getDevices().then(
        (devices) => live && setPresence({ state: "live", online: presenceOf(devices, shown, Date.now()) }),
        () => live && setPresence((p) => ({ ...p, state: "unavailable" })),
      );
    void poll();
    const timer = setInterval(() => void poll(), PRESENCE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
    // the families shown decide what is polled
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [polling, layer, shown.join(",")]);

  if (!layer || snapshot.state === "disabled") return null;
  if (snapshot.state === "error")
    return (
      <p className="rail-families-error">
        Account devices unavailable.{" "}
        <button type="button" onClick={() => void layer.families.load(true)}>
          Retry
        </button>
      </p>
    );
  return (
    <ul className="rail-families">
      {shown.map((family) => (
        <li key={family}>
          <RouteLink to={`/device/${encodeURIComponent(family)}`}>
            <span className="rail-entry-name">{family}</span>{" "}
            <span className="rail-entry-status">
              {presence.state === "loading" ? "Checking status…" : presence.state === "unavailable" ? "Status unavailable" : presence.online[family] ? "Online" : "Offline"}
            </span>
          </RouteLink>
        </li>
      ))}
    </ul>
  );
}
