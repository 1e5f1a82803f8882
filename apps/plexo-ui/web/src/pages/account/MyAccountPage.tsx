// My Account: the account's email, password and time zone (only changed fields are sent), the
// pending email change, deletion and reactivation, the appearance choice and the cloud-sync panel.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { ModalDialog, useAccount } from "../../lib/account/AccountProvider";
import { messageOf } from "../../lib/account/messages";
import { changedFields, matchesZone, heartbeatText, timeUntil, transportText, validateAccountForm, zoneChoices, type AccountForm } from "../../lib/account/my_account";
import { useApiClient } from "../../lib/account/web_client";
import { useReplicaStatus } from "../../frame/SyncParts";
import { ReasonButton } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { keepTheme, onThemeKept, readStoredTheme, type ThemeChoice } from "../../theme";
import { useFormState, useLoader } from "./account_hooks";
import { AccountShell, LoaderView, Section, typeFirstReason, UNCHANGED_REASON, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import "./account.css";

interface AccountProfile {
  email: string;
  timezone: string;
  pending_email: string | null;
  delete_at: string | null;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readAccountProfile(raw: unknown): AccountProfile {
  const r = obj(raw);
  return { email: text(r.email) ?? "", timezone: text(r.timezone) || "UTC", pending_email: text(r.pending_email) || null, delete_at: text(r.delete_at) || null };
}

export function MyAccountPage(_props: Partial<PageProps>) {
  const api = useApiClient();
  const load = useCallback(async () => readAccountProfile(await api.request("GET", "/api/v2/account/profile")), [api]);
  const loader = useLoader(load, "Couldn’t load your account details from Parcelon.");
  return (
    <AccountShell active="account">
      <LoaderView state={loader.state} onRetry={() => void loader.reload()} render={(profile) => <AccountBody profile={profile} />} />
    </AccountShell>
  );
}

function AccountBody({ profile }: { profile: AccountProfile }) {
  const account = useAccount();
  const [email, setEmail] = useState(profile.email);
  const [deleteAt, setDeleteAt] = useState(profile.delete_at);
  return (
    <div className="account-page-body">
      <div className="account-identity">
        <strong>{email}</strong>
        {account.profile?.plus && <span className="account-tag">Scrivanta Plus</span>}
      </div>
      <Section heading="My Account">
        <p className="account-section-description">
          Complete the form below to update your account. Any changes to your email or password will require you to log in again on your device.
          <br />
          <br />
          Changing your email address takes two steps: we send a confirmation link to your current address, then a verification link to the new one. Your account keeps its current address until both
          are clicked.
        </p>
        <AccountFormView profile={profile} onSaved={setEmail} />
        <Deletion email={email} deleteAt={deleteAt} onChange={setDeleteAt} />
      </Section>
      <Section heading="Appearance" description="Choose how Plexo looks on this computer. “System” follows your device’s light/dark setting automatically.">
        <Appearance />
      </Section>
      <CloudSyncPanel />
    </div>
  );
}

function AccountFormView({ profile, onSaved }: { profile: AccountProfile; onSaved(email: string): void }) {
  const api = useApiClient();
  const [saved, setSaved] = useState({ email: profile.email, timezone: profile.timezone });
  const [pending, setPending] = useState(profile.pending_email);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [zones, setZones] = useState<string[] | null>(null);
  const [filter, setFilter] = useState("");
  const [keeping, setKeeping] = useState(false);
  const defaults: AccountForm = { email: profile.email, old_password: "", new_password: "", new_password_repeat: "", timezone: profile.timezone };
  const form = useFormState<AccountForm>(defaults, (v) => validateAccountForm(v, saved.email));

  useEffect(() => {
    let live = true;
    api.request("GET", "/api/v2/timezones").then(
      (answer) => {
        const list = obj(answer).timezones;
        if (live && Array.isArray(list)) setZones(list.filter((z): z is string => typeof z === "string"));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [api]);

  const choices = useMemo(() => zoneChoices(zones, saved.timezone, form.values.timezone), [zones, saved.timezone, form.values.timezone]);
  const shown = choices.filter((c) => c.zone === form.values.timezone || matchesZone(c, filter));

  const submit = form.handleSubmit(async (values) => {
    setError(null);
    setNotice(null);
    try {
      const answer = obj(await api.request("PATCH", "/api/v2/account/profile", { body: changedFields(values, saved) }));
      const next = { email: text(answer.email) ?? values.email.trim(), timezone: text(answer.timezone) ?? values.timezone };
      setPending(text(answer.pending_email) || null);
      if (Array.isArray(answer.changed_fields) && answer.changed_fields.length > 0) setNotice("Account updated.");
      setSaved(next);
      onSaved(next.email);
      // What was typed while the save ran stays as typed.
      form.settle(values, { email: next.email, old_password: "", new_password: "", new_password_repeat: "", timezone: next.timezone });
    } catch (failure) {
      setError(messageOf(failure, "Failed to save changes."));
    }
  });

  const keepCurrent = async () => {
    setKeeping(true);
    setError(null);
    try {
      await api.optional(api.request("DELETE", "/api/v2/account/profile/pending-email"));
      setPending(null);
      setNotice(`Email change cancelled. Your account keeps ${saved.email}.`);
    } catch (failure) {
      setError(messageOf(failure, "Failed to cancel the email change."));
    } finally {
      setKeeping(false);
    }
  };

  const input = (name: "email" | "old_password" | "new_password" | "new_password_repeat", label: string, type: string, autoComplete: string) => {
    const f = form.field(name);
    return (
      <label className="account-field">
        <span>{label}</span>
        <input
          id={f.id}
          name={f.name}
          type={type}
          autoComplete={autoComplete}
          placeholder={type === "password" ? "********" : undefined}
          value={f.value}
          onChange={(e) => f.onChange(e.target.value)}
          onBlur={f.onBlur}
          aria-invalid={f.error ? true : undefined}
        />
        {f.error && <span className="field-error">{f.error}</span>}
      </label>
    );
  };

  return (
    <form className="account-form" onSubmit={(e) => void submit(e)} noValidate>
      {pending && (
        <Alert
          tone="info"
          action={
            <ReasonButton reason={keeping ? WAIT_REASON : null} aria-busy={keeping || undefined} onClick={() => void keepCurrent()}>
              Keep current email
            </ReasonButton>
          }
        >
          {`To finish changing your email to ${pending}, first confirm the change from the link we sent to ${saved.email}, then verify the new address from the link we send there. Your account keeps using ${saved.email} until then.`}
        </Alert>
      )}
      {input("email", "Email", "email", "email")}
      {input("old_password", "Password", "password", "current-password")}
      {input("new_password", "New Password", "password", "new-password")}
      {input("new_password_repeat", "Confirm Password", "password", "new-password")}
      <label className="account-field">
        <span>Timezone</span>
        <input type="search" placeholder="Search timezones" aria-label="Search timezones" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <select name="timezone" value={form.values.timezone} onChange={(e) => form.setValue("timezone", e.target.value)}>
          {shown.map((c) => (
            <option key={c.zone} value={c.zone}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {error && <Alert tone="error">{error}</Alert>}
      {notice && <Alert tone="success">{notice}</Alert>}
      {/* Off while saving and while nothing differs: it keeps the focus, with the reason. */}
      <ReasonButton type="submit" className="primary" reason={form.submitting ? WAIT_REASON : !form.isDirty ? UNCHANGED_REASON : null}>
        Done
      </ReasonButton>
    </form>
  );
}

const PASSWORD_FIRST = "Enter your current password first.";

type DeletionStep = null | "intro" | "confirm" | "scheduled" | "reactivate" | "reactivated";

function Deletion({ email, deleteAt, onChange }: { email: string; deleteAt: string | null; onChange(at: string | null): void }) {
  const api = useApiClient();
  const [step, setStep] = useState<DeletionStep>(null);
  const [typed, setTyped] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const close = () => {
    if (busy) return;
    setStep(null);
    setTyped("");
    setPassword("");
    setError(null);
  };
  const schedule = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = obj(await api.request("POST", "/api/v2/account/deletion", { body: { confirmation: "DELETE", password } }));
      onChange(text(answer.delete_at) ?? new Date(Date.now() + 7 * 86400000).toISOString());
      setPassword("");
      setTyped("");
      setStep("scheduled");
    } catch (failure) {
      setError(messageOf(failure, "Failed to delete."));
    } finally {
      setBusy(false);
    }
  };
  const reactivate = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.request("DELETE", "/api/v2/account/deletion");
      onChange(null);
      setStep("reactivated");
    } catch (failure) {
      setError(messageOf(failure, "Failed to reactivate."));
    } finally {
      setBusy(false);
    }
  };
  const finalDate = new Date(Date.now() + 7 * 86400000).toLocaleDateString("en-US", { dateStyle: "long" });
  return (
    <div className="account-deletion">
      {deleteAt === null ? (
        <button type="button" className="link" onClick={() => setStep("intro")}>
          Delete My Account
        </button>
      ) : (
        <button type="button" className="link" onClick={() => setStep("reactivate")}>
          Reactivate My Account
        </button>
      )}
      {step === "intro" && (
        <ModalDialog label="Schedule Delete Account" onEscape={close} onOutside={close} initialFocus="[data-cancel]">
          <h2>Schedule Delete Account</h2>
          <p>
            Your Parcelon account, along with all drafts in your Parcelon Account will be permanently deleted in 7 days. Drafts synced to 3rd party cloud services will still be accessible on those
            platforms.
          </p>
          <p>When you’re ready, click “Delete My Account” below.</p>
          <div className="confirm-actions">
            <button type="button" className="danger" onClick={() => setStep("confirm")}>
              Delete My Account
            </button>
            <button type="button" data-cancel="" onClick={close}>
              Cancel
            </button>
          </div>
        </ModalDialog>
      )}
      {step === "confirm" && (
        <ModalDialog label="Confirm Deletion of Account" onEscape={close} onOutside={close}>
          <h2>Confirm Deletion of Account</h2>
          <p>
            User Email: <strong>{email || "your account"}</strong>
          </p>
          <p>
            Final Deletion Date: <strong>{finalDate}</strong>
          </p>
          <p>Type DELETE below to schedule your account deletion.</p>
          <label className="account-field">
            <span>Type "DELETE" to confirm</span>
            <input type="text" value={typed} onChange={(e) => setTyped(e.target.value)} />
          </label>
          <label className="account-field">
            <span>Current password</span>
            <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          {error && <Alert tone="error">{error}</Alert>}
          <div className="confirm-actions">
            <ReasonButton
              className="danger"
              reason={busy ? WAIT_REASON : typed !== "DELETE" ? typeFirstReason("DELETE") : password === "" ? PASSWORD_FIRST : null}
              aria-busy={busy || undefined}
              onClick={() => void schedule()}
            >
              Delete My Account
            </ReasonButton>
            <ReasonButton reason={busy ? WAIT_REASON : null} onClick={close}>
              Cancel
            </ReasonButton>
          </div>
        </ModalDialog>
      )}
      {step === "scheduled" && (
        <ModalDialog label="Delete Account" onEscape={close} onOutside={close}>
          <h2>Delete Account</h2>
          <p>You have scheduled your account deletion date. You can reactivate your account within 7 days.</p>
          <button type="button" onClick={close}>
            OK
          </button>
        </ModalDialog>
      )}
      {step === "reactivate" && (
        <ModalDialog label="Reactivate Your Account" onEscape={close} onOutside={close}>
          <h2>Reactivate Your Account</h2>
          <p>{`Your Parcelon account is scheduled to be deleted in ${timeUntil(deleteAt, Date.now())}. Would you like to cancel the deletion process and reactivate your account?`}</p>
          {error && <Alert tone="error">{error}</Alert>}
          <div className="confirm-actions">
            <ReasonButton className="primary" reason={busy ? WAIT_REASON : null} aria-busy={busy || undefined} onClick={() => void reactivate()}>
              Reactivate
            </ReasonButton>
            <ReasonButton reason={busy ? WAIT_REASON : null} onClick={close}>
              Cancel
            </ReasonButton>
          </div>
        </ModalDialog>
      )}
      {step === "reactivated" && (
        <ModalDialog label="Account reactivated" onEscape={close} onOutside={close}>
          <p>Your Parcelon account has been reactivated.</p>
          <button type="button" onClick={close}>
            Confirm
          </button>
        </ModalDialog>
      )}
    </div>
  );
}

function Appearance() {
  const frame = useFrame();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const subscribe = useCallback((listener: () => void) => onThemeKept(() => listener()), []);
  const choice = useSyncExternalStore(subscribe, readStoredTheme);
  const group = useRovingGroup("radio");
  if (!mounted) return null;
  const choose = (next: ThemeChoice) => {
    keepTheme(next);
    if (frame.insideShell) frame.call("preferences.set", { theme: next }).catch(() => console.warn("preferences: could not save the theme"));
  };
  return (
    <div role="radiogroup" aria-label="Appearance" className="account-appearance" {...group}>
      {(["light", "dark", "system"] as const).map((c) => (
        <button key={c} type="button" role="radio" aria-checked={choice === c} onClick={() => choice !== c && choose(c)}>
          {c[0].toUpperCase() + c.slice(1)}
        </button>
      ))}
    </div>
  );
}

const STATE_TONE: Record<string, string> = { applied: "green", delivered: "amber", pending: "amber", stale: "grey", conflict: "primary", rejected: "primary" };
const JOB_TONE: Record<string, string> = { queued: "grey", claimed: "amber", done: "green", failed: "red" };

interface ReplicaDetail {
  enabled?: boolean;
  signed_in?: boolean;
  availability?: string;
  state?: string;
  label?: string;
  detail?: string;
  transport?: string;
  head_age_ms?: number | null;
  pending_count?: number;
  last_error?: string | null;
  devices?: { udid: string; name: string; label: string; applied: boolean; presence: string; last_connected_ago?: string | null }[];
  never_connected?: { udid: string; name: string }[];
  jobs?: { udid: string; key: string; status: string; job_type: string; device_name: string; error?: string | null; updated_at?: number | null }[];
}

export function CloudSyncPanel() {
  const status: ReplicaDetail | null = useReplicaStatus();
  if (!status || status.enabled !== true || status.signed_in !== true || !["active", "probing", "unavailable"].includes(status.availability ?? "")) return null;
  const line = [transportText(status.transport, status.availability), heartbeatText(status.head_age_ms)].join(" · ");
  const devices = Array.isArray(status.devices) ? status.devices : [];
  const never = Array.isArray(status.never_connected) ? status.never_connected : [];
  const jobs = Array.isArray(status.jobs) ? status.jobs : [];
  return (
    <section className="account-section cloud-sync" data-testid="cloud-sync-panel" aria-label="CLOUD SYNC">
      <h2 className="eyebrow">CLOUD SYNC</h2>
      <p className="cloud-sync-state">
        <span className={`status-dot tone-${STATE_TONE[status.state ?? ""] ?? "grey"}`} aria-hidden="true" /> {status.label}
      </p>
      {status.detail && <p>{status.detail}</p>}
      <p className="cloud-sync-line">
        {line}
        {(status.pending_count ?? 0) > 0 && ` · ${status.pending_count} queued`}
        {status.last_error && ` · ${status.last_error}`}
      </p>
      <ul className="cloud-sync-devices">
        {devices.map((d) => (
          <li key={d.udid} className={d.applied ? "tone-green" : "tone-amber"}>
            <span>{d.name}</span> <span>{d.label}</span> <span>{d.presence === "live" ? "connected" : `last connected ${d.last_connected_ago ?? ""}`.trim()}</span>
          </li>
        ))}
      </ul>
      {never.length > 0 && (
        <>
          <h3 className="eyebrow">NOT YET ON CLOUD SYNC</h3>
          <ul>
            {never.map((d) => (
              <li key={d.udid}>
                {d.name} <span className="dim">never connected</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {jobs.length > 0 && (
        <>
          <h3 className="eyebrow">ACTIVITY</h3>
          <ul>
            {jobs.map((j) => (
              <li key={`${j.udid}:${j.key}:${j.updated_at ?? ""}`}>
                <span className={`tone-${JOB_TONE[j.status] ?? "grey"}`}>{j.status.toUpperCase()}</span> {j.job_type} {j.device_name}
                {j.error ? ` — ${j.error}` : ""}
                {typeof j.updated_at === "number" && j.updated_at > 0 && <span className="dim"> {new Date(j.updated_at).toLocaleTimeString()}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export default MyAccountPage;
