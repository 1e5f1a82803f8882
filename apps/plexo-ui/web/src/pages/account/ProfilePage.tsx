// Profile: the public writer profile on Parcelon (pen name, location, bio, photo, profile address,
// social handles, visibility) and the published works with their order.
import { useCallback, useRef, useState } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { messageOf } from "../../lib/account/messages";
import { normalisePenName, PEN_NAME_REQUIRED, PROFILE_ERRORS, SAVE_BEFORE_PRIVACY, slugError, validatePenName } from "../../lib/account/profile";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { ReasonButton } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { useToasts } from "../../frame/toasts";
import type { PageProps } from "../../frame/page_props";
import { useFormState, useLoader } from "./account_hooks";
import { AccountShell, AccountWebLink, ActionConfirmation, LoaderView, Section, UNCHANGED_REASON, WAIT_REASON } from "./AccountParts";
import { PARCELON_WEB_ORIGIN, WEB_ROUTES } from "./account_links";
import { Alert } from "./Alert";
import "./account.css";
import { BRIEF, challengeTitle, codeOf, formOf, profileBody, readChallenges, readWriterProfile, type Challenge, type ProfileForm, type WriterProfile } from "./profile_model";
import { PublishedWork } from "./profile_published";
import { Photo } from "./profile_photo";

// Without a pen name there is no profile address: the line that says so is why the link's actions are off.
const NO_PEN_NAME = "Add a pen name to create your profile";
export function ProfilePage(_props: Partial<PageProps>) {
  const api = useApiClient();
  const load = useCallback(async () => readWriterProfile(await api.request("GET", "/api/v2/account/profile")), [api]);
  const loader = useLoader(load, "Couldn’t load your profile from Parcelon.");
  return (
    <AccountShell active="profile">
      <LoaderView
        state={loader.state}
        onRetry={() => void loader.reload()}
        render={(profile) => (
          <div className="account-page-body profile-page">
            <Section heading="Profile" description="Share your writing stats and your published work with your friends by sharing your public profile.">
              <ProfileBody profile={profile} />
            </Section>
            <Section heading="Published Work">
              <PublishedWork />
            </Section>
          </div>
        )}
      />
    </AccountShell>
  );
}

function ProfileBody({ profile }: { profile: WriterProfile }) {
  const api = useApiClient();
  const toasts = useToasts();
  const [isPublic, setIsPublic] = useState(profile.is_public);
  const [slug, setSlugState] = useState(profile.slug);
  // The address's changes, counted: a save's answer does not replace an address changed after the
  // save was sent (its answer still names the one before), even one changed back since.
  const slugChanges = useRef(0);
  const setSlug = (next: string) => {
    slugChanges.current += 1;
    setSlugState(next);
  };
  const [avatar, setAvatar] = useState(profile.avatar_url);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saved, setSaved] = useState(() => formOf(profile));
  const publicRef = useRef(isPublic);
  publicRef.current = isPublic;
  const form = useFormState<ProfileForm>(formOf(profile), (v) => {
    const error = validatePenName(v.pen_name, publicRef.current);
    return error ? { pen_name: error } : {};
  });

  const submit = form.handleSubmit(async (values) => {
    setSaveError(null);
    const changesSent = slugChanges.current;
    try {
      const answer = readWriterProfile(await api.request("PATCH", "/api/v2/account/profile", { body: profileBody(values, isPublic) }));
      if (answer.slug !== "" && slugChanges.current === changesSent) setSlug(answer.slug);
      setSaved(formOf(answer));
      // What was typed while the save ran stays as typed.
      form.settle(values, formOf(answer));
      toasts.show({ title: "Profile updated.", status: "info", ...BRIEF });
    } catch (failure) {
      const code = codeOf(failure);
      if (code?.startsWith("pen_name_") && PROFILE_ERRORS[code]) form.setFieldError("pen_name", PROFILE_ERRORS[code]);
      else setSaveError(messageOf(failure, "Failed to save profile."));
    }
  });

  const field = (name: "pen_name" | "location" | "facebook_handle" | "twitter_handle" | "linkedin_handle", label: string, hint?: string, prefix?: string) => {
    const f = form.field(name);
    return (
      <label className="account-field">
        <span>{label}</span>
        <span className="profile-input">
          {prefix && <span className="profile-prefix">{prefix}</span>}
          <input
            id={f.id}
            name={f.name}
            type="text"
            value={f.value}
            onChange={(e) => f.onChange(e.target.value)}
            onBlur={name === "pen_name" ? f.onBlur : undefined}
            aria-invalid={f.error ? true : undefined}
          />
        </span>
        {hint && <span className="hint">{hint}</span>}
        {f.error && <span className="field-error">{f.error}</span>}
      </label>
    );
  };
  const bio = form.field("bio");
  const atLimit = bio.value.length >= 1000;
  // Save and Cancel are off while the save runs and while nothing differs; they keep the focus.
  const offReason = form.submitting ? WAIT_REASON : !form.isDirty ? UNCHANGED_REASON : null;

  return (
    <form className="account-form profile-form" onSubmit={(e) => void submit(e)} noValidate>
      <Visibility
        isPublic={isPublic}
        slug={slug}
        onChange={setIsPublic}
        refuse={() => {
          if (normalisePenName(form.values.pen_name) === "") return PEN_NAME_REQUIRED;
          if (form.isDirty) return SAVE_BEFORE_PRIVACY;
          return null;
        }}
        onRefused={(why) => form.setFieldError("pen_name", why)}
      />
      <h3>Your Bio</h3>
      {field("pen_name", "Pen Name", "Letters, spaces, periods, apostrophes, and hyphens, starting with a letter.")}
      {field("location", "Location")}
      <label className="account-field">
        <span>Bio</span>
        <textarea name="bio" placeholder="Write an introduction about yourself." maxLength={1000} value={bio.value} onChange={(e) => bio.onChange(e.target.value)} />
        <span className="profile-counter" style={atLimit ? { fontWeight: "bold", color: "var(--color-danger-text, #c62828)" } : undefined}>{`${bio.value.length}/1000`}</span>
      </label>
      <Photo avatar={avatar} onChange={setAvatar} />
      <ProfileLink slug={slug} onSlug={setSlug} />
      <h3>Social Media</h3>
      {field("facebook_handle", "Facebook", undefined, "facebook.com/")}
      {field("twitter_handle", "Twitter", undefined, "twitter.com/")}
      {field("linkedin_handle", "LinkedIn", undefined, "linkedin.com/in/")}
      {saveError && <Alert tone="error">{saveError}</Alert>}
      <div className="confirm-actions">
        <ReasonButton
          reason={offReason}
          onClick={() => {
            form.reset(saved);
            setSaveError(null);
          }}
        >
          Cancel
        </ReasonButton>
        <ReasonButton type="submit" className="primary" reason={offReason} aria-busy={form.submitting || undefined}>
          Save
        </ReasonButton>
      </div>
    </form>
  );
}

function Visibility({ isPublic, slug, onChange, refuse, onRefused }: { isPublic: boolean; slug: string; onChange(next: boolean): void; refuse(): string | null; onRefused(why: string): void }) {
  const api = useApiClient();
  const toasts = useToasts();
  const [challenges, setChallenges] = useState<Challenge[] | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  // The choices sent, counted: a refusal of an earlier choice does not undo a later one. A refusal
  // of the latest puts back what the service took last.
  const choices = useRef(0);
  const taken = useRef(isPublic);
  const send = async (next: boolean) => {
    if (next) {
      const why = refuse();
      if (why) {
        onRefused(why);
        return;
      }
    }
    const choice = ++choices.current;
    onChange(next);
    try {
      await api.request("PATCH", "/api/v2/account/profile", { body: { is_public: next } });
      taken.current = next;
      toasts.show({ title: "Profile privacy changed.", status: "info", ...BRIEF });
    } catch (failure) {
      if (choices.current !== choice) return;
      onChange(taken.current);
      if (codeOf(failure) === "challenge_withdrawal_required") {
        setDialogError(null);
        setChallenges(readChallenges(failure));
      } else toasts.show({ title: "Couldn't change profile privacy.", status: "error", closable: true });
    }
  };
  const confirm = async () => {
    try {
      ++choices.current;
      await api.request("PATCH", "/api/v2/account/profile", { body: { is_public: false, ack_challenge_withdrawal: true } });
      taken.current = false;
      onChange(false);
      setChallenges(null);
      toasts.show({ title: "Profile privacy changed.", status: "info", ...BRIEF });
    } catch (failure) {
      const again = codeOf(failure) === "challenge_withdrawal_required" ? readChallenges(failure) : [];
      if (again.length > 0) setChallenges(again);
      else setDialogError(`Couldn’t change profile privacy. ${messageOf(failure, "Try again.")}`);
      throw failure;
    }
  };
  const list = challenges ?? [];
  const group = useRovingGroup("radio");
  const publicAddress = slug ? `${PARCELON_WEB_ORIGIN}/${slug}` : null;
  return (
    <fieldset className="profile-visibility">
      <legend>Who can see your profile?</legend>
      <div role="radiogroup" aria-label="Who can see your profile?" {...group}>
        <button type="button" role="radio" aria-checked={isPublic} onClick={() => !isPublic && void send(true)}>
          Everyone (public)
        </button>
        <button type="button" role="radio" aria-checked={!isPublic} onClick={() => isPublic && void send(false)}>
          Private
        </button>
      </div>
      {/* After the choice, not inside it: the group holds only its two items. */}
      {publicAddress && (
        <AccountWebLink to={publicAddress} className="icon-link">
          <span aria-label="Open public profile">↗</span>
        </AccountWebLink>
      )}
      <ActionConfirmation
        open={challenges !== null}
        onOpenChange={(open) => {
          if (!open) setChallenges(null);
        }}
        title={challengeTitle(list)}
        description={
          <>
            <p>{`A private profile can’t be on a leaderboard, so going private takes you out of ${list.length === 1 ? "this challenge" : "these challenges"}. Your writing and word counts are kept.`}</p>
            <ul className="profile-challenges">
              {list.map((c) => (
                <li key={c.slug}>
                  <AccountWebLink to={WEB_ROUTES.challenge(c.slug)}>{c.name}</AccountWebLink>
                  {(c.end_date || c.end_at) && <span>{` Ends ${c.end_date || c.end_at}`}</span>}
                  {c.consequence && <p>{c.consequence}</p>}
                </li>
              ))}
            </ul>
            {dialogError && <Alert tone="error">{dialogError}</Alert>}
          </>
        }
        confirmLabel="Go private and leave"
        pendingLabel="Going private"
        confirmColor="error"
        cancelLabel="Stay public"
        onConfirm={confirm}
      />
    </fieldset>
  );
}

function ProfileLink({ slug, onSlug }: { slug: string; onSlug(slug: string): void }) {
  const frame = useFrame();
  const toasts = useToasts();
  const [editing, setEditing] = useState(false);
  const address = slug ? `${PARCELON_WEB_ORIGIN}/${slug}` : "";
  const copy = async () => {
    try {
      if (frame.writeClipboard) await frame.writeClipboard(address);
      else await navigator.clipboard.writeText(address);
      toasts.show({ title: "Your profile link has been copied to clipboard.", status: "info", ...BRIEF });
    } catch {
      toasts.show({ title: "Failed to copy profile link to clipboard.", status: "error", closable: true });
    }
  };
  return (
    <div className="profile-link">
      <div className="account-section-head">
        <h3>Your Link</h3>
        <ReasonButton reason={slug ? null : NO_PEN_NAME} shownIn="profile-address" onClick={() => setEditing(true)}>
          Edit address
        </ReasonButton>
        <ReasonButton reason={slug ? null : NO_PEN_NAME} shownIn="profile-address" onClick={() => frame.openUrl?.(address)}>
          View Profile
        </ReasonButton>
      </div>
      <p className="profile-address" id="profile-address">
        {slug ? address : NO_PEN_NAME}
      </p>
      <ReasonButton reason={slug ? null : NO_PEN_NAME} shownIn="profile-address" onClick={() => void copy()}>
        Copy
      </ReasonButton>
      {editing && (
        <AddressDialog
          slug={slug}
          onClose={() => setEditing(false)}
          onSaved={(next) => {
            onSlug(next);
            setEditing(false);
          }}
        />
      )}
    </div>
  );
}

function AddressDialog({ slug, onClose, onSaved }: { slug: string; onClose(): void; onSaved(slug: string): void }) {
  const api = useApiClient();
  const [value, setValue] = useState(slug);
  const [left, setLeft] = useState(false);
  const [failure, setFailure] = useState<{ field?: string; below?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const local = slugError(value);
  const changed = value.trim() !== slug;
  const save = async () => {
    setLeft(true);
    if (local || busy) return;
    setBusy(true);
    setFailure(null);
    try {
      const answer = readWriterProfile(await api.request("PATCH", "/api/v2/account/profile", { body: { slug: value.trim() } }));
      onSaved(answer.slug || value.trim());
    } catch (error) {
      const code = codeOf(error);
      setFailure(code && PROFILE_ERRORS[code] ? { field: PROFILE_ERRORS[code] } : { below: "Couldn't save your profile address." });
    } finally {
      setBusy(false);
    }
  };
  const fieldError = (left && local) || failure?.field;
  return (
    <ModalDialog label="Profile address" onEscape={() => !busy && onClose()} onOutside={() => !busy && onClose()}>
      <h2>Profile address</h2>
      <p>The address of your public profile.</p>
      <label className="account-field">
        <span>Profile address</span>
        <span className="profile-input">
          <span className="profile-prefix">{`${PARCELON_WEB_ORIGIN}/`}</span>
          <input
            type="text"
            name="slug"
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onBlur={() => setLeft(true)}
            onKeyDown={(e) => {
              // The dialog sits inside the profile form: Enter saves the address, not the form.
              if (e.key !== "Enter") return;
              e.preventDefault();
              if (changed) void save();
            }}
            aria-invalid={fieldError ? true : undefined}
          />
        </span>
        <span className="hint">3 to 50 letters, numbers, hyphens, or underscores, starting with a letter.</span>
        {fieldError && <span className="field-error">{fieldError}</span>}
      </label>
      {failure?.below && <Alert tone="error">{failure.below}</Alert>}
      <div className="confirm-actions">
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={onClose}>
          Cancel
        </ReasonButton>
        <ReasonButton className="primary" reason={busy ? WAIT_REASON : !changed ? UNCHANGED_REASON : null} aria-busy={busy || undefined} onClick={() => void save()}>
          Save
        </ReasonButton>
      </div>
    </ModalDialog>
  );
}

export default ProfilePage;
