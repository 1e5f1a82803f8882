// The account as the pages see it: signed in or out, the profile, sign-in and sign-out with their
// dialogs, and profile edits.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { AccountClient, ProfilePatch } from "./account_client";
import { WebRedirectError } from "./errors";
import type { SessionStore } from "./session";
import { ModalBox } from "../../components/modal";

export interface AccountProfile {
  email: string;
  penName: string;
  timezone: string;
  plus: boolean;
}

export interface AccountValue {
  status: "signed-in" | "signed-out";
  profile: AccountProfile | null;
  signIn(email: string, password: string): Promise<void>;
  createAccount(email: string): Promise<void>;
  requestSignOut(): void;
  updateProfile(patch: { email?: string; penName?: string; timezone?: string }): Promise<void>;
  profileError: string | null;
  clearProfileError(): void;
  showRedirect(error: WebRedirectError): void;
}

const AccountContext = createContext<AccountValue | null>(null);

export function useAccount(): AccountValue {
  const value = useContext(AccountContext);
  if (!value) throw new Error("useAccount must be used within <AccountProvider>");
  return value;
}

// The account where a page may stand outside the provider (support pages in tests, the widget).
export function useOptionalAccount(): AccountValue | null {
  return useContext(AccountContext);
}

type Dialog = null | "confirm" | "removing" | "failed" | { redirect: WebRedirectError };

export interface AccountProviderProps {
  session: SessionStore;
  client: AccountClient;
  // The service's sign-out of the stored credential; absent outside the desktop shell.
  serviceSignOut: (() => Promise<void>) | null;
  // Subscribes to the service's sign-in events ("signed_in", "signed_out").
  onAuthEvent?: (listener: (state: string) => void) => () => void;
  onLeaveSignedIn?: () => void;
  reloadFamilies?: () => void;
  openUrl?: (url: string) => void;
  children: ReactNode;
}

// A modal box that takes the focus when it opens (its first control, or the one `initialFocus`
// selects) and gives it back to where it was when it closes; Tab stays inside it.
export function ModalDialog({ label, onEscape, onOutside, initialFocus, children }: { label: string; onEscape?: () => void; onOutside?: () => void; initialFocus?: string; children: ReactNode }) {
  return (
    <ModalBox label={label} onClose={onEscape} onOutside={onOutside} initialFocus={initialFocus}>
      {children}
    </ModalBox>
  );
}

export function AccountProvider(props: AccountProviderProps) {
  const { session, client, serviceSignOut, onAuthEvent } = props;
  const [status, setStatus] = useState<"signed-in" | "signed-out">(() => (session.isSignedIn() ? "signed-in" : "signed-out"));
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [profileError, setProfileError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const signingOut = useRef(false);
  const updateTicket = useRef(0);
  const statusRef = useRef(status);
  const profileRef = useRef(profile);
  statusRef.current = status;
  profileRef.current = profile;
  const propsRef = useRef(props);
  propsRef.current = props;

  // One profile load at a time, and one per sign-in: the bootstrap, the service's "signed_in"
  // event (which the service also sends to every new subscriber) and a finished sign-in can all ask
  // for the profile within moments of each other. Each load sends its own cloud requests and pays
  // for a refused token on its own, so a caller for the sign-in whose profile is loading joins that
  // load, one for the sign-in whose profile is shown has nothing to do, and one for a newer sign-in
  // runs after the load in flight.
  const inFlight = useRef<{ signIn: number | undefined; run: Promise<void> } | null>(null);
  const loadedFor = useRef<number | undefined | null>(null);
  const loadProfile = useCallback((): Promise<void> => {
    if (session.needsPasswordSignIn()) return Promise.resolve();
    const signIn = session.load()?.signIn;
    const current = inFlight.current;
    if (current && current.signIn === signIn) return current.run;
    if (!current && loadedFor.current === signIn) return Promise.resolve();
    const load = async () => {
      const show = (next: AccountProfile | null) => {
        loadedFor.current = next ? signIn : null;
        setProfile(next);
      };
      try {
        const [p, plus] = await Promise.all([client.getProfile(), client.getPlusActive()]);
        show({ email: p.email, penName: p.penName || "Writer", timezone: p.timezone, plus });
      } catch {
        try {
          const me = await client.getMe();
          show({ email: me.email, penName: me.name || "Writer", timezone: "UTC", plus: me.plus });
        } catch {
          show(null);
        }
      }
    };
    const run: Promise<void> = (current ? current.run.then(load) : load()).finally(() => {
      if (inFlight.current?.run === run) inFlight.current = null;
    });
    inFlight.current = { signIn, run };
    return run;
  }, [client, session]);

  const becomeSignedOut = useCallback(() => {
    if (statusRef.current === "signed-in") propsRef.current.onLeaveSignedIn?.();
    setStatus("signed-out");
    loadedFor.current = null;
    setProfile(null);
  }, []);

  useEffect(() => {
    let live = true;
    void session.bootstrap().then((signedIn) => {
      if (!live) return;
      if (signedIn) {
        setStatus("signed-in");
        void loadProfile();
      } else becomeSignedOut();
    });
    const offForced = session.onForcedSignOut(() => {
      becomeSignedOut();
      setDialog((d) => (d === "confirm" || d === "removing" || d === "failed" ? null : d));
    });
    const offAuth = onAuthEvent?.((state) => {
      if (state === "signed_in") {
        if (signingOut.current) return;
        if (statusRef.current === "signed-in" && (profileRef.current || inFlight.current)) return;
        void session.reloadBootstrap().then((signedIn) => {
          if (signedIn) {
            setStatus("signed-in");
            void loadProfile();
          }
        });
      } else if (state === "signed_out") {
        void session.reloadBootstrap().then((signedIn) => {
          if (!signedIn) becomeSignedOut();
        });
      }
    });
    return () => {
      live = false;
      offForced();
      offAuth?.();
    };
  }, [session, loadProfile, becomeSignedOut, onAuthEvent]);

  const afterSignIn = useCallback(async () => {
    const neededPassword = session.needsPasswordSignIn();
    setStatus("signed-in");
    if (neededPassword) propsRef.current.reloadFamilies?.();
    await loadProfile();
  }, [loadProfile, session]);

  const signIn = useCallback(
    async (email: string, password: string) => {
      await client.signInWithPassword(email, password);
      await afterSignIn();
    },
    [client, afterSignIn],
  );

  const createAccount = useCallback(
    async (email: string) => {
      await client.createAccount(email);
      await afterSignIn();
    },
    [client, afterSignIn],
  );

  const confirmSignOut = useCallback(async () => {
    signingOut.current = true;
    setDialog("removing");
    try {
      await client.signOut({ clearKeychain: false });
      becomeSignedOut();
      if (!serviceSignOut) {
        setDialog(null);
        return;
      }
      try {
        await serviceSignOut();
        setDialog(null);
      } catch {
        setDialog("failed");
      }
    } finally {
      signingOut.current = false;
    }
  }, [client, serviceSignOut, becomeSignedOut]);

  const updateProfile = useCallback(
    async (patch: { email?: string; penName?: string; timezone?: string }) => {
      const ticket = ++updateTicket.current;
      const previous = profileRef.current;
      if (previous) setProfile({ ...previous, ...Object.fromEntries(Object.entries(patch).filter(([, v]) => v !== undefined)) });
      const body: ProfilePatch = {};
      if (patch.email !== undefined) body.email = patch.email;
      if (patch.penName !== undefined) body.pen_name = patch.penName;
      if (patch.timezone !== undefined) body.timezone = patch.timezone;
      try {
        const saved = await client.updateProfile(body);
        if (ticket !== updateTicket.current) return;
        setProfile({ email: saved.email, penName: saved.penName || "Writer", timezone: saved.timezone, plus: previous?.plus ?? false });
      } catch (error) {
        if (ticket !== updateTicket.current) return;
        setProfileError(error instanceof Error && error.message ? error.message : "Couldn’t save your profile changes.");
        try {
          const p = await client.getProfile();
          if (ticket === updateTicket.current) setProfile({ email: p.email, penName: p.penName || "Writer", timezone: p.timezone, plus: previous?.plus ?? false });
        } catch {
          if (ticket === updateTicket.current) setProfile(previous);
        }
      }
    },
    [client],
  );

  const value = useMemo<AccountValue>(
    () => ({
      status,
      profile,
      signIn,
      createAccount,
      requestSignOut: () => setDialog("confirm"),
      updateProfile,
      profileError,
      clearProfileError: () => setProfileError(null),
      showRedirect: (error) => setDialog({ redirect: error }),
    }),
    [status, profile, signIn, createAccount, updateProfile, profileError],
  );

  let host = "";
  if (typeof dialog === "object" && dialog !== null) {
    try {
      host = new URL(dialog.redirect.url).host;
    } catch {
      host = dialog.redirect.url;
    }
  }

  return (
    <AccountContext.Provider value={value}>
      {props.children}
      {dialog === "confirm" && (
        <ModalDialog label="Sign out of Parcelon" onEscape={() => setDialog(null)} onOutside={() => setDialog(null)}>
          <h2>Sign out of Parcelon?</h2>
          <p>Signs out of Parcelon on this computer. Nothing is deleted: your devices keep their settings and drafts, and your account keeps everything on it.</p>
          <button type="button" onClick={() => setDialog(null)}>
            Cancel
          </button>
          <button type="button" onClick={() => void confirmSignOut()}>
            Sign out
          </button>
        </ModalDialog>
      )}
      {dialog === "removing" && (
        <ModalDialog label="Signing out">
          <h2>Signing out…</h2>
          <p>Removing your Parcelon sign-in from this computer.</p>
        </ModalDialog>
      )}
      {dialog === "failed" && (
        <ModalDialog label="Sign-out not finished" onEscape={() => setDialog(null)} onOutside={() => setDialog(null)}>
          <h2>Sign-out not finished</h2>
          <p>Plexo’s background service didn’t confirm it removed your Parcelon sign-in from this computer, so Plexo may be signed in again the next time it starts.</p>
          <button type="button" onClick={() => setDialog(null)}>
            Close
          </button>
          <button type="button" onClick={() => void confirmSignOut()}>
            Try again
          </button>
        </ModalDialog>
      )}
      {typeof dialog === "object" && dialog !== null && (
        <ModalDialog label={dialog.redirect.heading} onEscape={() => setDialog(null)} onOutside={() => setDialog(null)}>
          <h2>{dialog.redirect.heading}</h2>
          <p>This isn’t available in Plexo yet, but you can do it on the Parcelon website — your changes will show up here.</p>
          <p className="redirect-url">{dialog.redirect.url}</p>
          <button type="button" onClick={() => setDialog(null)}>
            Cancel
          </button>
          <button
            type="button"
            onClick={() => {
              props.openUrl?.(dialog.redirect.url);
              setDialog(null);
            }}
          >
            Open {host}
          </button>
        </ModalDialog>
      )}
    </AccountContext.Provider>
  );
}
