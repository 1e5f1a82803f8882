// Profile: the public writer profile on Parcelon (pen name, location, bio, photo, profile address,
// social handles, visibility) and the published works with their order.
import { useCallback, useEffect, useRef, useState, type DragEvent, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { isNamed, type ApiError } from "../../lib/account/errors";
import { messageOf } from "../../lib/account/messages";
import {
  clampSquare,
  cornerSquare,
  cropEncoding,
  dropItem,
  initialSquare,
  keyedSquare,
  moveBy,
  MONTHS,
  normalisePenName,
  orderOf,
  PEN_NAME_REQUIRED,
  photoRefusal,
  PHOTO_TYPES,
  PROFILE_ERRORS,
  readPublications,
  SAVE_BEFORE_PRIVACY,
  slugError,
  validatePenName,
  workDate,
  type DropTarget,
  type Publication,
  type Square,
  type Work,
} from "../../lib/account/profile";
import { useApiClient } from "../../lib/account/web_client";
import { useFrame } from "../../frame/frame_services";
import { useToasts, TOAST_BRIEF_MS } from "../../frame/toasts";
import type { PageProps } from "../../frame/page_props";
import { useFormState, useLoader } from "./account_hooks";
import { AccountShell, AccountWebLink, ActionConfirmation, LoaderView, Section } from "./AccountParts";
import { PARCELON_WEB_ORIGIN, WEB_ROUTES } from "./account_links";
import { Alert } from "./Alert";
import "./account.css";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export interface WriterProfile {
  pen_name: string;
  bio: string;
  location: string;
  slug: string;
  is_public: boolean;
  avatar_url: string | null;
  facebook: string;
  twitter: string;
  linkedin: string;
}

export function avatarAddress(url: unknown): string | null {
  if (typeof url !== "string" || url === "") return null;
  return url.startsWith("/") ? `${PARCELON_WEB_ORIGIN}${url}` : url;
}

export function readWriterProfile(raw: unknown): WriterProfile {
  const r = obj(raw);
  return {
    pen_name: text(r.pen_name),
    bio: text(r.bio),
    location: text(r.location),
    slug: text(r.slug),
    is_public: r.is_public === true,
    avatar_url: avatarAddress(r.avatar_url),
    facebook: text(r.facebook),
    twitter: text(r.twitter),
    linkedin: text(r.linkedin),
  };
}

interface ProfileForm {
  pen_name: string;
  bio: string;
  location: string;
  facebook_handle: string;
  twitter_handle: string;
  linkedin_handle: string;
  [key: string]: unknown;
}

const formOf = (p: WriterProfile): ProfileForm => ({
  pen_name: p.pen_name,
  bio: p.bio,
  location: p.location,
  facebook_handle: p.facebook,
  twitter_handle: p.twitter,
  linkedin_handle: p.linkedin,
});

const orNull = (v: string) => (v.trim() === "" ? null : v);

// The save body: empty texts go as null, except the pen name (sent as typed) and the bio.
export function profileBody(v: ProfileForm, isPublic: boolean): Record<string, unknown> {
  return {
    pen_name: v.pen_name,
    bio: v.bio,
    is_public: isPublic,
    location: orNull(v.location),
    facebook: orNull(v.facebook_handle),
    twitter: orNull(v.twitter_handle),
    linkedin: orNull(v.linkedin_handle),
  };
}

const codeOf = (error: unknown): string | null => {
  if (!isNamed(error, "ApiError")) return null;
  const body = obj((error as ApiError).body);
  return typeof body.code === "string" ? body.code : typeof body.error === "string" ? body.error : null;
};

const BRIEF = { duration: TOAST_BRIEF_MS, closable: true } as const;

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
  const [slug, setSlug] = useState(profile.slug);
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
    try {
      const answer = readWriterProfile(await api.request("PATCH", "/api/v2/account/profile", { body: profileBody(values, isPublic) }));
      if (answer.slug !== "") setSlug(answer.slug);
      setSaved(formOf(answer));
      form.reset(formOf(answer));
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
        <button
          type="button"
          disabled={!form.isDirty || form.submitting}
          onClick={() => {
            form.reset(saved);
            setSaveError(null);
          }}
        >
          Cancel
        </button>
        <button type="submit" className="primary" disabled={!form.isDirty || form.submitting}>
          Save
        </button>
      </div>
    </form>
  );
}

interface Challenge {
  slug: string;
  name: string;
  end_at: string;
  end_date: string;
  consequence: string;
}

export function readChallenges(error: unknown): Challenge[] {
  const list = isNamed(error, "ApiError") ? obj((error as ApiError).body).challenges : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .map(obj)
    .filter((c) => typeof c.slug === "string" && typeof c.name === "string")
    .map((c) => ({ slug: c.slug as string, name: c.name as string, end_at: text(c.end_at), end_date: text(c.end_date), consequence: text(c.consequence) }));
}

export function challengeTitle(list: { name: string }[]): string {
  if (list.length === 1) return `Go private and leave ${list[0].name || "this challenge"}?`;
  return `Go private and leave ${list.length} challenges?`;
}

function Visibility({ isPublic, slug, onChange, refuse, onRefused }: { isPublic: boolean; slug: string; onChange(next: boolean): void; refuse(): string | null; onRefused(why: string): void }) {
  const api = useApiClient();
  const toasts = useToasts();
  const [challenges, setChallenges] = useState<Challenge[] | null>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const send = async (next: boolean) => {
    if (next) {
      const why = refuse();
      if (why) {
        onRefused(why);
        return;
      }
    }
    const before = isPublic;
    onChange(next);
    try {
      await api.request("PATCH", "/api/v2/account/profile", { body: { is_public: next } });
      toasts.show({ title: "Profile privacy changed.", status: "info", ...BRIEF });
    } catch (failure) {
      onChange(before);
      if (codeOf(failure) === "challenge_withdrawal_required") {
        setDialogError(null);
        setChallenges(readChallenges(failure));
      } else toasts.show({ title: "Couldn't change profile privacy.", status: "error", closable: true });
    }
  };
  const confirm = async () => {
    try {
      await api.request("PATCH", "/api/v2/account/profile", { body: { is_public: false, ack_challenge_withdrawal: true } });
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
  const publicAddress = slug ? `${PARCELON_WEB_ORIGIN}/${slug}` : null;
  return (
    <fieldset className="profile-visibility">
      <legend>Who can see your profile?</legend>
      <label>
        <input type="radio" name="visibility" checked={isPublic} onChange={() => void send(true)} />
        Everyone (public)
      </label>
      {publicAddress && (
        <AccountWebLink to={publicAddress} className="icon-link">
          <span aria-label="Open public profile">↗</span>
        </AccountWebLink>
      )}
      <label>
        <input type="radio" name="visibility" checked={!isPublic} onChange={() => void send(false)} />
        Private
      </label>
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

function Photo({ avatar, onChange }: { avatar: string | null; onChange(url: string | null): void }) {
  const api = useApiClient();
  const toasts = useToasts();
  const input = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<File | null>(null);
  const choose = (file: File | undefined) => {
    if (input.current) input.current.value = "";
    if (!file) return;
    const refusal = photoRefusal(file);
    if (refusal) {
      toasts.show({ title: refusal, status: "error", closable: true });
      return;
    }
    setChosen(file);
  };
  const upload = async (blob: Blob, name: string) => {
    const data = new FormData();
    data.append("file", blob, name);
    try {
      const answer = obj(await api.request("POST", "/api/v2/account/avatar", { body: data }));
      onChange(avatarAddress(answer.avatar_url));
      setChosen(null);
      toasts.show({ title: "Profile photo updated.", status: "info", ...BRIEF });
    } catch (failure) {
      toasts.show({ title: messageOf(failure, "Failed to upload avatar."), status: "error", closable: true });
    }
  };
  const remove = async () => {
    try {
      const answer = obj(await api.request("DELETE", "/api/v2/account/avatar"));
      onChange(avatarAddress(answer.avatar_url));
      toasts.show({ title: "Profile photo removed.", status: "info", ...BRIEF });
    } catch (failure) {
      toasts.show({ title: messageOf(failure, "Failed to delete avatar."), status: "error", closable: true });
      throw failure;
    }
  };
  return (
    <div className="profile-photo">
      <h3>Your Profile Photo</h3>
      <p>This will be displayed on your profile.</p>
      {avatar && <img src={avatar} alt="Profile photo" className="profile-avatar" width={96} height={96} />}
      <p className="hint">File type: PNG, JPEG, WEBP, AVIF (3MB)</p>
      <input ref={input} type="file" hidden accept={PHOTO_TYPES.join(",")} aria-label="Profile photo file" onChange={(e) => choose(e.target.files?.[0])} />
      <div className="confirm-actions">
        <button type="button" onClick={() => input.current?.click()}>
          Upload
        </button>
        {avatar && (
          <ActionConfirmation
            trigger={(open) => (
              <button type="button" onClick={open}>
                Delete
              </button>
            )}
            title="Delete profile photo"
            description="This removes your current profile photo. You can upload a new one any time."
            confirmLabel="Delete"
            confirmColor="error"
            requiresTyping="DELETE"
            onConfirm={remove}
          />
        )}
      </div>
      {chosen && <CropDialog file={chosen} onCancel={() => setChosen(null)} onSave={upload} />}
    </div>
  );
}

function CropDialog({ file, onCancel, onSave }: { file: File; onCancel(): void; onSave(blob: Blob, name: string): Promise<void> }) {
  const [url] = useState(() => URL.createObjectURL(file));
  const image = useRef<HTMLImageElement>(null);
  const [box, setBox] = useState<{ w: number; h: number } | null>(null);
  const [square, setSquare] = useState<Square>({ x: 0, y: 0, size: 0 });
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const drag = useRef<{ kind: "move" | "nw" | "ne" | "sw" | "se"; x: number; y: number; start: Square } | null>(null);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  const loaded = () => {
    const img = image.current;
    if (!img) return;
    const w = img.clientWidth || img.naturalWidth;
    const h = img.clientHeight || img.naturalHeight;
    setBox({ w, h });
    setSquare(initialSquare(w, h));
  };
  const onKey = (event: KeyboardEvent) => {
    if (!box) return;
    const next = keyedSquare(square, event.key, event.shiftKey, box.w, box.h);
    if (!next) return;
    event.preventDefault();
    setSquare(next);
  };
  const down = (kind: "move" | "nw" | "ne" | "sw" | "se") => (event: ReactPointerEvent) => {
    event.stopPropagation();
    (event.target as Element).setPointerCapture?.(event.pointerId);
    drag.current = { kind, x: event.clientX, y: event.clientY, start: square };
  };
  const move = (event: ReactPointerEvent) => {
    const d = drag.current;
    if (!d || !box) return;
    const dx = event.clientX - d.x;
    const dy = event.clientY - d.y;
    setSquare(d.kind === "move" ? clampSquare({ ...d.start, x: d.start.x + dx, y: d.start.y + dy }, box.w, box.h) : cornerSquare(d.start, d.kind, dx, dy, box.w, box.h));
  };
  const save = async () => {
    const img = image.current;
    if (!img || !box) return;
    setSaving(true);
    setError(null);
    try {
      const scale = img.naturalWidth / box.w;
      const side = Math.max(1, Math.round(square.size * scale));
      const canvas = document.createElement("canvas");
      canvas.width = side;
      canvas.height = side;
      const context = canvas.getContext("2d");
      const encoding = cropEncoding(file.type);
      const blob = context
        ? await new Promise<Blob | null>((resolve) => {
            context.drawImage(img, square.x * scale, square.y * scale, side, side, 0, 0, side, side);
            canvas.toBlob(resolve, encoding.type, encoding.quality);
          })
        : null;
      if (!blob) {
        setError("Failed to encode cropped image.");
        return;
      }
      await onSave(new File([blob], file.name, { type: encoding.type }), file.name);
    } finally {
      setSaving(false);
    }
  };
  const handle = (corner: "nw" | "ne" | "sw" | "se") => <span key={corner} className={`crop-handle ${corner}`} data-corner={corner} onPointerDown={down(corner)} />;
  return (
    <ModalDialog label="Crop profile photo" onEscape={() => !saving && onCancel()} onOutside={() => undefined}>
      <h2>Crop profile photo</h2>
      <div className="crop-stage" style={{ position: "relative", display: "inline-block", touchAction: "none" }} onPointerMove={move} onPointerUp={() => (drag.current = null)}>
        <img ref={image} src={url} alt="Photo to crop" onLoad={loaded} style={{ display: "block", maxWidth: 480, maxHeight: 480 }} draggable={false} />
        {box && (
          <div
            className="crop-square"
            role="slider"
            tabIndex={0}
            aria-label="Crop region"
            aria-valuenow={Math.round(square.size)}
            onKeyDown={onKey}
            onPointerDown={down("move")}
            style={{ position: "absolute", left: square.x, top: square.y, width: square.size, height: square.size, outline: "2px solid #fff", boxShadow: "0 0 0 9999px rgba(0,0,0,.5)" }}
          >
            {(["nw", "ne", "sw", "se"] as const).map(handle)}
          </div>
        )}
      </div>
      {error && <Alert tone="error">{error}</Alert>}
      <div className="confirm-actions">
        <button type="button" disabled={saving} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={saving || !box} onClick={() => void save()}>
          Save
        </button>
      </div>
    </ModalDialog>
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
        <button type="button" disabled={!slug} onClick={() => setEditing(true)}>
          Edit address
        </button>
        <button type="button" disabled={!slug} onClick={() => frame.openUrl?.(address)}>
          View Profile
        </button>
      </div>
      <p className="profile-address">{slug ? address : "Add a pen name to create your profile"}</p>
      <button type="button" disabled={!slug} onClick={() => void copy()}>
        Copy
      </button>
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
        <button type="button" disabled={busy} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={!changed || busy} onClick={() => void save()}>
          Save
        </button>
      </div>
    </ModalDialog>
  );
}

export const DRAG_TYPE = "application/x-parcelon-publication";
const WORKS = "/api/v2/users/me/publications";
const GROUPS = "/api/v2/users/me/publication-groups";

type Editing = { kind: "group"; id?: string; title: string } | { kind: "work"; id?: string; group: string | null; work: Partial<Work> };

function PublishedWork() {
  const api = useApiClient();
  const toasts = useToasts();
  const [list, setList] = useState<Publication[] | null>(null);
  const [readOnly, setReadOnly] = useState(false);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<Editing | null>(null);
  const refresh = useCallback(async () => {
    try {
      setList(readPublications(await api.request("GET", WORKS)));
    } catch (failure) {
      if (isNamed(failure, "ApiError") && (failure as ApiError).status === 404) setReadOnly(true);
      else toasts.show({ title: "Failed to load publications.", status: "error", closable: true });
      setList((old) => old ?? []);
    }
  }, [api, toasts]);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const change = async (send: () => Promise<unknown>, failureText: string) => {
    if (busy) return;
    setBusy(true);
    try {
      await send();
    } catch {
      toasts.show({ title: failureText, status: "error", closable: true });
    }
    await refresh();
    setBusy(false);
  };
  const reorder = (next: Publication[]) => {
    if (!list || next === list) return;
    setList(next);
    void change(() => api.request("PATCH", `${WORKS}/reorder`, { body: { order: orderOf(next) } }), "Failed to reorder publications.");
  };
  const remove = (item: Publication) => void change(() => api.request("DELETE", `${WORKS}/${encodeURIComponent(item.id)}`), "Failed to delete publication.");

  if (readOnly) return <p className="hint">Your published-works gallery can't be edited here yet.</p>;
  if (list === null)
    return (
      <div aria-busy="true" aria-label="Loading publications">
        <div className="account-loading" style={{ height: 40 }} />
        <div className="account-loading" style={{ height: 40 }} />
      </div>
    );

  const onDrop = (target: DropTarget) => (event: DragEvent) => {
    const dragged = event.dataTransfer.getData(DRAG_TYPE);
    if (!dragged) return;
    event.preventDefault();
    event.stopPropagation();
    reorder(dropItem(list, dragged, target));
  };
  const allowDrop = (event: DragEvent) => {
    if (event.dataTransfer.types.includes(DRAG_TYPE)) event.preventDefault();
  };

  const row = (item: Publication, group: string | null) => {
    const title = item.title;
    return (
      <li key={item.id} className={`publication-row ${item.type}`} data-id={item.id} onDragOver={allowDrop} onDrop={onDrop(item.type === "group" ? { into: item.id } : { before: item.id })}>
        <div className="publication-line">
          <span
            className="drag-handle"
            draggable={!busy}
            aria-label={`Drag ${title}`}
            onDragStart={(event) => {
              event.dataTransfer.setData(DRAG_TYPE, item.id);
              event.dataTransfer.effectAllowed = "move";
            }}
          >
            ⋮⋮
          </span>
          <span className="publication-icon" aria-hidden="true">
            {item.type === "group" ? "▤" : item.type === "book" ? "▮" : "▭"}
          </span>
          <span className="publication-title">{title}</span>
          {item.type !== "group" && <span className="publication-detail">{[item.publisher, workDate(item)].filter((t) => t).join(" · ")}</span>}
          <button type="button" disabled={busy} aria-label={`Move ${title} up`} onClick={() => reorder(moveBy(list, item.id, -1))}>
            ↑
          </button>
          <button type="button" disabled={busy} aria-label={`Move ${title} down`} onClick={() => reorder(moveBy(list, item.id, 1))}>
            ↓
          </button>
          <button
            type="button"
            disabled={busy}
            aria-label={`Edit ${title}`}
            onClick={() => setEditing(item.type === "group" ? { kind: "group", id: item.id, title } : { kind: "work", id: item.id, group, work: item })}
          >
            ✎
          </button>
          {item.type === "group" && (
            <button type="button" disabled={busy} aria-label={`Add work to ${title}`} onClick={() => setEditing({ kind: "work", group: item.id, work: {} })}>
              +
            </button>
          )}
          <button type="button" disabled={busy} aria-label={`Delete ${title}`} onClick={() => remove(item)}>
            ✕
          </button>
        </div>
        {item.type === "group" && item.publications.length > 0 && <ul className="publication-group">{item.publications.map((w) => row(w, item.id))}</ul>}
      </li>
    );
  };

  return (
    <div className="published-work">
      <p className="hint">Add published works here and drag by holding icon to re-order. Create a group to associate multiple works together.</p>
      <ul className="publication-list" onDragOver={allowDrop} onDrop={onDrop({ end: true })}>
        {list.map((item) => row(item, null))}
      </ul>
      <div className="confirm-actions">
        <button type="button" disabled={busy} onClick={() => setEditing({ kind: "group", title: "" })}>
          Add Group
        </button>
        <button type="button" disabled={busy} onClick={() => setEditing({ kind: "work", group: null, work: {} })}>
          Add Work
        </button>
      </div>
      {editing && (
        <PublicationForm
          editing={editing}
          onCancel={() => setEditing(null)}
          onDone={async () => {
            setEditing(null);
            await refresh();
          }}
        />
      )}
    </div>
  );
}

// The body of a work: a changed type goes only when editing asked for a new one.
export function workBody(fields: { type: "book" | "article"; title: string; publisher: string; year: string; month: string }, group: string | null, before?: Partial<Work>) {
  const year = Number.parseInt(fields.year, 10);
  const month = Number.parseInt(fields.month, 10);
  const body: Record<string, unknown> = {
    title: fields.title.trim(),
    publisher: fields.publisher.trim() === "" ? null : fields.publisher.trim(),
    publish_year: Number.isFinite(year) ? year : null,
    publish_month: month >= 1 && month <= 12 ? month : null,
    publication_group_id: group,
  };
  if (before?.id === undefined || before.type !== fields.type) body.type = fields.type;
  return body;
}

function PublicationForm({ editing, onCancel, onDone }: { editing: Editing; onCancel(): void; onDone(): Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const work = editing.kind === "work" ? editing.work : {};
  const [title, setTitle] = useState(editing.kind === "group" ? editing.title : (work.title ?? ""));
  const [type, setType] = useState<"book" | "article">(work.type ?? "book");
  const [publisher, setPublisher] = useState(work.publisher ?? "");
  const [year, setYear] = useState(work.publish_year != null ? String(work.publish_year) : "");
  const [month, setMonth] = useState(work.publish_month != null ? String(work.publish_month) : "");
  const [titleError, setTitleError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const isNew = editing.id === undefined;
  const submit = async () => {
    if (editing.kind === "work" && title.trim() === "") {
      setTitleError("Title is required.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      if (editing.kind === "group") {
        const body = { type: "group", title: title.trim() };
        await (isNew ? api.request("POST", GROUPS, { body }) : api.request("PATCH", `${GROUPS}/${encodeURIComponent(editing.id!)}`, { body }));
      } else {
        const body = workBody({ type, title, publisher, year, month }, editing.group, isNew ? undefined : editing.work);
        await (isNew ? api.request("POST", WORKS, { body }) : api.request("PATCH", `${WORKS}/${encodeURIComponent(editing.id!)}`, { body }));
      }
      await onDone();
    } catch (failure) {
      setError(messageOf(failure, "Something went wrong."));
      toasts.show({ title: isNew ? "Failed to create publication." : "Failed to update publication.", status: "error", closable: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="account-form publication-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      noValidate
    >
      {editing.kind === "group" ? (
        <label className="account-field">
          <span>Content Group Name</span>
          <input type="text" value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
      ) : (
        <>
          <label className="account-field">
            <span>Type</span>
            <select value={type} onChange={(e) => setType(e.target.value as "book" | "article")}>
              <option value="book">Book</option>
              <option value="article">Article</option>
            </select>
          </label>
          <label className="account-field">
            <span>Publication Title</span>
            <input type="text" value={title} onChange={(e) => setTitle(e.target.value)} aria-invalid={titleError ? true : undefined} />
            {titleError && <span className="field-error">{titleError}</span>}
          </label>
          <label className="account-field">
            <span>Publisher</span>
            <input type="text" value={publisher} onChange={(e) => setPublisher(e.target.value)} />
          </label>
          <label className="account-field">
            <span>Year</span>
            <input type="number" value={year} onChange={(e) => setYear(e.target.value)} />
          </label>
          <label className="account-field">
            <span>Month</span>
            <select value={month} onChange={(e) => setMonth(e.target.value)}>
              <option value="">Not selected</option>
              {MONTHS.map((m, i) => (
                <option key={m} value={String(i + 1)}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      {error && <Alert tone="error">{error}</Alert>}
      <div className="confirm-actions">
        <button type="button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={busy}>
          {isNew ? "Add" : "Save"}
        </button>
      </div>
    </form>
  );
}

export default ProfilePage;
