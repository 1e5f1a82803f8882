// The pieces every account page shares: the account area shell with its sidebar, the
// password-sign-in notice, the loader view, the section layout, the date element, links to the
// account website and the two confirmation dialogs.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ModalDialog, useAccount } from "../../lib/account/AccountProvider";
import { useFrame } from "../../frame/frame_services";
import { useRouter } from "../../frame/router";
import { useAuthStatus, usePasswordSignInNeeded, type LoaderState } from "./account_hooks";
import { PASSWORD_ONLY_SECTIONS, SIDEBAR_GROUPS, webAddress, type AccountSection } from "./account_links";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { Alert } from "./Alert";
import { SignInPage } from "./SignInPage";
import "./account.css";

export const PASSWORD_NOTICE_TEXT = "This page needs a sign-in with your email and password. A browser sign-in covers stats, sync and device features.";
export { UNCHANGED_REASON, WAIT_REASON } from "../../components/Note";
export const typeFirstReason = (word: string) => `Type ${word} first.`;

export const NO_KEYRING_TEXT = "This computer has no keyring, so you’ll need to sign in again after you log out or restart.";

export function PasswordSignInNotice({ text }: { text?: string }) {
  const { navigate, intent } = useRouter();
  return (
    <Alert
      tone="info"
      action={
        <button type="button" onClick={() => navigate("/signin?mode=password")} {...intent("/signin?mode=password")}>
          Sign in with email and password
        </button>
      }
    >
      {text ?? PASSWORD_NOTICE_TEXT}
    </Alert>
  );
}

export function AccountShell({ active, title, description, children }: { active: AccountSection; title?: string; description?: string; children: ReactNode }) {
  const account = useAccount();
  const { navigate, intent } = useRouter();
  const status = useAuthStatus();
  const passwordNeeded = usePasswordSignInNeeded();
  if (account.status !== "signed-in")
    return (
      <div className="page-container">
        <SignInPage params={{}} search={{}} />
      </div>
    );
  return (
    <div className="account-area">
      <nav className="account-sidebar" aria-label="Account">
        {SIDEBAR_GROUPS.map((group, i) => (
          <div key={i} className="account-sidebar-group">
            {i > 0 && <hr />}
            {group.map((entry) => (
              <button
                key={entry.section}
                type="button"
                className={entry.section === active ? "active" : undefined}
                aria-current={entry.section === active ? "page" : undefined}
                onClick={() => navigate(entry.path)}
                {...intent(entry.path)}
              >
                {entry.label}
              </button>
            ))}
          </div>
        ))}
        <hr />
        <button type="button" onClick={() => account.requestSignOut()}>
          Sign Out
        </button>
      </nav>
      <main className="account-main">
        {title ? (
          <header className="account-header">
            <h1>{title}</h1>
            {description && <p>{description}</p>}
          </header>
        ) : (
          description && <p className="account-description">{description}</p>
        )}
        {status?.session_kept === "until-restart" && <Alert tone="info">{NO_KEYRING_TEXT}</Alert>}
        {passwordNeeded && PASSWORD_ONLY_SECTIONS.has(active) ? <PasswordSignInNotice /> : children}
      </main>
    </div>
  );
}

export function LoaderView<T>({ state, onRetry, height = 320, render }: { state: LoaderState<T>; onRetry: () => void; height?: number; render: (data: T) => ReactNode }) {
  if (state.kind === "loaded") return <>{render(state.data)}</>;
  if (state.kind === "failed")
    return (
      <Alert
        tone="error"
        action={
          <button type="button" onClick={onRetry}>
            Retry
          </button>
        }
      >
        {state.message}
      </Alert>
    );
  return <div className="account-loading" style={{ height }} aria-busy="true" aria-label="Loading" />;
}

export function PageBody({ children }: { children: ReactNode }) {
  return <div className="account-page-body">{children}</div>;
}

export function Section({ heading, action, description, children }: { heading: string; action?: ReactNode; description?: string; children?: ReactNode }) {
  return (
    <section className="account-section">
      <div className="account-section-head">
        <h2>{heading}</h2>
        {action}
      </div>
      {description && <p className="account-section-description">{description}</p>}
      {children}
    </section>
  );
}

const pad = (n: number) => String(n).padStart(2, "0");
const DEFAULT_DATE_STYLE: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" };

// Before mounting it shows the UTC form, so that the first render does not depend on the zone.
export function utcDateText(value: string): string {
  const at = new Date(value);
  if (Number.isNaN(at.getTime())) return value;
  return `${at.getUTCFullYear()}-${pad(at.getUTCMonth() + 1)}-${pad(at.getUTCDate())} ${pad(at.getUTCHours())}:${pad(at.getUTCMinutes())}`;
}

export function DateText({ value, style = DEFAULT_DATE_STYLE }: { value: string; style?: Intl.DateTimeFormatOptions }) {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const at = new Date(value);
  const text = Number.isNaN(at.getTime()) ? value : mounted ? new Intl.DateTimeFormat(undefined, style).format(at) : utcDateText(value);
  return <time dateTime={Number.isNaN(at.getTime()) ? undefined : at.toISOString()}>{text}</time>;
}

// A link to the account website (or any absolute address) that opens in the system browser.
export function AccountWebLink({ to, children, className }: { to: string; children: ReactNode; className?: string }) {
  const { openUrl } = useFrame();
  const href = webAddress(to);
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      className={className}
      onClick={(event) => {
        event.preventDefault();
        openUrl?.(href);
      }}
    >
      {children}
    </a>
  );
}

export interface ConfirmationDialogProps {
  isOpen: boolean;
  title: string;
  body: ReactNode;
  confirmText: string;
  requiresTyping?: string;
  busy?: boolean;
  onConfirm(): void;
  onCancel(): void;
}

export function ConfirmationDialog({ isOpen, title, body, confirmText, requiresTyping, busy = false, onConfirm, onCancel }: ConfirmationDialogProps) {
  const [typed, setTyped] = useState("");
  useEffect(() => {
    if (isOpen) setTyped("");
  }, [isOpen]);
  if (!isOpen) return null;
  const cancel = () => {
    if (!busy) onCancel();
  };
  return (
    <ModalDialog label={title} onEscape={cancel} onOutside={cancel}>
      <h2>{title}</h2>
      <div className="confirm-body">{body}</div>
      {requiresTyping !== undefined && (
        <label className="confirm-typing">
          <span>
            Type <strong>{requiresTyping}</strong> to confirm
          </span>
          <input type="text" value={typed} onChange={(e) => setTyped(e.target.value)} />
        </label>
      )}
      <div className="confirm-actions">
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={cancel}>
          Cancel
        </ReasonButton>
        <ReasonButton className="danger" reason={busy ? WAIT_REASON : requiresTyping !== undefined && typed !== requiresTyping ? typeFirstReason(requiresTyping) : null} onClick={onConfirm}>
          {confirmText}
        </ReasonButton>
      </div>
    </ModalDialog>
  );
}

export interface ActionConfirmationProps {
  trigger?: (open: () => void) => ReactNode;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  title: string;
  description: ReactNode;
  confirmLabel: string;
  pendingLabel?: string;
  confirmColor?: "secondary" | "error" | "primary";
  actionsDirection?: "row" | "column";
  cancelLabel?: string;
  requiresTyping?: string;
  typingHint?: ReactNode;
  busy?: boolean;
  onConfirm(): unknown;
}

export const typedMatches = (typed: string, required: string) => typed.trim().toLowerCase() === required.trim().toLowerCase();

export function ActionConfirmation(props: ActionConfirmationProps) {
  const { title, description, confirmLabel, pendingLabel, confirmColor = "secondary", actionsDirection = "row", cancelLabel = "Cancel", requiresTyping, typingHint } = props;
  const [ownOpen, setOwnOpen] = useState(false);
  const open = props.open ?? ownOpen;
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const busy = running || props.busy === true;
  const setOpen = (next: boolean) => {
    if (!next) setTyped("");
    if (props.open === undefined) setOwnOpen(next);
    props.onOpenChange?.(next);
  };
  const close = () => {
    if (!busy) setOpen(false);
  };
  const confirm = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      await props.onConfirm();
      setTyped("");
      if (props.open === undefined) setOwnOpen(false);
      props.onOpenChange?.(false);
    } catch {
      // The page shows its own error; the dialog stays open.
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };
  const matches = requiresTyping === undefined || typedMatches(typed, requiresTyping);
  return (
    <>
      {props.trigger?.(() => setOpen(true))}
      {open && (
        // The first focus is on the safe choice (a second Enter must not confirm what the first
        // opened), or on the text box where typing is required.
        <ModalDialog label={title} onEscape={close} onOutside={close} initialFocus={requiresTyping === undefined ? "[data-cancel]" : ".confirm-typing input"}>
          <h2>{title}</h2>
          <div className="confirm-body">{description}</div>
          {requiresTyping !== undefined && (
            <div className="confirm-typing centred">
              <label>
                <span>Type {requiresTyping} to confirm</span>
                <input
                  type="text"
                  value={typed}
                  maxLength={requiresTyping.length}
                  placeholder={"_".repeat(requiresTyping.length)}
                  onChange={(e) => setTyped(e.target.value.slice(0, requiresTyping.length))}
                />
              </label>
              {typingHint && <p className="hint">{typingHint}</p>}
            </div>
          )}
          <div className={`confirm-actions ${actionsDirection}`}>
            <ReasonButton data-cancel="" reason={busy ? WAIT_REASON : null} onClick={close}>
              {cancelLabel}
            </ReasonButton>
            {/* Off while the action runs: it stays focused, marked off, and ignores presses. */}
            <ReasonButton
              data-confirm=""
              className={`tone-${confirmColor}`}
              reason={busy ? WAIT_REASON : !matches && requiresTyping !== undefined ? typeFirstReason(requiresTyping) : null}
              aria-busy={busy}
              onClick={() => void confirm()}
            >
              {busy && <span className="button-spinner" aria-hidden="true" />}
              {busy && pendingLabel ? pendingLabel : confirmLabel}
            </ReasonButton>
          </div>
        </ModalDialog>
      )}
    </>
  );
}
