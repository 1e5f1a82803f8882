// The device families the user can set up: drafting families, registered on the Parcelon
// account, and the Korrin keyboard, which pairs with this computer.
import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { errorToastText, useToasts } from "../../frame/toasts";
import { STORE_URL } from "../../frame/TopBar";
import { useAccount } from "../../lib/account/AccountProvider";
import { accountFamilyLabel, familyCardBody, offeredFamilies, ownedFromAnswer } from "./families";
import { FamilyIcon, FeatureCard } from "../../components/FeatureCard";
import { ReasonButton } from "../../components/Note";
import { KorrinPreorder } from "./KorrinPreorder";
import { useKorrinKnownState } from "./known";
import { goPair } from "./pairIntent";
import "./device.css";

type ListState = "loading" | "ready" | "error" | "disabled";

function accountErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message.trim() : typeof error === "string" ? error.trim() : "";
  return message || "Couldn’t update your device list.";
}

export function AddDevicePage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const layer = useContext(AccountLayerContext);
  const account = useAccount();
  const toasts = useToasts();
  const { navigate, intent } = useRouter();
  const known = useKorrinKnownState();
  const signedIn = account.status === "signed-in";

  const [listState, setListState] = useState<ListState>("disabled");
  const [owned, setOwnedState] = useState<string[]>([]);
  const ownedRef = useRef<string[]>([]);
  const setOwned = useCallback((next: (list: string[]) => string[]) => {
    ownedRef.current = next(ownedRef.current);
    setOwnedState(ownedRef.current);
  }, []);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    if (!signedIn || !layer) {
      setListState("disabled");
      setOwned(() => []);
      return;
    }
    let live = true;
    setListState("loading");
    layer.client.getDeviceFamilies().then(
      (answer) => {
        if (!live) return;
        setOwned(() => ownedFromAnswer(answer));
        setListState("ready");
      },
      () => {
        if (!live) return;
        setOwned(() => []);
        setListState("error");
      },
    );
    return () => {
      live = false;
    };
  }, [signedIn, layer, reload, setOwned]);

  const add = (code: string) => {
    if (!layer || ownedRef.current.includes(code)) return;
    setOwned((list) => [...list, code]);
    layer.client.setOwnedDeviceFamilies(ownedRef.current).catch((error) => {
      setOwned((list) => list.filter((c) => c !== code));
      toasts.show({ title: accountErrorText(error), status: "error" });
    });
  };

  const declare = async () => {
    try {
      await frame.call("devices.known.declare", { family: "korrin" });
      goPair(navigate);
    } catch (error) {
      toasts.show({ title: errorToastText("Couldn’t add the Korrin", error), status: "error" });
    }
  };

  return (
    <div className="device-page" data-testid="add-device">
      <h1>Add a device</h1>
      <p className="page-subtitle">Choose what to set up. An Ostrel connects to this computer over USB; every Scrivanta’s settings sync through your Parcelon account.</p>
      {listState === "error" && (
        <div className="notice notice-error" role="alert">
          <span>Couldn’t load the device families on your account.</span>
          <button type="button" onClick={() => setReload((n) => n + 1)}>
            Retry
          </button>
        </div>
      )}
      <div className="add-device-grid" data-testid="add-device-grid">
        {offeredFamilies(owned).map((code) => {
          const isOwned = owned.includes(code);
          return (
            <FeatureCard
              key={code}
              testId={`add-device-${code}`}
              icon={<FamilyIcon family={code} />}
              title={accountFamilyLabel(code)}
              body={familyCardBody(code)}
              action={
                isOwned ? (
                  <button type="button" className="link-button" onClick={() => navigate(`/device/${encodeURIComponent(code)}`)} {...intent(`/device/${encodeURIComponent(code)}`)}>
                    Open settings →
                  </button>
                ) : (
                  <ReasonButton className="link-button" reason={signedIn ? null : "Sign in to add"} shownIn={`add-device-note-${code}`} onClick={() => add(code)}>
                    Add →
                  </ReasonButton>
                )
              }
              note={isOwned ? "On your account" : signedIn ? undefined : "Sign in to add"}
              noteId={`add-device-note-${code}`}
            />
          );
        })}
        {known === true && (
          <FeatureCard
            testId="add-device-korrin"
            icon={<FamilyIcon family="korrin" />}
            title="Korrin"
            body="Keymap, macros, focus profiles and firmware, over USB or Bluetooth."
            action={
              <button type="button" className="link-button" onClick={() => goPair(navigate)}>
                Pair via Bluetooth →
              </button>
            }
            note="Or connect over USB."
          />
        )}
        {known === false && (
          <KorrinPreorder
            testId="add-device-korrin"
            extra={
              <button type="button" className="link-button" onClick={() => void declare()}>
                I have a Korrin →
              </button>
            }
          />
        )}
      </div>
      <p>
        No Scrivanta device yet?{" "}
        <button type="button" className="link-button" onClick={() => frame.openUrl?.(STORE_URL)}>
          Visit the store →
        </button>
      </p>
    </div>
  );
}

export default AddDevicePage;
