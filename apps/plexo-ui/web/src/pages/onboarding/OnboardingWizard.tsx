// The first-run wizard: keycaps, host systems, the macOS keystroke permission, a key-press check
// and the macOS focus shortcuts. Every step can be skipped; each reads what it shows from the
// service when it appears and lets go of it when it leaves.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useFrame } from "../../frame/frame_services";
import { useRovingFocus } from "../../components/roving";
import { errorToastText, useToasts } from "../../frame/toasts";
import { createSupervision } from "../../lib/daemon/supervision";
import { FocusShortcutSetup } from "../focus/FocusShortcutSetup";
import { KeycapProfileCards } from "../keymap/KeycapProfilePicker";
import { KorrinKeyGlyph, KorrinKeySprite } from "../keymap/KorrinKeyGlyph";
import { useActiveKorrin } from "../../lib/typing/use_active_korrin";
import { progress, readSlots, slotGroupName, slotLine, slotName, slotsText, stepsForOs, SYSTEMS, welcomeText, type HostSlot, type StepKind } from "./onboarding_rules";
import "./onboarding.css";
import { ProgressLabel } from "../../components/progress";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

export { stepsForOs, welcomeText } from "./onboarding_rules";

export interface OnboardingWizardProps {
  os: string;
  onDone: () => void;
  // Restarts the background service and reads the permission again.
  restartAndCheck?: () => Promise<unknown>;
}

export function OnboardingWizard({ os, onDone, restartAndCheck }: OnboardingWizardProps) {
  const steps = useMemo(() => stepsForOs(os), [os]);
  const [index, setIndex] = useState(0);
  const done = useRef(false);
  const finish = () => {
    if (done.current) return;
    done.current = true;
    onDone();
  };
  const next = () => (index >= steps.length - 1 ? finish() : setIndex(index + 1));
  const back = () => setIndex(Math.max(0, index - 1));
  const p = progress(steps.length, index);
  const kind = steps[index];
  return (
    <section className="onboarding" data-testid="onboarding" data-step={kind} style={{ maxWidth: 760, margin: "0 auto", padding: 24 }}>
      <header style={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 16 }}>
        <span style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <svg height={18} viewBox="0 0 18 18" width={18} aria-hidden="true">
            <rect x={1} y={1} width={16} height={16} rx={4} fill="var(--color-primary, #da231b)" />
          </svg>
          <strong>Plexo</strong>
        </span>
        <div role="img" aria-label={p.label} data-testid="onboarding-progress" style={{ display: "flex", gap: 6 }}>
          {p.filled.map((filled, i) => (
            <span
              key={i}
              data-filled={filled}
              style={{ width: 8, height: 8, borderRadius: 4, border: "1px solid currentColor", background: filled ? "currentColor" : "transparent", transition: "background 150ms" }}
            />
          ))}
        </div>
        <button type="button" onClick={finish}>
          Skip setup
        </button>
      </header>
      <Step kind={kind} number={index} os={os} next={next} restartAndCheck={restartAndCheck} steps={steps} />
      <footer style={{ minHeight: 32 }}>
        {index >= 1 && (
          <button type="button" onClick={back}>
            ← Back
          </button>
        )}
      </footer>
    </section>
  );
}

export default OnboardingWizard;

type Tone = "good" | "wait" | "off";

// Why a choice or action of a step is off.
const EMPTY_SLOT = "Pair a host with this slot first. It asks for its OS when it pairs.";
const NO_REPAIR_URL = "Open System Settings → Privacy & Security → Accessibility yourself.";

function StatusLine({ tone, label }: { tone: Tone; label: string }) {
  const color = tone === "good" ? "var(--color-success, #2fa84f)" : tone === "wait" ? "var(--color-subtle, #6b6d78)" : "var(--color-subtle, #9a9ca6)";
  return (
    <p data-testid="onboarding-status" data-tone={tone} style={{ display: "flex", alignItems: "center", gap: 8, color: tone === "good" ? undefined : color }}>
      <span style={{ width: 8, height: 8, borderRadius: 4, background: tone === "wait" ? "transparent" : color, border: `1px solid ${color}` }} />
      {label}
    </p>
  );
}

function Frame({
  eyebrow,
  title,
  children,
  continueLabel = "Continue",
  continueReason = null,
  onContinue,
  onSkip,
  actions,
}: {
  eyebrow: string;
  title: string;
  children?: ReactNode;
  continueLabel?: string;
  // Why the step cannot go on yet, or null.
  continueReason?: string | null;
  onContinue?: () => void;
  onSkip?: () => void;
  actions?: ReactNode;
}) {
  return (
    <div className="onboarding-step">
      <p className="eyebrow">{eyebrow.toUpperCase()}</p>
      <h1>{title}</h1>
      {children}
      <div className="onboarding-actions" style={{ display: "flex", gap: 12, alignItems: "center" }}>
        {actions}
        {onContinue && (
          <ReasonButton className="button-filled" reason={continueReason} onClick={onContinue}>
            {continueLabel}
          </ReasonButton>
        )}
        {onSkip && (
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              onSkip();
            }}
          >
            Skip for now →
          </a>
        )}
      </div>
    </div>
  );
}

function NoDevice({ eyebrow, title, sentence, next }: { eyebrow: string; title: string; sentence: string; next: () => void }) {
  return (
    <Frame eyebrow={eyebrow} title={title} onContinue={next}>
      <p>{`${sentence} Plexo detects a device when it connects.`}</p>
    </Frame>
  );
}

interface StepProps {
  kind: StepKind;
  number: number;
  os: string;
  steps: StepKind[];
  next: () => void;
  restartAndCheck?: () => Promise<unknown>;
}

function Step(props: StepProps) {
  const device = useActiveKorrin();
  const { kind, number, next } = props;
  switch (kind) {
    case "welcome":
      return (
        <Frame eyebrow="Welcome" title="Set up your Korrin." continueLabel="Get started" onContinue={next}>
          <p>{welcomeText(props.steps)}</p>
        </Frame>
      );
    case "keycaps":
      return device ? (
        <Keycaps key={device.device_id} number={number} deviceId={device.device_id} next={next} />
      ) : (
        <NoDevice eyebrow={`Step ${number} — Keycaps`} title="Which keycaps are installed?" sentence="No Korrin is connected. This setting is on the Keymap page." next={next} />
      );
    case "slots":
      return device ? (
        <Slots key={device.device_id} number={number} deviceId={device.device_id} os={props.os} next={next} />
      ) : (
        <NoDevice eyebrow={`Step ${number} — Hosts`} title="Tell each host its OS." sentence="No Korrin is connected. This setting is in Connections." next={next} />
      );
    case "accessibility":
      return <Accessibility number={number} next={next} restartAndCheck={props.restartAndCheck} />;
    case "verify":
      return device ? (
        <Verify key={device.device_id} number={number} deviceId={device.device_id} next={next} />
      ) : (
        <NoDevice eyebrow={`Step ${number} — Check`} title="Quick keypress check." sentence="No Korrin is connected yet, so there’s nothing to check." next={next} />
      );
    case "focus":
      return (
        <Frame eyebrow={`Step ${number} — Focus`} title="Set up focused writing." onContinue={next}>
          <p>The Korrin DND key activates a Focus profile: Do-Not-Disturb plus any apps it opens. Toggling system Focus on macOS requires two Apple Shortcuts:</p>
          <FocusShortcutSetup />
          <p className="feature-card-note">
            Optional. Profiles open apps without these shortcuts, and they can be added later from the Focus page. Until they are installed, pressing DND shows a setup link.
          </p>
        </Frame>
      );
    case "done":
      return (
        <Frame eyebrow="All set" title="Setup complete." continueLabel="Go to Plexo" onContinue={next}>
          {device ? (
            <>
              <p>The Korrin is connected. Rebind any key from the Keymap page.</p>
              <div className="feature-card" data-testid="onboarding-try-dnd" style={{ display: "flex", gap: 12, alignItems: "center" }}>
                <KorrinKeySprite />
                <KorrinKeyGlyph keyId="fn-dnd" size={28} />
                <div>
                  <strong>Press the DND key on the Korrin to start a focus session.</strong>
                  <div>Toggles the active Focus profile. Quick Sprint by default.</div>
                </div>
              </div>
            </>
          ) : (
            <p>The Korrin is set up. Plug it back in to use its keymap, focus and firmware controls.</p>
          )}
        </Frame>
      );
  }
}

function Keycaps({ number, deviceId, next }: { number: number; deviceId: string; next: () => void }) {
  const [chosen, setChosen] = useState(false);
  return (
    <Frame eyebrow={`Step ${number} — Keycaps`} title="Which keycaps are installed?" continueReason={chosen ? null : "Choose the keycaps that are installed first."} onContinue={next} onSkip={next}>
      <p>Every Korrin ships with its PC keycaps fitted; the Mac Option and Command caps come in the box. This affects only how Plexo draws the keymap. Changeable from the Keymap page.</p>
      <KeycapProfileCards deviceId={deviceId} onProfileChange={() => setChosen(true)} />
    </Frame>
  );
}

function Slots({ number, deviceId, os, next }: { number: number; deviceId: string; os: string; next: () => void }) {
  const frame = useFrame();
  const call = useRef(frame.call);
  call.current = frame.call;
  const [slots, setSlots] = useState<HostSlot[] | null>(null);
  const shown = useRef(true);
  const read = () =>
    call.current("device.slots.list", { device_id: deviceId }).then(
      (answer) => {
        const list = readSlots(answer);
        if (shown.current && list) setSlots(list);
      },
      () => undefined,
    );
  useEffect(() => {
    shown.current = true;
    void read();
    return () => {
      shown.current = false;
    };
    // read once per shown step and device
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [deviceId]);
  const choose = (slot: HostSlot, value: string) => {
    setSlots((list) => list?.map((s) => (s.slot_index === slot.slot_index ? { ...s, os_profile: value } : s)) ?? list);
    call.current("device.slots.setProfile", { device_id: deviceId, slot_index: slot.slot_index, os_profile: value }).catch(() => void read());
  };
  return (
    <Frame eyebrow={`Step ${number} — Hosts`} title="Tell each host its OS." onContinue={next} onSkip={next}>
      <p>{slotsText(os)}</p>
      {slots === null ? (
        <p data-testid="onboarding-slots-reading">Reading slots…</p>
      ) : (
        <ul data-testid="onboarding-slots" style={{ listStyle: "none", padding: 0 }}>
          {slots.map((slot) => {
            const empty = slot.state === "empty";
            return (
              <li key={slot.slot_index} data-slot={slot.slot_index}>
                <strong>{slotName(slot)}</strong>
                <div className="feature-card-note">{slotLine(slot, os)}</div>
                <SystemChoice label={slotGroupName(slot)}>
                  {SYSTEMS.map((s) => (
                    <ReasonButton
                      key={s.value}
                      role="radio"
                      aria-checked={slot.os_profile === s.value}
                      reason={empty ? EMPTY_SLOT : null}
                      data-testid={`slot-${slot.slot_index}-os-${s.value}`}
                      onClick={() => choose(slot, s.value)}
                    >
                      {s.label}
                    </ReasonButton>
                  ))}
                </SystemChoice>
              </li>
            );
          })}
        </ul>
      )}
      <p className="feature-card-note">Empty Bluetooth slots request an OS on pairing. All values are editable in Connections.</p>
    </Frame>
  );
}

// One host's operating-system choice: a radio group the arrow keys move through.
function SystemChoice({ label, children }: { label: string; children: ReactNode }) {
  const group = useRef<HTMLDivElement>(null);
  const onKeyDown = useRovingFocus(group, "radio");
  return (
    <div role="radiogroup" aria-label={label} ref={group} onKeyDown={onKeyDown} style={{ display: "flex", gap: 6 }}>
      {children}
    </div>
  );
}

function Accessibility({ number, next, restartAndCheck }: { number: number; next: () => void; restartAndCheck?: () => Promise<unknown> }) {
  const frame = useFrame();
  const toasts = useToasts();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const [status, setStatus] = useState<string | null>(null);
  const [repairUrl, setRepairUrl] = useState<string | null>(null);
  const [opened, setOpened] = useState(false);
  const [applying, setApplying] = useState(false);
  const live = useRef(true);
  const take = (answer: unknown) => {
    const a = answer as { status?: unknown; repair_url?: unknown } | null;
    if (!live.current || !a || typeof a.status !== "string") return;
    setStatus(a.status);
    setRepairUrl(typeof a.repair_url === "string" && a.repair_url ? a.repair_url : null);
  };
  useEffect(() => {
    live.current = true;
    frameRef.current.call("system.accessibility.status").then(take, () => undefined);
    const stop = frameRef.current.follow("system.accessibility.subscribe", take, { onError: () => undefined });
    return () => {
      live.current = false;
      stop();
    };
  }, []);
  const restart = useMemo(
    () =>
      restartAndCheck ??
      (() =>
        createSupervision({
          updating: () => (frameRef.current.updatingDeviceIds?.size ?? 0) > 0,
          retry: () => undefined,
          call: (method, params) => frameRef.current.call(method, params as Record<string, unknown> | undefined),
          wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        }).restartDaemonAndCheckAccessibility()),
    [restartAndCheck],
  );
  const openSettings = () => {
    if (!repairUrl) return;
    frameRef.current.shell("ipc_open_settings_url", { url: repairUrl }).catch(() => undefined);
    setOpened(true);
  };
  const enabled = () => {
    setApplying(true);
    restart().then(
      (answer) => {
        take(answer);
        if (live.current) setApplying(false);
      },
      (error) => {
        toasts.show({ title: errorToastText("Couldn’t restart Plexo’s background service", error), status: "error", closable: true });
        if (live.current) setApplying(false);
      },
    );
  };
  const eyebrow = `Step ${number} — Permission`;
  if (status === "granted")
    return (
      <Frame eyebrow={eyebrow} title="Accessibility is on." onContinue={next}>
        <p>Plexo translates writer-action keys (undo, find, bold) into the correct keystroke for the active app.</p>
        <StatusLine tone="good" label="Permission granted" />
      </Frame>
    );
  const strong = (t: string) => <strong style={{ color: "var(--color-strong, inherit)" }}>{t}</strong>;
  return (
    <Frame
      eyebrow={eyebrow}
      title="Grant Accessibility permission."
      onSkip={next}
      actions={
        opened ? (
          <>
            <ReasonButton reason={applying ? WAIT_REASON : null} onClick={enabled}>
              <ProgressLabel busy={applying} words="Applying…">
                I’ve enabled it
              </ProgressLabel>
            </ReasonButton>
            <button type="button" onClick={openSettings}>
              Open settings again
            </button>
          </>
        ) : (
          <ReasonButton reason={repairUrl ? null : status === null ? "Wait for the permission check to finish." : NO_REPAIR_URL} onClick={openSettings}>
            Open Accessibility settings
          </ReasonButton>
        )
      }
    >
      <p>macOS requires Accessibility permission to send keystrokes. Plexo uses it to map writer-action keys per app. Keystrokes are not logged.</p>
      <div className="feature-card">
        <h3>Steps</h3>
        <p>
          In Privacy &amp; Security → Accessibility, switch on {strong("both")} rows: {strong("Scrivanta Plexo")} and {strong("Scrivanta Plexo Service")} (its background helper). Then select{" "}
          {strong("I’ve enabled it")}. Plexo restarts the helper to apply the change.
        </p>
      </div>
      <StatusLine tone="wait" label={applying ? "Applying — restarting helper…" : status === null ? "Checking…" : "Waiting for permission"} />
    </Frame>
  );
}

function Verify({ number, deviceId, next }: { number: number; deviceId: string; next: () => void }) {
  const frame = useFrame();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    if (seen) return;
    let stop: (() => void) | null = null;
    let ended = false;
    stop = frameRef.current.follow(
      "device.keyswitch.subscribe",
      () => {
        if (ended) return;
        ended = true;
        setSeen(true);
      },
      { deviceId, params: { device_id: deviceId }, onError: () => undefined },
    );
    return () => {
      ended = true;
      stop?.();
    };
  }, [deviceId, seen]);
  const eyebrow = `Step ${number} — Check`;
  return seen ? (
    <Frame eyebrow={eyebrow} title="Plexo sees your Korrin." onContinue={next}>
      <p>Key press received. Plexo and the Korrin are connected.</p>
      <StatusLine tone="good" label="Keypress received" />
    </Frame>
  ) : (
    <Frame eyebrow={eyebrow} title="Press any key on your Korrin." continueReason="Press any key on your Korrin first." onContinue={next} onSkip={next}>
      <p>Press any key to confirm the connection. Typing is suspended during this check.</p>
      <StatusLine tone="wait" label="Waiting for a keypress…" />
    </Frame>
  );
}
