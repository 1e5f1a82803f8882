// The custom keymaps of an attached drafting device. The keymaps live on the user's account, per
// device family; this page edits a working copy, checks the account again right before writing
// so that a change made elsewhere is never overwritten unseen, and switches the device to one of
// them through the device configuration.
import { useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { errorToastText } from "../../frame/toasts";
import { useAccount } from "../../lib/account/AccountProvider";
import { ApiError } from "../../lib/account/errors";
import type { AccountFamily } from "../../lib/account/features";
import { Alert } from "../account/Alert";
import { usePasswordSignInNeeded } from "../account/account_hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { filterChipItems } from "../../components/InputWithChips";
import { useDeviceConfig } from "../device/useDeviceConfig";
import {
  accountFamilyOf,
  baseLayoutChoices,
  baseLayoutName,
  clearKey,
  editorClassOf,
  guardedSave,
  isDrawnKeycode,
  keyLabel,
  keymapName,
  keymapSummary,
  MAX_KEYMAPS,
  MAX_OVERRIDES,
  nextKeymapCode,
  normaliseKeymaps,
  ostrelCapRefusal,
  pairCapsWithCodes,
  resolveSymbolText,
  sameKeymaps,
  saveBlockReason,
  saveDecision,
  setOverride,
  SHIFT_LEVELS,
  SHIFT_ONLY_TAIL,
  suggestionText,
  symbolSuggestions,
  writeKeymaps,
  acceptsKeycode,
  type BaseLayoutChoice,
  type CustomKeymap,
  type EditorClass,
  type ShiftLevel,
} from "./custom_keymaps";
import { useKeymapsFeature } from "./keymaps_feature";
import { deviceLabel } from "./mutation";
import OstrelDevice, { OSTREL_LAYOUT } from "./OstrelDevice";
import { symbolGlyph, US_LEGENDS } from "./remappable";
import { DRAFTING_KEYBOARD } from "./Section";

export const PASSWORD_KEYMAPS_NOTICE =
  "Your keymaps are stored on your Scrivanta account, and reading them needs a sign-in with your email and password. Editing stays off until then, so nothing stored is overwritten.";
const LOAD_FAILED = "Couldn’t load your keymaps from your account, so editing is off and nothing stored is overwritten";
const LAYOUT_CHIPS_SHOWN = 16;
const SAVING_OFF = "Saving is off while custom keymaps aren’t available.";

const OSTREL_CAP_CODES = pairCapsWithCodes(OSTREL_LAYOUT, DRAFTING_KEYBOARD);

const isNotFound = (error: unknown) => error instanceof ApiError && error.status === 404;

type Load = { kind: "idle" } | { kind: "loading" } | { kind: "failed"; error: unknown } | { kind: "ready" };
type Notice = { tone: "info" | "warning" | "error"; text: string } | null;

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
          deviceConfig={device.capabilities?.includes("device-config") === true}
          configGeneration={(device as { config_generation?: number | null }).config_generation ?? null}
          initialKey={typeof search.initialKey === "number" ? search.initialKey : null}
        />
      )}
    </section>
  );
}

interface BodyProps {
  deviceId: string;
  label: string;
  cls: EditorClass;
  accountFamily: AccountFamily;
  displayName?: string;
  deviceConfig: boolean;
  configGeneration: number | null;
  initialKey: number | null;
}

function KeymapsBody(props: BodyProps) {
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
  const canSave = dirty && !featureBlocks && !saving && reason === null && decision.kind !== "blocked" && conflict === null;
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
    <div className="custom-keymaps-body" data-saving={saving || undefined} style={saving ? { opacity: 0.6 } : undefined}>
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
          {reason && <p role="alert">{reason}</p>}
          {decision.kind === "clear" ? (
            <button type="button" disabled={!canSave} onClick={() => setConfirmClear(true)}>
              Save (clears all keymaps)
            </button>
          ) : (
            <button type="button" disabled={!canSave} onClick={() => decision.kind === "save" && void save(decision.list)}>
              {saving ? "Saving…" : "Save keymaps"}
            </button>
          )}
          <button
            type="button"
            disabled={saving}
            onClick={() => {
              setWorking(saved);
              setConflict(null);
              setKey(null);
              setCap(null);
              setFieldError(false);
            }}
          >
            Discard changes
          </button>
        </div>
      )}
      {conflict && (
        <div role="alert" className="keymaps-conflict" data-testid="keymaps-conflict">
          <p>Your keymaps changed somewhere else (another machine or the web). Review before saving.</p>
          <button type="button" disabled={saving || featureBlocks} onClick={() => void keepMine()}>
            Keep mine (overwrite)
          </button>
          <button
            type="button"
            disabled={saving}
            onClick={() => {
              setSaved(conflict.server);
              setWorking(conflict.server);
              setConflict(null);
              setSelected((code) => (conflict.server.some((k) => k.code === code) ? code : (conflict.server[0]?.code ?? null)));
            }}
          >
            Load theirs (discard my changes)
          </button>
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

interface ListProps extends BodyProps {
  working: CustomKeymap[];
  selected: string | null;
  saving: boolean;
  onSelect(code: string): void;
  onCreate(base: string): void;
  onDelete(code: string): void;
}

function KeymapList(props: ListProps) {
  const { working, selected, saving, cls } = props;
  const [picking, setPicking] = useState(false);
  const full = working.length >= MAX_KEYMAPS;
  const config = useDeviceConfig(props.deviceId, { signedIn: true, configGeneration: props.configGeneration, enabled: props.deviceConfig });
  const [switchNotice, setSwitchNotice] = useState<Notice>(null);
  const active = config.config?.active_keyboard_layout ?? null;
  const offered: readonly string[] = Array.isArray(config.config?.keyboard_layouts) ? config.config.keyboard_layouts : [];
  const use = (k: CustomKeymap) => {
    setSwitchNotice(null);
    void config.apply("active-keyboard-layout", k.code, {
      refused: (reason) => setSwitchNotice({ tone: "warning", text: errorToastText(`The device declined switching to ${keymapName(k.code)}`, reason) }),
      failed: (message) => setSwitchNotice({ tone: "error", text: errorToastText("Couldn’t switch layouts", message) }),
    });
  };
  return (
    <section aria-label="Your keymaps">
      <h2>YOUR KEYMAPS</h2>
      {switchNotice && <Alert tone={switchNotice.tone}>{switchNotice.text}</Alert>}
      {working.length === 0 ? (
        <p>No custom keymaps yet.</p>
      ) : (
        <ul>
          {working.map((k) => (
            <li key={k.code} data-testid="keymap-row" aria-current={k.code === selected || undefined}>
              <button type="button" onClick={() => props.onSelect(k.code)}>
                {keymapName(k.code)}
              </button>{" "}
              <span>{keymapSummary(k)}</span>
              {props.deviceConfig &&
                (active === k.code ? (
                  <span className="tag">ACTIVE ON {props.displayName ? props.displayName.toUpperCase() : "DEVICE"}</span>
                ) : (
                  <button
                    type="button"
                    disabled={!offered.includes(k.code) || config.saving}
                    title={offered.includes(k.code) ? undefined : "Waiting for the device to sync. This keymap appears after the next Parcelon sync."}
                    onClick={() => use(k)}
                  >
                    Use on device
                  </button>
                ))}
              <button type="button" disabled={saving} onClick={() => props.onDelete(k.code)}>
                Delete {keymapName(k.code)}
              </button>
            </li>
          ))}
        </ul>
      )}
      {picking ? (
        <BaseLayoutPicker
          choices={baseLayoutChoices(cls)}
          onPick={(base) => {
            setPicking(false);
            props.onCreate(base);
          }}
          onClose={() => setPicking(false)}
        />
      ) : (
        <button type="button" disabled={full || saving} onClick={() => setPicking(true)}>
          New keymap
        </button>
      )}
      {full && <p>You can keep up to 8 keymaps — delete one to make room.</p>}
    </section>
  );
}

function BaseLayoutPicker({ choices, onPick, onClose }: { choices: BaseLayoutChoice[]; onPick(code: string): void; onClose(): void }) {
  const [query, setQuery] = useState("");
  const matches = filterChipItems(choices, query, (c) => `${c.name} ${c.code}`);
  return (
    <div className="base-layout-picker">
      <input
        autoFocus
        aria-label="Base layout"
        placeholder="start from which layout?"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") onClose();
          if (e.key === "Enter" && matches[0]) onPick(matches[0].code);
        }}
      />
      <div role="list">
        {matches.slice(0, LAYOUT_CHIPS_SHOWN).map((c) => (
          <button type="button" role="listitem" key={c.code} className="chip" onClick={() => onPick(c.code)}>
            {c.name}
          </button>
        ))}
      </div>
      {matches.length === 0 && <p>No layout matches that.</p>}
      {matches.length > LAYOUT_CHIPS_SHOWN && <p>{`${LAYOUT_CHIPS_SHOWN} of ${matches.length} layouts shown. Type a name to find the others.`}</p>}
    </div>
  );
}

interface EditorProps {
  cls: EditorClass;
  label: string;
  keymap: CustomKeymap;
  level: ShiftLevel;
  setLevel(level: ShiftLevel): void;
  keycode: number | null;
  setKeycode(code: number | null): void;
  cap: string | null;
  setCap(cap: string | null): void;
  saving: boolean;
  onChange(next: CustomKeymap): void;
  onFieldError(error: boolean): void;
}

const overrideAt = (k: CustomKeymap, code: number, level: number) => k.overrides.find((o) => o.keycode === code && o.level === level)?.keysym ?? null;

function Editor(props: EditorProps) {
  const { cls, keymap, level, saving } = props;
  const info = SHIFT_LEVELS[level];
  const capCode = props.cap === null ? undefined : OSTREL_CAP_CODES.get(props.cap);
  const selectedCode = cls === "ostrel" ? (props.cap === null ? null : (capCode ?? null)) : props.keycode;
  const capRefusal = cls === "ostrel" && props.cap !== null ? ostrelCapRefusal(capCode) : null;
  return (
    <section aria-label="Edit keymap">
      <h2>EDIT</h2>
      <p>
        {keymapName(keymap.code)} — on {baseLayoutName(keymap.base)}
      </p>
      <p>Click a key to change it. Printed legends show US caps; the base layout may differ.</p>
      <div role="group" aria-label="Shift level">
        {SHIFT_LEVELS.map((l) => (
          <button type="button" key={l.id} aria-pressed={l.id === level} onClick={() => props.setLevel(l.id)}>
            {l.name}
          </button>
        ))}
      </div>
      <p>{info.hint}</p>
      {cls === "ostrel" ? (
        <OstrelDevice
          onKeyClick={(id) => props.setCap(id)}
          highlightKeys={new Set([...info.heldCaps, ...(props.cap ? [props.cap] : [])])}
          legends={Object.fromEntries(
            [...OSTREL_CAP_CODES].flatMap(([id, code]) => {
              const sym = overrideAt(keymap, code, level);
              return sym ? [[id, symbolGlyph(sym)]] : [];
            }),
          )}
        />
      ) : (
        <RezirivuzaKeyboard keymap={keymap} level={level} selected={props.keycode} onSelect={props.setKeycode} onChange={props.onChange} saving={saving} />
      )}
      {capRefusal !== null ? (
        <div>
          <h3>Key {capCode === undefined ? props.cap : keyLabel(capCode)}</h3>
          <p>{capRefusal}</p>
        </div>
      ) : selectedCode === null ? (
        <p>Click a key on the {props.label} to choose what it prints.</p>
      ) : (
        <KeyPanel key={`${keymap.code}:${selectedCode}`} keymap={keymap} keycode={selectedCode} saving={saving} onChange={props.onChange} onFieldError={props.onFieldError} />
      )}
    </section>
  );
}

function RezirivuzaKeyboard({
  keymap,
  level,
  selected,
  onSelect,
  onChange,
  saving,
}: {
  keymap: CustomKeymap;
  level: ShiftLevel;
  selected: number | null;
  onSelect(code: number): void;
  onChange(k: CustomKeymap): void;
  saving: boolean;
}) {
  const held = new Set(SHIFT_LEVELS[level].heldCodes);
  const counts = new Map<number, number>();
  for (const o of keymap.overrides) counts.set(o.keycode, (counts.get(o.keycode) ?? 0) + 1);
  const hidden = [...counts].filter(([code]) => !isDrawnKeycode(code));
  return (
    <div className="keymap-keyboard">
      {DRAFTING_KEYBOARD.map((row, r) => (
        <div key={r} className="keymap-row" style={{ display: "flex" }}>
          {row.map((k) => {
            const sym = overrideAt(keymap, k.keycode, level);
            const shown = sym ? symbolGlyph(sym) : (k.fixedLabel ?? US_LEGENDS.get(k.keycode) ?? "");
            const n = counts.get(k.keycode) ?? 0;
            return (
              <button
                type="button"
                key={k.keycode}
                data-keycode={k.keycode}
                disabled={!k.remappable || saving}
                aria-pressed={selected === k.keycode}
                aria-label={keyLabel(k.keycode)}
                data-held={held.has(k.keycode) || undefined}
                style={{ flex: k.width, fontWeight: n > 0 ? "bold" : undefined, opacity: !sym && !k.fixedLabel ? 0.6 : undefined, background: held.has(k.keycode) ? "var(--color-subtle)" : undefined }}
                onClick={() => onSelect(k.keycode)}
              >
                {shown}
                {n > 0 && <span className="badge">{n}</span>}
              </button>
            );
          })}
        </div>
      ))}
      <p>Shown with US legends — your base layout may differ.</p>
      {hidden.map(([code, n]) => (
        <p key={code}>
          {`Not on this keyboard: ${keyLabel(code)} (${n} ${n === 1 ? "remap" : "remaps"})`}{" "}
          <button type="button" disabled={saving} onClick={() => onChange(clearKey(keymap, code))}>
            Remove
          </button>
        </p>
      ))}
    </div>
  );
}

const FIELD_NAMES = ["normal", "shift", "alt gr", "shift + alt gr"] as const;

function KeyPanel({
  keymap,
  keycode,
  saving,
  onChange,
  onFieldError,
}: {
  keymap: CustomKeymap;
  keycode: number;
  saving: boolean;
  onChange(k: CustomKeymap): void;
  onFieldError(error: boolean): void;
}) {
  const own = keymap.overrides.filter((o) => o.keycode === keycode);
  const full = keymap.overrides.length >= MAX_OVERRIDES;
  const [errors, setErrors] = useState<ReadonlySet<number>>(new Set());
  useEffect(() => () => onFieldError(false), [onFieldError]);
  const markError = (level: number, bad: boolean) =>
    setErrors((prev) => {
      const next = new Set(prev);
      if (bad) next.add(level);
      else next.delete(level);
      onFieldError(next.size > 0);
      return next;
    });
  return (
    <div className="key-panel" data-testid="key-panel">
      <h3>Key {keyLabel(keycode)}</h3>
      <button type="button" disabled={own.length === 0 || saving} onClick={() => onChange(clearKey(keymap, keycode))}>
        Clear this key
      </button>
      {own.length > 0 && !own.some((o) => o.level === 0) && <p role="alert">{`Give this key a normal (unshifted) character first — ${SHIFT_ONLY_TAIL}.`}</p>}
      {FIELD_NAMES.map((name, level) => {
        const value = overrideAt(keymap, keycode, level);
        return (
          <LevelField
            key={level}
            name={name}
            value={value}
            disabled={saving || (full && value === null)}
            invalid={errors.has(level)}
            onSet={(sym) => {
              markError(level, false);
              onChange(setOverride(keymap, keycode, level as ShiftLevel, sym));
            }}
            onInvalid={() => markError(level, true)}
          />
        );
      })}
      {full && <p>This keymap is full — clear a remap to add another.</p>}
    </div>
  );
}

function LevelField({
  name,
  value,
  disabled,
  invalid,
  onSet,
  onInvalid,
}: {
  name: string;
  value: string | null;
  disabled: boolean;
  invalid: boolean;
  onSet(sym: string | null): void;
  onInvalid(): void;
}) {
  const [text, setText] = useState(value ?? "");
  const [focused, setFocused] = useState(false);
  const [problem, setProblem] = useState(false);
  const suggestions = useMemo(() => (focused && text !== value ? symbolSuggestions(text, value) : []), [focused, text, value]);
  const skipBlur = useRef(false);
  const commit = (withEnter: boolean) => {
    if (text === "") {
      setProblem(false);
      if (value !== null) onSet(null);
      return;
    }
    const sym = resolveSymbolText(text) ?? (withEnter ? (suggestions[0] ?? null) : null);
    if (sym === null) {
      setProblem(true);
      onInvalid();
      return;
    }
    setProblem(false);
    setText(sym);
    onSet(sym);
  };
  return (
    <div className="level-field" data-invalid={invalid || undefined}>
      <label>
        {name}
        <input
          aria-label={`${name} character`}
          placeholder="type a character or symbol name"
          value={text}
          disabled={disabled}
          aria-invalid={problem || undefined}
          onFocus={() => setFocused(true)}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            setFocused(false);
            if (skipBlur.current) {
              skipBlur.current = false;
              return;
            }
            if (text !== (value ?? "") || problem) commit(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit(true);
          }}
        />
        {value && <span className="glyph">{symbolGlyph(value)}</span>}
      </label>
      {problem && <p role="alert">Not a symbol the device supports. Choose one from the suggestions.</p>}
      {suggestions.length > 0 && (
        <ul role="listbox" aria-label={`${name} suggestions`}>
          {suggestions.map((s) => (
            <li key={s} role="option" aria-selected={false}>
              <button
                type="button"
                onMouseDown={() => {
                  skipBlur.current = true;
                }}
                onClick={() => {
                  setText(s);
                  setFocused(false);
                  setProblem(false);
                  onSet(s);
                }}
              >
                {suggestionText(s)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
