// Keyboard backlight test: light single keys, the whole board, its inverse or a chase in a picked
// colour, and see on screen what was sent. Every LED goes dark again when the page is left.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { editorToDevice, editorToHex, type EditorColor } from "../../lib/keymap/color_math";
import { defaultSwatches } from "../../lib/keymap/swatches";
import { KorrinDevice } from "../keymap/KorrinDevice";
import { keyList, type KeyRecord } from "../keymap/key_table";
import { RichColorField } from "../keymap/RichColorField";
import { Pill, SectionCard, TestScreen } from "../../components/TestScreen";
import "./device.css";
import { ReasonButton } from "../../components/Note";

export const START_COLOR: EditorColor = { h: 3, s: 81, v: 70 };
export const CHASE_STEP_MS = 90;
export const COLOR_SETTLE_MS = 120;
export const LED_FAILED = "Couldn’t light that LED — the device didn’t accept the command.";
const OFF = { h: 0, s: 0, v: 0 };
const KEY_COUNT = keyList.length;

// A command counts only when the service says it went through.
const accepted = (answer: unknown) => (answer as { success?: unknown } | null)?.success !== false;

// Why a lighting action is off: no Korrin to light, or the chase still running.
const USB_FIRST = "Connect a Korrin over USB first.";
const CHASING = "Stop the chase first.";

export function KeyboardBacklightTestPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const { call } = frame;
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  const [color, setColor] = useState<EditorColor>(START_COLOR);
  const [lit, setLit] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [chasing, setChasing] = useState(false);
  const litRef = useRef(lit);
  litRef.current = lit;
  const colorRef = useRef(color);
  colorRef.current = color;
  const everLit = useRef(false);
  const live = useRef(true);

  const mark = useCallback((id: string, on: boolean) => setLit((set) => (set.has(id) === on ? set : on ? new Set([...set, id]) : new Set([...set].filter((k) => k !== id)))), []);
  const report = useCallback((ok: boolean, failure?: unknown) => {
    if (!live.current) return;
    if (ok) return setError(null);
    console.error("[backlight] LED command failed:", failure);
    setError(LED_FAILED);
  }, []);

  const send = useCallback(
    async (params: Record<string, unknown>, method: "device.led.set" | "device.led.setAll"): Promise<boolean> => {
      if (!deviceId) return false;
      if (params.v !== 0) everLit.current = true;
      try {
        const answer = await call(method, { device_id: deviceId, ...params });
        const ok = accepted(answer);
        report(ok, ok ? undefined : new Error("not accepted"));
        return ok;
      } catch (e) {
        report(false, e);
        return false;
      }
    },
    [call, deviceId, report],
  );
  const setKey = useCallback(
    async (key: KeyRecord, on: boolean) => {
      const ok = await send({ row: key.row, col: key.col, ...(on ? editorToDevice(colorRef.current) : OFF) }, "device.led.set");
      if (live.current && ok) mark(key.id, on);
      else if (live.current && on) mark(key.id, false);
      return ok;
    },
    [send, mark],
  );
  const setAll = useCallback((on: boolean) => send({ ...(on ? editorToDevice(colorRef.current) : OFF) }, "device.led.setAll"), [send]);

  // Leaving turns the board dark when anything was lit during the visit.
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (everLit.current && deviceId) void call("device.led.setAll", { device_id: deviceId, ...OFF }).catch(() => undefined);
    };
  }, [call, deviceId]);

  const toggle = (key: KeyRecord) => void setKey(key, !litRef.current.has(key.id));
  const allOn = async () => {
    const ok = await setAll(true);
    if (live.current) setLit(ok ? new Set(keyList.map((k) => k.id)) : new Set());
  };
  const allOff = () => {
    setLit(new Set());
    void setAll(false);
  };
  const invert = () => {
    const wasLit = litRef.current;
    setLit(new Set());
    for (const key of keyList) void setKey(key, !wasLit.has(key.id));
  };

  // The chase lights key 0, then every step moves the light one key on, and stops back on key 0.
  useEffect(() => {
    if (!chasing) return;
    let step = 0;
    void setKey(keyList[0], true);
    const timer = setInterval(() => {
      const previous = keyList[step % KEY_COUNT];
      step += 1;
      const next = keyList[step % KEY_COUNT];
      void setKey(previous, false);
      void setKey(next, true);
      if (step === KEY_COUNT) {
        clearInterval(timer);
        setChasing(false);
      }
    }, CHASE_STEP_MS);
    return () => clearInterval(timer);
    // The chase runs once per start; the key setter reads the colour as it goes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chasing]);

  // A colour change settles for a moment, then the lit keys take it in one round of commands.
  const firstColor = useRef(true);
  useEffect(() => {
    if (firstColor.current) {
      firstColor.current = false;
      return;
    }
    if (chasing) return;
    const timer = setTimeout(() => {
      const now = litRef.current;
      if (now.size === 0) return;
      if (now.size === KEY_COUNT) {
        void setAll(true).then((ok) => !ok && live.current && setLit(new Set()));
        return;
      }
      for (const key of keyList) if (now.has(key.id)) void setKey(key, true);
    }, COLOR_SETTLE_MS);
    return () => clearTimeout(timer);
    // Only a new colour sends; the setters and the chase state are read as they stand then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [color]);

  const hex = editorToHex({ ...color, v: 100 });
  const chaseOff = !connected ? USB_FIRST : chasing ? CHASING : null;
  return (
    <TestScreen
      title="Keyboard backlight test"
      description="Every key has an RGB backlight LED. Pick a color, then click a key to toggle it, or light the whole board. The on-screen keyboard mirrors what’s sent to the device."
    >
      <SectionCard label="Key backlight" testId="backlight-test" pill={connected ? <Pill tone="ok">Live</Pill> : <Pill tone="unknown">Preview</Pill>} main>
        <p className="switch-count" data-testid="lit-count">
          <strong>{lit.size}</strong> / {KEY_COUNT} LEDs on
        </p>
        <RichColorField hsv={color} onChange={setColor} fixedSwatches={defaultSwatches()} />
        <div className="test-actions">
          <ReasonButton reason={chaseOff} onClick={() => void allOn()}>
            All on
          </ReasonButton>
          <ReasonButton reason={chaseOff} onClick={allOff}>
            All off
          </ReasonButton>
          <ReasonButton reason={chaseOff} onClick={invert}>
            Invert
          </ReasonButton>
          <ReasonButton reason={connected ? null : USB_FIRST} onClick={() => setChasing((c) => !c)}>
            {chasing ? "Stop chase" : "Chase"}
          </ReasonButton>
        </div>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div data-testid="backlight-drawing">
          <KorrinDevice
            hideChassis
            heldKeyIds={keyList.filter((k) => lit.has(k.id)).map((k) => k.id)}
            heldKeyColor={hex}
            heldKeyOpacity={0.12 + (color.v / 100) * 0.48}
            onSelectKey={connected ? toggle : undefined}
            actionOf={(id) => (lit.has(id) ? "LED on" : "LED off")}
          />
        </div>
        <p className="hint">
          Click any key to toggle its individual LED. {connected ? "Each command lights the matching LED on your Korrin in real time." : "Connect your Korrin over USB to light the real board."}
        </p>
      </SectionCard>
    </TestScreen>
  );
}

export default KeyboardBacklightTestPage;
