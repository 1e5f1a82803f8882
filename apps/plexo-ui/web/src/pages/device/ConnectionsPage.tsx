// The four host slots of the active Korrin: switching, pairing, renaming, OS profiles, forgetting
// a slot or this computer's pairing.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useVisiblePoll } from "../../frame/visible_poll";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ReasonButton, ReasonSelect } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { NO_KORRIN } from "./overview_drums";
import { errorMessage } from "./device_api";
import { ErrorDetails } from "../../components/ErrorDetails";
import { checkAnswer, deviceSchemas, type Answer, type AnswerSchema } from "../../lib/daemon/schemas";
import { Keycap } from "./Keycap";
import { consumePairIntent } from "./pairIntent";
import {
  bluetoothSettingsUrl,
  displayState,
  dotColor,
  hostLine,
  initialSelection,
  OS_PROFILES,
  pairingClosedWithoutBond,
  pairTarget,
  readSlots,
  slotDetails,
  slotKey,
  slotLabel,
  slotLegend,
  statusLine,
  strongKeycap,
  type Slot,
} from "./slots";
import "./device.css";
import "./connections.css";

const PAIRING_NEEDS_KORRIN = "Connect a Korrin to start guided pairing.";

export const SLOT_POLL_MS = 5000;
const CLOSED_WITHOUT_BOND = "The pairing window closed without a connection. Try again and accept this computer’s Bluetooth prompt.";

interface Followed {
  slots: Slot[] | null;
  refresh: () => void;
}

// The active keyboard's slots: listed, followed, and polled while the document is visible. A
// list answer counts only when no event arrived since it was asked for.
function useSlots(deviceId: string | null, present: boolean, onSlots: (previous: Slot[], next: Slot[]) => void): Followed {
  const { call, follow } = useFrame();
  const [slots, setSlots] = useState<Slot[] | null>(null);
  const changes = useRef(0);
  const current = useRef<Slot[]>([]);
  const onSlotsRef = useRef(onSlots);
  onSlotsRef.current = onSlots;

  const adopt = useCallback((next: Slot[]) => {
    const previous = current.current;
    current.current = next;
    setSlots(next);
    onSlotsRef.current(previous, next);
  }, []);

  const fetch = useCallback(() => {
    if (!deviceId) return;
    const asked = changes.current;
    call("device.slots.list", { device_id: deviceId }).then(
      (answer) => {
        if (changes.current !== asked) return;
        adopt(readSlots((answer as { slots?: unknown } | null)?.slots));
      },
      () => undefined,
    );
  }, [call, deviceId, adopt]);

  useEffect(() => {
    current.current = [];
    setSlots(null);
    if (!deviceId) return;
    const stop = follow(
      "device.slots.subscribe",
      (event) => {
        const e = event as { device_id?: unknown; slots?: unknown } | null;
        if (!e || e.device_id !== deviceId) return;
        changes.current++;
        adopt(readSlots(e.slots));
      },
      { deviceId },
    );
    return stop;
  }, [deviceId, follow, adopt]);

  useEffect(() => {
    if (deviceId) fetch();
  }, [deviceId, fetch]);
  useVisiblePoll(() => deviceId && fetch(), SLOT_POLL_MS);

  // Once more whenever the keyboard reappears in the device list.
  const wasPresent = useRef(present);
  useEffect(() => {
    if (present && !wasPresent.current) fetch();
    wasPresent.current = present;
  }, [present, fetch]);

  return { slots: deviceId ? slots : [], refresh: fetch };
}

function hasBluetooth(device: FrameDevice | null): boolean {
  if (!device) return false;
  return device.transport === "ble" || (device.transports ?? []).some((t) => t.kind === "ble");
}

// "blue" and "green" in the pairing instructions, each after a dot in the keyboard's light colour;
// the word itself takes the readable shade of that colour.
function Colored({ text }: { text: string }) {
  const parts = text.split(/\b(blue|green)\b/);
  return (
    <>
      {parts.map((p, i) =>
        p === "blue" || p === "green" ? (
          <strong key={i} style={{ color: p === "blue" ? "var(--color-info-text)" : "var(--color-success-text)" }}>
            <span className="status-dot" aria-hidden="true" style={{ background: p === "blue" ? "#3B82F6" : "#2FA84F" }} />
            {p}
          </strong>
        ) : (
          p
        ),
      )}
    </>
  );
}

function BluetoothSettingsButton({ label = "Open Bluetooth settings" }: { label?: string }) {
  const { shell } = useFrame();
  const [failed, setFailed] = useState(false);
  const url = bluetoothSettingsUrl(navigator.platform);
  if (!url) return null;
  return (
    <span>
      <button
        type="button"
        onClick={() =>
          shell("ipc_open_settings_url", { url }).then(
            () => setFailed(false),
            () => setFailed(true),
          )
        }
      >
        {label}
      </button>
      {failed && <span className="field-error"> Couldn’t open it — open Bluetooth settings manually.</span>}
    </span>
  );
}

// An empty slot is not a fault: its dot is a hollow ring in the quiet colour, not the red of a
// failed or forgotten pairing.
function Dot({ slot, state }: { slot: Slot; state: ReturnType<typeof displayState> }) {
  if (state === "empty") return <span className="status-dot status-dot-empty" aria-hidden="true" />;
  return <span className="status-dot" style={{ background: dotColor(slot, state) }} aria-hidden="true" />;
}

// The notice under the slots: the sentence for the user, and for a failed action the service's
// own text, which stays behind "Details" (and goes to the log).
type Notice = { text: string; detail?: string };

type Confirm = null | { kind: "slot"; slot: Slot; nickname: string } | { kind: "keyboard" };

export function ConnectionsPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const [error, setError] = useState<Notice | null>(null);
  const [cancelled, setCancelled] = useState<number | null>(null);
  const cancelledRef = useRef<number | null>(null);
  cancelledRef.current = cancelled;
  const [selected, setSelected] = useState<number | null>(null);
  const chosenOnce = useRef(false);
  const slotChoice = useRovingGroup("radio");
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [osBond, setOsBond] = useState<null | { cleared: boolean }>(null);
  const [now, setNow] = useState(() => Date.now());

  const onSlots = useCallback((previous: Slot[], next: Slot[]) => {
    const mark = cancelledRef.current;
    if (pairingClosedWithoutBond(previous, next, mark)) setError({ text: CLOSED_WITHOUT_BOND });
    if (mark !== null && !next.some((s) => s.slot_index === mark && s.state === "pairing-in-progress")) setCancelled(null);
    if (!chosenOnce.current && next.length > 0) {
      chosenOnce.current = true;
      setSelected(initialSelection(next, mark));
    }
    setNow(Date.now());
  }, []);
  const { slots } = useSlots(deviceId, device !== null, onSlots);
  const ready = deviceId !== null && slots !== null;
  const list = useMemo(() => slots ?? [], [slots]);

  const run = useCallback(
    async <S extends AnswerSchema = AnswerSchema>(failureText: string, method: string, params: Record<string, unknown>, schema?: S): Promise<Answer<S> | undefined> => {
      try {
        const raw = await frame.call(method, { device_id: deviceId, ...params });
        const answer: Answer<S> = schema ? checkAnswer(schema, method, raw) : raw;
        setError(null);
        return answer;
      } catch (failure) {
        const detail = errorMessage(failure);
        console.warn(`[connections] ${method} failed:`, detail);
        setError({ text: `${failureText}.`, detail });
        return undefined;
      }
    },
    [frame, deviceId],
  );

  const startPairing = useCallback(
    async (index: number) => {
      const done = await run("Couldn’t open a pairing window", "device.slots.pair", { slot_index: index });
      if (done !== undefined) setCancelled((c) => (c === index ? null : c));
    },
    [run],
  );

  // The add-device page's request for a pairing window, taken once per visit.
  const intent = useRef<boolean | null>(null);
  intent.current ??= consumePairIntent();
  useEffect(() => {
    if (!ready || !intent.current) return;
    intent.current = false;
    const target = pairTarget(list);
    if (target === null) return;
    setSelected(target);
    void startPairing(target);
  }, [ready, list, startPairing]);

  const forgetKeyboard = async () => {
    setConfirm(null);
    const answer = await run("Couldn’t forget this Korrin", "device.forget", {}, deviceSchemas.forgetAnswer);
    if (answer?.needs_os_bond_removal) setOsBond({ cleared: answer.cleared_slots.length > 0 });
  };

  const slot = list.find((s) => s.slot_index === selected) ?? null;
  return (
    <div className="device-page" data-testid="connections">
      <h1>Connections</h1>
      <p className="page-subtitle">Korrin can stay connected to four devices at once — one over USB, three over Bluetooth. Switch between them with Function + the matching key.</p>
      {list.length === 0 ? (
        <NoDevicePrompt />
      ) : (
        <>
          {/* The slots are one choice: one Tab stop, the arrow keys move to a slot and show it. */}
          <div className="slot-row" data-testid="slot-row" role="radiogroup" aria-label="Slots" {...slotChoice}>
            <span className="slot-function">
              <Keycap size={80} row={4} width={1.25} legend="Function" />
              <span aria-hidden="true"> + </span>
            </span>
            {list.map((s) => {
              const state = displayState(s, cancelled);
              const status = statusLine(s, state, now);
              return (
                <button
                  key={s.slot_index}
                  type="button"
                  className="slot-button"
                  data-testid={`slot-${s.slot_index}`}
                  data-state={state}
                  role="radio"
                  aria-checked={selected === s.slot_index}
                  onClick={() => setSelected(s.slot_index)}
                >
                  {/* The slot's name leads what the radio is called; the key it stands for is in its card. */}
                  <Keycap size={120} row={4} legend={slotLegend(s.slot_index)} subtle={!strongKeycap(state)} decorative />
                  <span className="slot-label">{slotLabel(s)}</span>
                  <span className="slot-host">{hostLine(s, state)}</span>
                  <span className="slot-status">
                    <Dot slot={s} state={state} />
                    {state === "empty" ? (s.slot_index === 0 ? "Plug in to connect" : "Pair →") : status}
                  </span>
                </button>
              );
            })}
          </div>
          <p className="hint">Click a keycap to see its details.</p>
          {slot && (
            <SlotCard
              slot={slot}
              cancelled={cancelled}
              ready={ready}
              now={now}
              close={() => setSelected(null)}
              run={run}
              startPairing={startPairing}
              cancelPairing={() => {
                setCancelled(slot.slot_index);
                setError(null);
              }}
              askForget={(nickname) => setConfirm({ kind: "slot", slot, nickname })}
            />
          )}
        </>
      )}
      {error && (
        <div className="notice notice-error" role="alert" data-testid="connections-error">
          <span>{error.text}</span>
          {error.detail && <ErrorDetails text={error.detail} />}
          <button type="button" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {ready && hasBluetooth(device) && (
        <section className="slot-card" data-testid="forget-keyboard">
          <h2>Forget this Korrin on this computer</h2>
          <p>Clears this computer’s pairing from the keyboard and stops reconnecting. Other pairings and USB are unaffected. Also remove Korrin from this computer’s Bluetooth settings.</p>
          <div>
            <button type="button" onClick={() => setConfirm({ kind: "keyboard" })}>
              Forget…
            </button>
          </div>
        </section>
      )}
      {osBond && (
        <section className="slot-card" data-testid="os-bond-removal">
          <h2>One more step to fully forget it</h2>
          <p>
            {osBond.cleared ? "Removed this computer’s pairing from the keyboard. " : ""}
            This computer still has a “Korrin” Bluetooth entry and will keep reconnecting. Remove it in Bluetooth settings to finish.
          </p>
          <div>
            <BluetoothSettingsButton />
            <button type="button" onClick={() => setOsBond(null)}>
              Done
            </button>
          </div>
        </section>
      )}
      {confirm?.kind === "slot" && (
        <ConfirmDialog
          title="Forget this device?"
          confirm="Forget"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const index = confirm.slot.slot_index;
            setConfirm(null);
            void run("Couldn’t forget the slot", "device.slots.unpair", { slot_index: index });
          }}
        >
          <p>You are about to forget {confirm.nickname}. The bond is cleared and the slot becomes empty.</p>
          <p>Re-pairing restores a device to this slot.</p>
        </ConfirmDialog>
      )}
      {confirm?.kind === "keyboard" && (
        <ConfirmDialog title="Forget this Korrin on this computer?" confirm="Forget" onCancel={() => setConfirm(null)} onConfirm={() => void forgetKeyboard()}>
          <p>This computer’s pairing is cleared from the keyboard and Plexo stops reconnecting to it. Other pairings and USB are unaffected.</p>
          <p>Starting a pairing window admits it again.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function NoDevicePrompt() {
  return (
    <section className="slot-card" data-testid="no-device-pair-prompt">
      <h2>Pair over Bluetooth</h2>
      <p>Connect a Korrin over USB, or pair over Bluetooth with the steps below. A previously paired device reconnects when in range.</p>
      <ol>
        <li>
          <Colored text="On your Korrin, hold Function + 1, 2, or 3 for three seconds. The Timer and Tallyglass drums flash blue when pairing starts." />
        </li>
        <li>On the device you want to pair, open its Bluetooth settings.</li>
        <li>Select Korrin and click Connect.</li>
        <li>
          <Colored text="When it connects, the Timer and Tallyglass drums flash green." />
        </li>
      </ol>
      <p>Korrin stays in pairing mode for 60 seconds, then exits. Once paired it stays bonded and reconnects when in range.</p>
      <BluetoothSettingsButton label="Open this computer’s Bluetooth settings" />
    </section>
  );
}

interface SlotCardProps {
  slot: Slot;
  cancelled: number | null;
  ready: boolean;
  now: number;
  close: () => void;
  run: (failureText: string, method: string, params: Record<string, unknown>) => Promise<unknown>;
  startPairing: (index: number) => Promise<void>;
  cancelPairing: () => void;
  askForget: (nickname: string) => void;
}

function StateLine({ slot, state }: { slot: Slot; state: ReturnType<typeof displayState> }) {
  const words: Record<string, string> = { active: "Active", connected: "Connected", pairing: "Pairing…", failed: "Pairing failed", paired: "Paired · offline", forgotten: "Paired · offline" };
  return (
    <span className="slot-state">
      <Dot slot={slot} state={state} />
      {words[state] ?? ""}
    </span>
  );
}

function SlotCard({ slot, cancelled, ready, close, run, startPairing, cancelPairing, askForget }: SlotCardProps) {
  const state = displayState(slot, cancelled);
  const details = slotDetails(slot, state);
  const index = slot.slot_index;
  const key = slotKey(index);
  const usb = slot.kind === "usb";
  const [name, setName] = useState(details?.nickname ?? "");
  useEffect(() => setName(details?.nickname ?? ""), [details?.nickname]);
  const closeButton = (
    <button type="button" className="close-button" aria-label="Close slot details" onClick={close}>
      ×
    </button>
  );

  if (details) {
    const commitName = () => {
      const next = name.trim();
      if (next && next !== details.nickname) void run("Couldn’t rename the slot", "device.slots.rename", { slot_index: index, host_name: next });
    };
    const switchHint = !ready
      ? `Connect a Korrin to switch connections (or press Function + ${index} on the keyboard).`
      : slot.active
        ? "This is already the active connection."
        : "Make Korrin route typing to this connection now.";
    return (
      <section className="slot-card" data-testid="slot-card" data-slot={index}>
        <header>
          <Keycap size={64} row={4} legend={slotLegend(index)} />
          <div className="eyebrow">{usb ? `WIRED · FUNCTION + ${key}` : `BLUETOOTH · FUNCTION + ${key}`}</div>
          {ready ? (
            <input aria-label="Rename slot" value={name} onChange={(e) => setName(e.target.value)} onBlur={commitName} onKeyDown={(e) => e.key === "Enter" && commitName()} />
          ) : (
            <h2>{details.nickname}</h2>
          )}
          <StateLine slot={slot} state={state} />
          {closeButton}
        </header>
        <h3 className="eyebrow">SLOT</h3>
        <label>
          OS Profile{" "}
          <ReasonSelect
            value={slot.os_profile}
            reason={ready ? null : NO_KORRIN}
            onChange={(e) => void run("Couldn’t change the OS profile", "device.slots.setProfile", { slot_index: index, os_profile: e.target.value })}
          >
            {OS_PROFILES.map(([label, value]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </ReasonSelect>
        </label>
        <p className="hint">Sets the modifier mapping (⌘ vs Ctrl) and writer-action fallbacks for this host.</p>
        <h3 className="eyebrow">CONNECTION</h3>
        <dl>
          {usb ? (
            <Rows
              rows={[
                ["Connection", "USB‑C"],
                ["Last seen", details.lastSeen],
              ]}
            />
          ) : (
            <Rows
              rows={[
                ["Signal (RSSI)", details.signal],
                ["Last seen", details.lastSeen],
                ["Bond mode", details.bondMode],
                ["MAC address", details.address],
              ]}
            />
          )}
        </dl>
        <footer>
          {/* The hint beside it says why it is off, while it is. */}
          <ReasonButton
            reason={!ready || slot.active ? switchHint : null}
            shownIn={`slot-switch-hint-${index}`}
            onClick={() => void run("Couldn’t switch slots", "device.slots.activate", { slot_index: index })}
          >
            Switch to this device
          </ReasonButton>
          <span className="hint" id={`slot-switch-hint-${index}`}>
            {switchHint}
          </span>
          {!usb && (
            <ReasonButton reason={ready ? null : NO_KORRIN} onClick={() => askForget(details.nickname)}>
              Forget this device
            </ReasonButton>
          )}
        </footer>
      </section>
    );
  }

  if (usb) {
    return (
      <section className="slot-card" data-testid="slot-card" data-slot={index}>
        <div className="eyebrow">WIRED</div>
        <h2>USB</h2>
        {closeButton}
        <p>Nothing is connected over USB right now.</p>
        <p>Connect a USB-C cable from the Korrin to this computer. No pairing required. USB stays available while Bluetooth is paired.</p>
      </section>
    );
  }

  const pairing = state === "pairing";
  return (
    <section className="slot-card" data-testid="slot-card" data-slot={index}>
      <div className="eyebrow">{`BLUETOOTH · FUNCTION + ${index}`}</div>
      <h2>{slotLabel(slot)}</h2>
      {closeButton}
      <p>{`This slot is empty — pair a host to make Function + ${index} switch to it.`}</p>
      <div className="two-columns">
        <div>
          <div className="eyebrow">RECOMMENDED</div>
          <h3>From the keyboard</h3>
          <p>
            <Colored
              text={`On Korrin, hold Function + ${index} for three seconds — the Timer and Tallyglass drums flash blue. On the device you want to pair, open its Bluetooth settings, select Korrin, and Connect. The drums flash green when it bonds.`}
            />
          </p>
        </div>
        <div>
          <div className="eyebrow">FROM PLEXO</div>
          <h3>Guided pairing</h3>
          {pairing ? (
            <>
              <p>
                <Colored text="Korrin is in pairing mode — the Timer and Tallyglass drums are flashing blue. Open this computer’s Bluetooth settings, select Korrin, and Connect; the drums flash green and this card flips to Connected when it bonds." />
              </p>
              <p role="status">Pairing window open — waiting for your device…</p>
              <BluetoothSettingsButton />
              <button type="button" title="Cancel. Korrin exits pairing mode within 60 seconds." onClick={cancelPairing}>
                Cancel
              </button>
            </>
          ) : (
            <>
              <p>{`Plexo puts this slot into pairing mode, equivalent to holding Function + ${index}. Connect from this computer’s Bluetooth settings.`}</p>
              <ReasonButton reason={ready ? null : PAIRING_NEEDS_KORRIN} shownIn={`slot-pairing-hint-${index}`} onClick={() => void startPairing(index)}>
                Start guided pairing
              </ReasonButton>
              <span className="hint" id={`slot-pairing-hint-${index}`}>
                {ready ? "Open a pairing window on this slot (the keyboard starts advertising)." : PAIRING_NEEDS_KORRIN}
              </span>
            </>
          )}
        </div>
      </div>
      <p className="hint">Korrin stays in pairing mode for 60 seconds. Once paired it stays bonded and reconnects when in range. Pairing does not require Plexo.</p>
    </section>
  );
}

function Rows({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <>
      {rows.map(([term, value]) => (
        <div key={term} className="row">
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </>
  );
}

export default ConnectionsPage;
