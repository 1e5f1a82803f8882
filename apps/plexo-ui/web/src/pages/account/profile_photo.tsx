// The profile photo: choosing a picture, cropping it to the round frame, and removing it.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { ModalDialog } from "../../lib/account/AccountProvider";
import { messageOf } from "../../lib/account/messages";
import { clampSquare, cornerSquare, cropEncoding, initialSquare, keyedSquare, photoRefusal, PHOTO_TYPES, type Square } from "../../lib/account/profile";
import { useApiClient } from "../../lib/account/web_client";
import { useToasts } from "../../frame/toasts";
import { ReasonButton } from "../../components/Note";
import { ActionConfirmation, WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import "./account.css";
import { avatarAddress, BRIEF, obj } from "./profile_model";

export function Photo({ avatar, onChange }: { avatar: string | null; onChange(url: string | null): void }) {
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

// Why Save is off until the picture is drawn and the crop region stands on it.
const PHOTO_LOADING = "Wait for the photo to load.";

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
            style={{ position: "absolute", left: square.x, top: square.y, width: square.size, height: square.size, boxShadow: "inset 0 0 0 2px #fff, 0 0 0 9999px rgba(0,0,0,.5)" }}
          >
            {(["nw", "ne", "sw", "se"] as const).map(handle)}
          </div>
        )}
      </div>
      {error && <Alert tone="error">{error}</Alert>}
      <div className="confirm-actions">
        <ReasonButton reason={saving ? WAIT_REASON : null} onClick={onCancel}>
          Cancel
        </ReasonButton>
        <ReasonButton className="primary" reason={saving ? WAIT_REASON : box ? null : PHOTO_LOADING} onClick={() => void save()}>
          Save
        </ReasonButton>
      </div>
    </ModalDialog>
  );
}
