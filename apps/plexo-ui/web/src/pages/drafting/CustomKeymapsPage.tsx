// The custom keymaps of an attached drafting device. The keymaps live on the user's account, per
// device family; this page edits a working copy, checks the account again right before writing
// so that a change made elsewhere is never overwritten unseen, and switches the device to one of
// them through the device configuration.
import { useContext, useEffect, useId, useState, type ReactNode } from "react";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { errorToastText } from "../../frame/toasts";
import { useAccount } from "../../lib/account/AccountProvider";
import { ApiError } from "../../lib/account/errors";
import { hasCapability } from "../../lib/typing/rate";
import { Alert } from "../account/Alert";
import { usePasswordSignInNeeded } from "../account/account_hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import {
  accountFamilyOf,
  editorClassOf,
  guardedSave,
  nextKeymapCode,
  normaliseKeymaps,
  sameKeymaps,
  saveBlockReason,
  saveDecision,
  writeKeymaps,
  acceptsKeycode,
  type CustomKeymap,
  type EditorClass,
  type ShiftLevel,
} from "./custom_keymaps";
import { useKeymapsFeature } from "./keymaps_feature";
import { deviceLabel } from "./mutation";
import { Editor } from "./custom_keymap_editor";
import { KeymapList, type BodyProps, type Notice } from "./custom_keymap_list";
import { ReasonButton, UNCHANGED_REASON, WAIT_REASON } from "../../components/Note";

export const PASSWORD_KEYMAPS_NOTICE =
  "Your keymaps are stored on your Scrivanta account, and reading them needs a sign-in with your email and password. Editing stays off until then, so nothing stored is overwritten.";
const LOAD_FAILED = "Couldn’t load your keymaps from your account, so editing is off and nothing stored is overwritten";
const SAVING_OFF = "Saving is off while custom keymaps aren’t available.";

const isNotFound = (error: unknown) => error instanceof ApiError && error.status === 404;

type Load = { kind: "idle" } | { kind: "loading" } | { kind: "failed"; error: unknown } | { kind: "ready" };

function firmwareRefusal(label: string, cls: EditorClass, version: string | undefined): string {
  const requirement = cls === "ostrel" ? "v2.0.0" : "the 2026.7.11 image";
  return `This ${label}'s firmware (${version ? `v${version}` : "unknown version"}) predates custom keymaps, which require ${requirement} or newer. Update the firmware on the device.`;
}

function Header({ label }: { label: string }) {
  return (
    <header>
      <h1>Keymaps</h1>
      <p>Custom keyboard layouts for the {label}. Click a key to change it. Keymaps are stored on your Scrivanta account and reach the device on the next sync.</p>
    </header>
  );
}

export function CustomKeymapsPage({ params, search }: PageProps) {
  const deviceId = params.deviceId ?? "";
  const frame = useFrame();
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  if (!device) {
    return (
      <section className="page custom-keymaps">
        <h1>Device disconnected</h1>
        <p>This device is no longer attached. Reconnect it to edit its keymaps.</p>
      </section>
    );
  }
  const label = deviceLabel(device.family) !== "device" ? deviceLabel(device.family) : device.display_name || "device";
  const cls = editorClassOf(device.family);
  const accountFamily = accountFamilyOf(device.family);
  let refusal: string | null = null;
  if (!cls || !accountFamily) refusal = "This device doesn’t support custom keymaps.";
  else if (!device.capabilities?.includes("custom-keymaps")) refusal = firmwareRefusal(label, cls, device.firmware_version);
  return (
    <section className="page custom-keymaps" data-testid="custom-keymaps">
      <Header label={label} />
      {refusal || !cls || !accountFamily ? (
        <p>{refusal}</p>
      ) : (
        <KeymapsBody
          key={deviceId}
          deviceId={deviceId}
          label={label}
          cls={cls}
          accountFamily={accountFamily}
          displayName={device.display_name}
          deviceConfig={hasCapability(device, "device-config")}
          configGeneration={(device as { config_generation?: number | null }).config_generation ?? null}
          initialKey={typeof search.initialKey === "number" ? search.initialKey : null}
        />
      )}
    </section>
  );
}

function KeymapsBody(props: BodyProps) {
  // The save bar shows the blocking reason in view: while it is Save's reason too, it is Save's
  // description, with no note of its own repeating it.
  const reasonId = useId();
  const { label, cls, accountFamily } = props;
  const layer = useContext(AccountLayerContext);
  const account = useAccount();
  const { navigate, intent } = useRouter();
  const signedIn = account.status === "signed-in";
  const passwordNeeded = usePasswordSignInNeeded();
  const [feature, recheck] = useKeymapsFeature(signedIn, accountFamily, true);
  const [opened, setOpened] = useState(false);
  useEffect(() => {
    if (feature === "open") setOpened(true);
  }, [feature]);

  const [load, setLoad] = useState<Load>({ kind: "idle" });
  const [reads, setReads] = useState(0);
  const [saved, setSaved] = useState<CustomKeymap[]>([]);
  const [working, setWorking] = useState<CustomKeymap[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [key, setKey] = useState<number | null>(props.initialKey !== null && acceptsKeycode("rezirivuza", props.initialKey) && cls === "rezirivuza" ? props.initialKey : null);
  const [cap, setCap] = useState<string | null>(null);
  const [level, setLevel] = useState<ShiftLevel>(0);
  const [saving, setSaving] = useState(false);
  const [fieldError, setFieldError] = useState(false);
  const [conflict, setConflict] = useState<{ server: CustomKeymap[]; pending: CustomKeymap[] } | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const [confirmClear, setConfirmClear] = useState(false);

  useEffect(() => {
    // Nothing is read before the feature was open once: a closed feature shows only its notice.
    if (!signedIn || !layer || !opened) return;
    let live = true;
    setLoad({ kind: "loading" });
    layer.client.getFamilySettings(accountFamily).then(
      (values) => {
        if (!live) return;
        const list = normaliseKeymaps((values as { custom_keymaps?: unknown } | null)?.custom_keymaps);
        setSaved(list);
        setWorking(list);
        setSelected(list[0]?.code ?? null);
        setLoad({ kind: "ready" });
      },
      (error: unknown) => live && setLoad({ kind: "failed", error }),
    );
    return () => {
      live = false;
    };
  }, [layer, accountFamily, signedIn, opened, reads]);

  if (!signedIn) {
    return (
      <div>
        <p>Custom keymaps live on your Scrivanta account — they follow you to every {label} you sign in on. Sign in to Plexo to view and edit them.</p>
        <button type="button" onClick={() => navigate("/signin")} {...intent("/signin")}>
          Sign in
        </button>
      </div>
    );
  }

  let featureNotice: ReactNode = null;
  if (feature !== "open" && feature !== "checking") {
    if (passwordNeeded) featureNotice = <Alert tone="warning">{PASSWORD_KEYMAPS_NOTICE}</Alert>;
    else if (feature === "unreadable")
      featureNotice = (
        <Alert tone="warning">
          Couldn’t check whether custom keymaps are available, {opened ? "so saving is off. Your changes stay here." : "so editing is off and nothing stored is overwritten."}{" "}
          <button type="button" onClick={recheck}>
            Retry
          </button>
        </Alert>
      );
    else featureNotice = <p role="note">{opened ? "Custom keymaps aren’t available right now, so saving is off. Your changes stay here." : "Custom keymaps aren’t available yet."}</p>;
  }
  if (!opened && feature !== "open") return <>{featureNotice ?? <p>Loading your keymaps</p>}</>;
  if (load.kind === "idle" || load.kind === "loading") return <p>Loading your keymaps</p>;
  if (load.kind === "failed") {
    if (passwordNeeded) return <Alert tone="warning">{PASSWORD_KEYMAPS_NOTICE}</Alert>;
    return (
      <Alert tone="error">
        {errorToastText(LOAD_FAILED, load.error)}{" "}
        <button type="button" onClick={() => setReads((n) => n + 1)}>
          Retry
        </button>
      </Alert>
    );
  }

  const featureBlocks = feature !== "open";
  const dirty = !sameKeymaps(working, saved);
  const decision = saveDecision(working, saved);
  const reason = saveBlockReason(working, fieldError);
  // Why Save is off, while it is (the bar shows only with a change to save).
  const saveOff = saving
    ? WAIT_REASON
    : featureBlocks
      ? SAVING_OFF
      : (reason ??
        (conflict !== null ? "Review the change made elsewhere first." : decision.kind === "blocked" ? "These keymaps remap nothing the device would read." : !dirty ? UNCHANGED_REASON : null));
  const current = working.find((k) => k.code === selected) ?? null;

  const replace = (next: CustomKeymap) => setWorking((list) => list.map((k) => (k.code === next.code ? next : k)));

  // Sends a list and takes what the account now holds as both the saved and the working list.
  const write = async (send: () => Promise<CustomKeymap[] | null>) => {
    if (!layer) return;
    const asked = layer.session.load()?.signIn ?? null;
    try {
      const list = await send();
      if (list === null) return;
      setSaved(list);
      setWorking(list);
      setConflict(null);
      setKey(null);
      setCap(null);
      setSelected((code) => (code !== null && list.some((k) => k.code === code) ? code : null));
      setNotice({ tone: "info", text: list.length === 0 ? "Custom keymaps cleared." : "Keymaps saved." });
    } catch (error) {
      if (isNotFound(error) && asked !== null && layer.flags) {
        layer.flags.refused("keymaps", accountFamily, error, asked);
        void layer.flags.ask();
      } else if (error instanceof Error && error.message === SAVING_OFF) setNotice({ tone: "error", text: SAVING_OFF });
      else setNotice({ tone: "error", text: errorToastText("Couldn’t save your keymaps", error) });
    }
  };

  const send = async (list: CustomKeymap[]) => {
    if (featureBlocks) throw new Error(SAVING_OFF);
    return layer!.client.setFamilySetting(accountFamily, "custom_keymaps", list);
  };

  const save = async (pending: CustomKeymap[]) => {
    if (!layer) return;
    setSaving(true);
    setNotice(null);
    try {
      await write(async () => {
        const readServer = async () => ((await layer.client.getFamilySettings(accountFamily)) as { custom_keymaps?: unknown } | null)?.custom_keymaps;
        const outcome = await guardedSave(saved, pending, readServer, send);
        if (outcome.kind === "unreadable") {
          setNotice({ tone: "error", text: "Couldn’t check the server’s current keymaps — nothing was saved. Try again." });
          return null;
        }
        if (outcome.kind === "conflict") {
          setConflict({ server: outcome.server, pending: outcome.pending });
          return null;
        }
        return outcome.list;
      });
    } finally {
      setSaving(false);
    }
  };

  const keepMine = async () => {
    if (!conflict) return;
    setSaving(true);
    try {
      const pending = conflict.pending;
      await write(() => writeKeymaps(pending, send));
    } finally {
      setSaving(false);
    }
  };

  return (
    // While saving every control is off and wears the off look; the words around them are dimmed
    // by their colour, not by an opacity over the whole body, which would fade the focus rings too.
    <div className="custom-keymaps-body" data-saving={saving || undefined} style={saving ? { color: "var(--color-subtle)" } : undefined}>
      {featureNotice}
      {notice && <Alert tone={notice.tone}>{notice.text}</Alert>}
      <KeymapList
        {...props}
        working={working}
        selected={selected}
        saving={saving}
        onSelect={(code) => {
          setSelected(code);
          setKey(null);
          setCap(null);
        }}
        onCreate={(base) => {
          const code = nextKeymapCode(working);
          if (!code) return;
          setWorking((list) => [...list, { code, base, overrides: [] }]);
          setSelected(code);
          setKey(null);
          setCap(null);
        }}
        onDelete={(code) => {
          setWorking((list) => list.filter((k) => k.code !== code));
          if (selected === code) setSelected(null);
        }}
      />
      {current && (
        <Editor
          cls={cls}
          label={label}
          keymap={current}
          level={level}
          setLevel={setLevel}
          keycode={key}
          setKeycode={setKey}
          cap={cap}
          setCap={setCap}
          saving={saving}
          onChange={replace}
          onFieldError={setFieldError}
        />
      )}
      {dirty && (
        <div className="keymaps-save-bar" role="group" aria-label="Save changes">
          {reason && (
            <p role="alert" id={reasonId}>
              {reason}
            </p>
          )}
          {decision.kind === "clear" ? (
            <ReasonButton reason={saveOff} shownIn={reason !== null && saveOff === reason ? reasonId : undefined} onClick={() => setConfirmClear(true)}>
              Save (clears all keymaps)
            </ReasonButton>
          ) : (
            <ReasonButton reason={saveOff} shownIn={reason !== null && saveOff === reason ? reasonId : undefined} onClick={() => decision.kind === "save" && void save(decision.list)}>
              {saving ? "Saving…" : "Save keymaps"}
            </ReasonButton>
          )}
          <ReasonButton
            reason={saving ? WAIT_REASON : null}
            onClick={() => {
              setWorking(saved);
              setConflict(null);
              setKey(null);
              setCap(null);
              setFieldError(false);
            }}
          >
            Discard changes
          </ReasonButton>
        </div>
      )}
      {conflict && (
        <div role="alert" className="keymaps-conflict" data-testid="keymaps-conflict">
          <p>Your keymaps changed somewhere else (another machine or the web). Review before saving.</p>
          <ReasonButton reason={saving ? WAIT_REASON : featureBlocks ? SAVING_OFF : null} onClick={() => void keepMine()}>
            Keep mine (overwrite)
          </ReasonButton>
          <ReasonButton
            reason={saving ? WAIT_REASON : null}
            onClick={() => {
              setSaved(conflict.server);
              setWorking(conflict.server);
              setConflict(null);
              setSelected((code) => (conflict.server.some((k) => k.code === code) ? code : (conflict.server[0]?.code ?? null)));
            }}
          >
            Load theirs (discard my changes)
          </ReasonButton>
        </div>
      )}
      {confirmClear && (
        <ConfirmDialog
          title="Clear all custom keymaps?"
          confirm="Clear keymaps"
          danger
          onConfirm={() => {
            setConfirmClear(false);
            void save([]);
          }}
          onCancel={() => setConfirmClear(false)}
        >
          This clears every custom keymap on your account. Your {label}’s built-in layouts stay untouched.
        </ConfirmDialog>
      )}
    </div>
  );
}
