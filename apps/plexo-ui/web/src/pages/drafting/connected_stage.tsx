// The device's drawing with the keys held on it and the writing mirror.
import { lazy, Suspense, useEffect, useMemo, useState, type ComponentType } from "react";
import { useFrame } from "../../frame/frame_services";
import { useRouter } from "../../frame/router";
import { accountFamilyOf } from "../../lib/account/features";
import { type PressStreams } from "../../lib/typing/rate";
import { FamilyIcon } from "../../components/FeatureCard";
import type { FontSize } from "../device/screen_layout";
import { connectionLine, keyLightHint, keyTarget } from "./connected_device_rules";
import { useDraftsApi } from "./drafts_api";
import { SELECTOR_POSITIONS, type PanelPositions } from "./Section";
import { useKeymapsFeature } from "./keymaps_feature";
import { useWritingMirror } from "./useWritingMirror";
import { KEY_HELD_MAX_MS, KEY_SWEEP_MS, num, record, liveOf, type Facts } from "./connected_facts";

interface DrawingProps {
  ghosted: boolean;
  heldKeys?: readonly number[];
  panel?: PanelPositions;
  screen?: { wordCount: number; sessionSeconds: number };
  writing?: { text: string; size: FontSize } | null;
  style?: React.CSSProperties;
  onRemapKey?: (keycode: number) => void;
}

// The families' drawings, by "<family>-gen<generation>" first, then by family.
const VIEWS: Record<string, () => Promise<{ default: ComponentType<DrawingProps> }>> = {
  sarnetor: () => import("./SarnetorDevice"),
  wendal: () => import("./WendalDevice"),
  ostrel: () => import("./OstrelDevice"),
};
const lazyViews = new Map<string, ComponentType<DrawingProps>>();
function viewFor(family: string, generation: unknown): ComponentType<DrawingProps> | null {
  const key = [`${family}-gen${String(generation)}`, family].find((k) => k in VIEWS);
  if (!key) return null;
  let view = lazyViews.get(key);
  if (!view) lazyViews.set(key, (view = lazy(VIEWS[key])));
  return view;
}

// The keys held on the device as the drawing's key ids, and the panel's positions. A key whose
// release got lost is dropped after a while; a new connection forgets the panel.
function useHeldKeys(streams: PressStreams, deviceId: string, on: boolean): { held: number[]; panel: PanelPositions } {
  const { epoch } = useFrame();
  const [held, setHeld] = useState<ReadonlyMap<number, number>>(new Map());
  const [panel, setPanel] = useState<PanelPositions>({});
  useEffect(() => setPanel({}), [epoch]);
  useEffect(() => {
    if (!on) {
      setHeld(new Map());
      return;
    }
    const stop = streams.subscribeKeycodes(deviceId, (event) => {
      const r = record(event);
      if (typeof r.code !== "number") return;
      const target = keyTarget(r.code);
      if ("group" in target) {
        if (r.pressed !== true) return;
        const index = SELECTOR_POSITIONS[target.group].findIndex((p) => p.code === r.code);
        setPanel((p) => ({ ...p, [target.group]: index }));
        return;
      }
      setHeld((h) => {
        const next = new Map(h);
        if (r.pressed === true) next.set(target.key, Date.now());
        else next.delete(target.key);
        return next;
      });
    });
    const sweep = setInterval(() => {
      const now = Date.now();
      setHeld((h) => {
        const stale = [...h].filter(([, t]) => now - t > KEY_HELD_MAX_MS);
        if (stale.length === 0) return h;
        const next = new Map(h);
        for (const [k] of stale) next.delete(k);
        return next;
      });
    }, KEY_SWEEP_MS);
    return () => {
      stop();
      clearInterval(sweep);
    };
  }, [streams, deviceId, on, epoch]);
  return { held: useMemo(() => [...held.keys()], [held]), panel };
}

export function DeviceStage({ facts: f, live, signedIn, streams }: { facts: Facts; live: ReturnType<typeof liveOf>; signedIn: boolean; streams: PressStreams }) {
  const api = useDraftsApi();
  const raw = f.device;
  const ghosted = f.mode === "mass-storage" || live?.awake === false || f.connectivity !== "connected";
  const View = viewFor(f.device.family, raw.hardware_generation);
  const { navigate } = useRouter();
  const remappable = f.listed.has("custom-keymaps");
  const [keymaps] = useKeymapsFeature(signedIn, accountFamilyOf(f.device.family), remappable);
  const onRemapKey = signedIn && remappable && keymaps === "open" ? (code: number) => navigate(`/device-live/${encodeURIComponent(f.device.device_id)}/keymaps?key=${code}`) : undefined;
  const [mirrorOn, setMirrorOn] = useState(false);
  const [writing, setWriting] = useState<{ text: string; size: FontSize } | null>(null);
  const mirrorDevice = useMemo(
    () => ({ device_id: f.device.device_id, drafts_generation: raw.drafts_generation, config_generation: num(raw.config_generation), capabilities: f.named }),
    [f.device.device_id, raw.drafts_generation, raw.config_generation, f.named],
  );
  useWritingMirror({ device: mirrorDevice, signedIn, on: mirrorOn, ghosted, setWriting, api });
  const keys = useHeldKeys(streams, f.device.device_id, View !== null && !ghosted && f.named.has("keycode-stream"));
  const hint = !ghosted && live !== null && f.named.has("keycode-stream") ? keyLightHint(live, typeof raw.pairing === "string", f.L) : null;
  const mirrorRuns = mirrorOn && !ghosted && f.named.has("drafts");
  const screen = !ghosted && f.named.has("state-push") && live?.word_count != null && live.session_seconds != null ? { wordCount: live.word_count, sessionSeconds: live.session_seconds } : undefined;
  const placeholder = (
    <div style={{ maxWidth: 760 }}>
      <div className="device-placeholder" data-testid="device-placeholder" style={{ position: "relative", paddingBottom: `${(2383.94 / 3370.39) * 100}%`, border: "2px dashed currentColor" }}>
        <span style={{ position: "absolute", inset: 0, display: "grid", placeItems: "center" }}>
          <FamilyIcon family={f.device.family} />
        </span>
      </div>
    </div>
  );
  return (
    <section data-testid="device-stage">
      {View ? (
        <Suspense fallback={placeholder}>
          <View ghosted={ghosted} heldKeys={keys.held} panel={keys.panel} screen={screen} writing={mirrorRuns ? writing : null} onRemapKey={onRemapKey} style={{ maxWidth: 760, width: "100%" }} />
        </Suspense>
      ) : (
        placeholder
      )}
      {hint && (
        <p className="hint" data-testid="key-light-hint">
          {hint}
        </p>
      )}
      {f.named.has("drafts") && (
        <label className="switch-row">
          <input type="checkbox" role="switch" checked={mirrorOn} onChange={(e) => setMirrorOn(e.target.checked)} />
          Show my writing on the drawing
        </label>
      )}
      <p data-testid="device-connection" data-connectivity={f.mode === "mass-storage" ? "drive" : f.connectivity}>
        {connectionLine(f.mode, f.connectivity, f.transports)}
      </p>
    </section>
  );
}
