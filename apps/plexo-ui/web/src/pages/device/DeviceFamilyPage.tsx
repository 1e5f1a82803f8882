// One drafting device family as the account keeps it: the family-wide settings (read-only unless
// they were read from the account), the family's devices registered to the account with their
// online marks, and the software cards of the family's devices attached here.
import { useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { AccountLayerContext, type AccountLayer } from "../../frame/AccountFamilies";
import { NotFound } from "../../frame/NotFound";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import type { AccountDevice } from "../../lib/account/account_client";
import { useAccount } from "../../lib/account/AccountProvider";
import { ApiError } from "../../lib/account/errors";
import type { AccountFamily } from "../../lib/account/features";
import { PasswordSignInNotice } from "../account/AccountParts";
import { Alert } from "../account/Alert";
import { usePasswordSignInNeeded } from "../account/account_hooks";
import { FamilySettingsForm, FamilySoftwareSection } from "../drafting/software/FamilySoftwareSection";
import { accountFamilyLabel } from "./families";
import {
  defaultsOf,
  devicesOfFamily,
  devicesTexts,
  DEVICES_POLL_MS,
  fieldsOf,
  firmwareText,
  isSettingsFamily,
  NOT_AVAILABLE_YET,
  noticeOf,
  onlineMark,
  overlaySettings,
  passwordNoticeText,
  READ_ONLY_REFUSAL,
  readOnlyReason,
  sameDevices,
  SerialQueue,
  type SettingsNote,
  type SettingValue,
  type SettingValues,
} from "./family_settings";
import "./device.css";

type SettingsState = { kind: "loading" } | { kind: "ready"; values: SettingValues; note: SettingsNote };

const isNotFound = (error: unknown) => error instanceof ApiError && error.status === 404;

function useSignIn(layer: AccountLayer | null): number | null {
  const session = layer?.session;
  const subscribe = useCallback((listener: () => void) => session?.subscribe(listener) ?? (() => undefined), [session]);
  return useSyncExternalStore(subscribe, () => session?.load()?.signIn ?? null);
}

function useFamilySettings(layer: AccountLayer | null, family: string, signedIn: boolean, signIn: number | null): [SettingsState, () => void, number] {
  const [state, setState] = useState<SettingsState>({ kind: "loading" });
  const [reads, setReads] = useState(0);
  useEffect(() => {
    const defaults = defaultsOf(family);
    if (!signedIn || !layer) {
      setState({ kind: "ready", values: defaults, note: "signed-out" });
      return;
    }
    let live = true;
    setState({ kind: "loading" });
    layer.client.getFamilySettings(family).then(
      (values) => live && setState({ kind: "ready", values: overlaySettings(defaults, values), note: "synced" }),
      (error: unknown) => live && setState({ kind: "ready", values: defaults, note: isNotFound(error) ? "not-set-up" : "load-error" }),
    );
    return () => {
      live = false;
    };
  }, [layer, family, signedIn, signIn, reads]);
  return [state, () => setReads((n) => n + 1), reads];
}

type DevicesState = { kind: "loading" } | { kind: "signed-out" } | { kind: "ready" | "unavailable"; devices: AccountDevice[]; readAt: number };

function useRegisteredDevices(layer: AccountLayer | null, family: string): DevicesState {
  const [state, setState] = useState<DevicesState>({ kind: "loading" });
  const shown = useRef<DevicesState>(state);
  const set = (next: DevicesState) => {
    shown.current = next;
    setState(next);
  };
  useEffect(() => {
    if (!layer) return;
    let live = true;
    const kept = () => {
      const s = shown.current;
      return s.kind === "ready" || s.kind === "unavailable" ? s : null;
    };
    const read = async () => {
      const signedIn = await layer.session.bootstrap().catch(() => layer.session.isSignedIn());
      if (!live) return;
      if (!signedIn) return set({ kind: "signed-out" });
      const readAt = Date.now();
      try {
        const devices = devicesOfFamily(await layer.client.getDevices(), family);
        if (!live) return;
        const before = kept();
        set({ kind: "ready", devices: before && sameDevices(before.devices, devices) ? before.devices : devices, readAt });
      } catch {
        if (!live) return;
        const before = kept();
        set({ kind: "unavailable", devices: before?.devices ?? [], readAt: before?.readAt ?? readAt });
      }
    };
    void read();
    const timer = setInterval(() => void read(), DEVICES_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [layer, family]);
  return state;
}

function RegisteredDevices({ state, label }: { state: DevicesState; label: string }) {
  if (state.kind === "loading") return null;
  const texts = devicesTexts(label);
  let body;
  if (state.kind === "signed-out") body = <p>{texts.signedOut}</p>;
  else if (state.devices.length === 0) body = <p>{state.kind === "unavailable" ? texts.unknown : texts.empty}</p>;
  else
    body = (
      <>
        <ul className="stacked-list">
          {state.devices.map((d) => {
            const mark = onlineMark(d.lastSeen, state.readAt);
            return (
              <li key={d.id} className="family-device" data-testid="family-device">
                <strong>{d.displayName || label}</strong>
                <span>{d.serial}</span>
                <span className="family-online">
                  {mark.online && <span className="family-online-dot" aria-hidden="true" />}
                  {mark.text}
                </span>
                <span>{firmwareText(d.firmwareVersion)}</span>
              </li>
            );
          })}
        </ul>
        {state.kind === "unavailable" && <p>{texts.stale}</p>}
      </>
    );
  return (
    <section className="family-registered" aria-label={`Your registered ${label} devices`}>
      <h2>Your {label}s</h2>
      {body}
    </section>
  );
}

function SettingsNotice({ note, label, onRetry }: { note: SettingsNote; label: string; onRetry: () => void }) {
  const { navigate, intent } = useRouter();
  const passwordNeeded = usePasswordSignInNeeded();
  if (note === "load-error" && passwordNeeded) return <PasswordSignInNotice text={passwordNoticeText(label)} />;
  const text = noticeOf(note, label);
  const action =
    note === "load-error" ? (
      <button type="button" onClick={onRetry}>
        Retry
      </button>
    ) : note === "signed-out" ? (
      <button type="button" onClick={() => navigate("/signin")} {...intent("/signin")}>
        Sign in
      </button>
    ) : undefined;
  return (
    <Alert tone={text.tone} action={action}>
      <strong>{text.title}</strong>
      <p>{text.body}</p>
    </Alert>
  );
}

export function DeviceFamilyPage({ params }: Partial<PageProps>) {
  const family = params?.family ?? "";
  const layer = useContext(AccountLayerContext);
  const account = useAccount();
  const signedIn = account.status === "signed-in";
  const signIn = useSignIn(layer);
  const [settings, retry, reads] = useFamilySettings(layer, family, signedIn, signIn);
  const devices = useRegisteredDevices(layer, family);
  const label = accountFamilyLabel(family);
  const queue = useMemo(() => new SerialQueue(), []);
  const note = settings.kind === "ready" ? settings.note : null;
  const noteRef = useRef(note);
  noteRef.current = note;

  const save = useCallback(
    (key: string, value: SettingValue): Promise<unknown> => {
      if (noteRef.current !== "synced" || !layer) return Promise.reject(new Error(READ_ONLY_REFUSAL));
      const asked = layer.session.load()?.signIn ?? null;
      return queue.run(async () => {
        try {
          return await layer.client.setFamilySetting(family, key, value);
        } catch (error) {
          const code = error instanceof ApiError ? (error.body as { code?: unknown } | null)?.code : undefined;
          if (isNotFound(error) && code === "not_found" && asked !== null && layer.session.load()?.signIn === asked) {
            layer.flags?.refused("device_settings_firmware", family as AccountFamily, error, asked);
            throw new Error(NOT_AVAILABLE_YET, { cause: error });
          }
          throw error;
        }
      });
    },
    [layer, family, queue],
  );

  if (!isSettingsFamily(family)) return <NotFound />;
  return (
    <div className="page-container device-family-page" data-testid="device-family-page">
      <h1>{label}</h1>
      <RegisteredDevices state={devices} label={label} />
      <FamilySoftwareSection family={family} label={label} />
      {settings.kind === "loading" ? (
        <p role="status">Loading your settings</p>
      ) : (
        <>
          <SettingsNotice note={settings.note} label={label} onRetry={retry} />
          <FamilySettingsForm
            key={`${family}:${signIn ?? "out"}:${reads}`}
            family={family}
            fields={fieldsOf(family)}
            initial={settings.values}
            onChange={save}
            readOnly={readOnlyReason(settings.note)}
          />
        </>
      )}
    </div>
  );
}

export default DeviceFamilyPage;
