// The account's keymaps surface for one account family, as the pages that edit or open custom
// keymaps read it: asked while the page needs it, again every minute, and "closed" until then.
import { useCallback, useContext, useEffect, useSyncExternalStore } from "react";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { surfaceState, type AccountFamily, type SurfaceState } from "../../lib/account/features";

export const FEATURE_REASK_MS = 60_000;

// The state and a function that asks again; `supported` is false when the device could not use
// custom keymaps at all, so nothing is asked for it.
export function useKeymapsFeature(signedIn: boolean, accountFamily: AccountFamily | null, supported: boolean): [SurfaceState, () => void] {
  const layer = useContext(AccountLayerContext);
  const flags = layer?.flags;
  const needed = signedIn && supported;
  const answer = useSyncExternalStore(
    (listener) => flags?.subscribe(listener) ?? (() => undefined),
    () => flags?.current ?? null,
  );
  const ask = useCallback(() => void flags?.ask(), [flags]);
  useEffect(() => {
    if (!needed || !flags) return;
    void flags.ask();
    const timer = setInterval(() => void flags.ask(), FEATURE_REASK_MS);
    return () => clearInterval(timer);
  }, [needed, flags]);
  if (!flags || !layer) return ["unreadable", ask];
  const state = surfaceState("keymaps", {
    needed,
    passwordSignInNeeded: layer.session.needsPasswordSignIn(),
    accountFamily,
    answer,
    refusalTicket: accountFamily ? flags.refusalTicket("keymaps", accountFamily) : null,
  });
  return [state, ask];
}
