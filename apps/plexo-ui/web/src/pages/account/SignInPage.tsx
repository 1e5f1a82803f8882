// The sign-in page: email and password, the reset-link request and account creation, and the
// browser sign-in ("Use a passkey") that the service runs and reports through its sign-in events.
import { useCallback, useContext, useEffect, useRef, useState, type FormEvent } from "react";
import { useAccount } from "../../lib/account/AccountProvider";
import { isNamed } from "../../lib/account/errors";
import type { BrowserSignIn } from "../../lib/account/auth_client";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { useToasts } from "../../frame/toasts";
import { useAuthClient, useAuthStatus } from "./account_hooks";
import { ReasonButton, useOffControl, WAIT_REASON } from "../../components/Note";
import { Alert } from "./Alert";
import { MODE_TEXTS, signInErrorText, type FormMode } from "./signin_texts";
import "./account.css";

const RESET_SENT_REASON = "The reset link has been sent.";

type Phase = "idle" | "starting" | "waiting";
type Offer = "unknown" | "offered" | "not-offered";

export const RESET_SENT_TEXT = "Check your email — we sent a link to reset your password.";
export const ACCOUNT_CREATED_TOAST = "Account created. Check your email for a password-setup link.";
export const SIGNED_OUT_AFTER_UPDATE = "Plexo signed you out after an update so it can keep you signed in more reliably. Please sign in again.";
export const PROBE_FAILED_TEXT = "Couldn’t reach Parcelon to start a passkey sign-in. Check your connection and try again.";
export const NOT_OFFERED_TEXT = "Parcelon isn’t offering passkey sign-in right now. Sign in with your email and password.";
export const DENIED_TEXT = "The sign-in was declined in the browser. Try again.";
export const EXPIRED_TEXT = "The browser did not come back in time. Try again, or sign in with your email and password.";
export const WAITING_TEXT = "Approve the sign-in in the browser window that opened. Plexo signs you in as soon as the browser sends you back.";

export function authEventError(state: string, message?: string): string | null {
  if (state === "denied") return DENIED_TEXT;
  if (state === "expired") return EXPIRED_TEXT;
  if (state === "error") return message ? `Couldn’t complete the sign-in: ${message}` : "Couldn’t complete the sign-in. Please try again.";
  return null;
}

export const startFailedText = (message: string) => `Couldn’t start the passkey sign-in (${message}). Sign in with your email and password instead.`;

function Spinner() {
  return (
    <span className="signin-spinner" aria-hidden="true">
      <span />
      <span />
      <span />
      <span />
    </span>
  );
}

export function SignInPage({ search }: Partial<PageProps>) {
  const passwordMode = search?.mode === "password";
  const account = useAccount();
  const layer = useContext(AccountLayerContext);
  const auth = useAuthClient();
  const frame = useFrame();
  const { navigate, back } = useRouter();
  const toasts = useToasts();
  const authStatus = useAuthStatus();
  const connected = frame.status?.kind === "connected";

  const [mode, setMode] = useState<FormMode>("signin");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [resetSent, setResetSent] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [offer, setOffer] = useState<Offer>("unknown");
  const [pending, setPending] = useState<BrowserSignIn | null>(null);
  const subscription = useRef<(() => void) | null>(null);
  const mounted = useRef(true);
  const signedIn = account.status === "signed-in";

  const dropSubscription = useCallback(() => {
    const off = subscription.current;
    subscription.current = null;
    try {
      off?.();
    } catch {
      // dropping a subscription the service no longer holds is fine
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      dropSubscription();
    };
  }, [dropSubscription]);

  useEffect(() => {
    if (!signedIn) {
      let live = true;
      auth.signInMethods().then(
        (m) => live && setOffer(m.probe_failed ? "unknown" : m.browser ? "offered" : "not-offered"),
        () => undefined,
      );
      return () => {
        live = false;
      };
    }
    if (!passwordMode) navigate("/account");
    return undefined;
  }, [signedIn, connected, passwordMode, auth, navigate]);

  const trimmed = email.trim();
  const canSubmit = trimmed !== "" && (mode !== "signin" || password !== "") && !submitting && !resetSent && phase === "idle";
  const emailOff = useOffControl<HTMLInputElement>(submitting ? WAIT_REASON : resetSent ? RESET_SENT_REASON : null);
  // Why the form's button is off, while it is.
  const submitOff = canSubmit ? null : submitting || phase !== "idle" ? WAIT_REASON : resetSent ? RESET_SENT_REASON : trimmed === "" ? "Enter your email first." : "Enter your password first.";

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSubmit) return;
    setSubmitting(true);
    setError(null);
    try {
      if (mode === "signin") {
        await account.signIn(trimmed, password);
        if (passwordMode) navigate("/account");
      } else if (mode === "forgot") {
        if (!layer) throw new Error("The account service isn’t available here.");
        await layer.client.requestPasswordReset(trimmed);
        setResetSent(true);
      } else {
        await account.createAccount(trimmed);
        if (passwordMode) navigate("/account");
        toasts.show({ title: ACCOUNT_CREATED_TOAST, status: "info", closable: true, duration: 8000 });
      }
    } catch (failure) {
      if (isNamed(failure, "ApiError")) {
        const e = failure as { status: number; body: unknown };
        console.error(`[account] ${mode} failed:`, e.status, e.body);
      }
      if (mounted.current) setError(signInErrorText(mode, failure));
    } finally {
      if (mounted.current) setSubmitting(false);
    }
  };

  const startBrowser = async () => {
    setError(null);
    setPending(null);
    setPhase("starting");
    try {
      const methods = await auth.signInMethods();
      if (!mounted.current) return;
      if (methods.probe_failed) {
        setOffer("unknown");
        setPhase("idle");
        setError(PROBE_FAILED_TEXT);
        return;
      }
      if (!methods.browser) {
        setOffer("not-offered");
        setPhase("idle");
        setError(NOT_OFFERED_TEXT);
        return;
      }
      setOffer("offered");
      const started = await auth.startBrowserSignIn("auto");
      if (!mounted.current) return;
      if (!subscription.current) {
        const off = auth.subscribeAuthEvents((event) => {
          const text = authEventError(event.state, event.message);
          if (text === null || !mounted.current) return;
          setPhase("idle");
          setPending(null);
          setError(text);
        });
        if (!mounted.current) {
          off();
          return;
        }
        subscription.current = off;
      }
      setPending(started);
      frame.openUrl?.(started.authorization_url);
      setPhase("waiting");
    } catch (failure) {
      if (!mounted.current) return;
      const message = failure instanceof Error ? failure.message : String(failure);
      setPhase("idle");
      setError(startFailedText(message));
    }
  };

  const cancelBrowser = () => {
    dropSubscription();
    auth.cancelSignIn().catch(() => undefined);
    setPhase("idle");
    setPending(null);
    setError(null);
  };

  const switchMode = (next: FormMode) => {
    setMode(next);
    setError(null);
    setResetSent(false);
  };

  const texts = MODE_TEXTS[mode];
  const showPasskey = mode === "signin" && !passwordMode && offer !== "not-offered";

  return (
    <div className="signin-page" data-mode={mode}>
      <button type="button" className="back-link" onClick={back}>
        ← Back
      </button>
      <header className="signin-header">
        <h1>{texts.heading}</h1>
        <p>{texts.blurb}</p>
      </header>
      {authStatus?.sign_in_again && <Alert tone="info">{SIGNED_OUT_AFTER_UPDATE}</Alert>}
      <div className="signin-box">
        {phase === "waiting" ? (
          <div className="signin-waiting">
            <p>{WAITING_TEXT}</p>
            <p className="signin-waiting-line" role="status" aria-live="polite">
              <Spinner />
              Waiting for your browser…
            </p>
            <a
              href={pending?.authorization_url ?? "#"}
              onClick={(event) => {
                event.preventDefault();
                if (pending) frame.openUrl?.(pending.authorization_url);
              }}
            >
              Open the sign-in page again
            </a>
          </div>
        ) : (
          <form onSubmit={(e) => void submit(e)} noValidate>
            {/* The field's note stands outside its label, so that its name stays "Email". */}
            <label>
              <span>Email</span>
              <input type="email" name="email" autoComplete="username" value={email} {...emailOff.props} onChange={(e) => !emailOff.off && setEmail(e.target.value)} />
            </label>
            {emailOff.tip}
            {mode === "signin" && (
              <label>
                <span>Password</span>
                <input type="password" name="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
              </label>
            )}
            {error && <Alert tone="error">{error}</Alert>}
            {resetSent && <Alert tone="success">{RESET_SENT_TEXT}</Alert>}
            <ReasonButton type="submit" className="primary" reason={submitOff}>
              {submitting ? texts.busy : texts.button}
            </ReasonButton>
            {showPasskey && (
              <div className="signin-passkey">
                <ReasonButton className="outlined" reason={phase === "starting" || submitting ? WAIT_REASON : null} onClick={() => void startBrowser()}>
                  {phase === "starting" ? "Starting…" : "Use a passkey"}
                </ReasonButton>
                <p className="caption">Opens Parcelon in your browser.</p>
              </div>
            )}
          </form>
        )}
      </div>
      <div className="signin-links">
        {phase === "waiting" ? (
          <button type="button" className="link" onClick={cancelBrowser}>
            Cancel
          </button>
        ) : mode === "signin" ? (
          <>
            <button type="button" className="link" onClick={() => switchMode("forgot")}>
              Forgot password?
            </button>
            <span aria-hidden="true"> · </span>
            <button type="button" className="link" onClick={() => switchMode("create")}>
              Create an account
            </button>
          </>
        ) : (
          <button type="button" className="link" onClick={() => switchMode("signin")}>
            ← Back to sign in
          </button>
        )}
      </div>
    </div>
  );
}
