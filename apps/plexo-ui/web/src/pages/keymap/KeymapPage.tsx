// The keymap page: the active Korrin drawn for a layer view, a key, the knob or an aux button
// selected on it, its binding edited as a step list and the whole keymap saved under the version
// it was read at.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { useFrame } from "../../frame/frame_services";
import { ModalBox } from "../../components/modal";
import { ReasonButton } from "../../components/Note";
import { ProgressLabel } from "../../components/progress";
import { useRovingFocus, useRovingGroup } from "../../components/roving";
import { keymapFromError } from "../../lib/daemon/keymap";
import { customLegend, macroOptions as macroOptionsOf, newStepId, emptyKeyComboStep, drawingKeyToPosition, type EditorStep } from "../../lib/keymap/adapt";
import { useAppOptions } from "../../lib/keymap/app_options";
import { isMacLike, useHostSystem, useKeycapLegends } from "../../lib/keymap/keycaps";
import type { ActionChain, Keymap, Layer } from "../../lib/keymap/types";
import { timerText } from "../../lib/keymap/drums";
import { useDrumReadouts } from "../../lib/keymap/use_drum_readouts";
import { ChainBuilder } from "./ChainBuilder";
import { KeycapProfileCompact } from "./KeycapProfilePicker";
import { KeymapTransfer } from "./KeymapTransfer";
import { useHeldKeymap } from "./use_held_keymap";
import { WriterActionInfoRow } from "./WriterActionInfo";
import { auxById, keyAddress, keyById, keyName, type KeyRecord } from "./key_table";
import { KorrinDevice } from "./KorrinDevice";
import {
  auxHookPositions,
  auxHooksOf,
  bindingAt,
  blockedReason,
  defaultDescription,
  editableLayer,
  hooksChain,
  keyChain,
  keyStepsOf,
  knobInputs,
  knobStepsOf,
  layerDecorations,
  liveSummary,
  modifierView,
  resetKeySteps,
  saveFailureText,
  viewOf,
  viewsFor,
  withBinding,
  type SelectionKind,
} from "./keymap_model";
import "./keymap.css";

// Why the key editor's Save is off while a save runs: a second press would write it twice.
const KEY_SAVING = "Saving this change. Wait until it has finished.";

type Selection = { kind: "key"; key: KeyRecord } | { kind: "aux"; id: string } | null;

const red = { h: 0, s: 255, v: 191 };
const green = { h: 521, s: 230, v: 179 };
const off = { h: 0, s: 0, v: 0 };

const presets: { name: string; hint: string; build: () => EditorStep[] }[] = [
  { name: "Save", hint: "Single key combo", build: () => [{ id: newStepId(), type: "keyCombo", value: { modifiers: ["meta"], key: "s" } }] },
  {
    name: "Find then focus",
    hint: "Two actions, one key",
    build: () => [
      { id: newStepId(), type: "writerAction", value: "find" },
      { id: newStepId(), type: "wait", value: 80 },
      { id: newStepId(), type: "focus", value: { action: "toggle" } },
    ],
  },
  {
    name: "Quick sprint",
    hint: "Reset tallyglass, start timer, launch Nordelle",
    build: () => [
      { id: newStepId(), type: "tallyglass", value: "reset" },
      { id: newStepId(), type: "timer", value: "start" },
      { id: newStepId(), type: "wait", value: 100 },
      { id: newStepId(), type: "launchApp", value: "" },
    ],
  },
];

export default function KeymapPage() {
  const frame = useFrame();
  const { call } = frame;
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const { keymap, setKeymap, load, retry, held: keymapRef, client } = useHeldKeymap(deviceId);
  const [viewId, setViewId] = useState("base");
  const [selection, setSelection] = useState<Selection>(null);
  useEffect(() => setSelection(null), [deviceId]);

  const system = useHostSystem(deviceId);
  const macLike = isMacLike(system);
  const views = viewsFor(macLike);
  const view = viewOf(views, viewId);
  const legends = useKeycapLegends(deviceId, system);
  const layer = editableLayer(keymap, viewId);
  const decorations = layerDecorations(keymap, layer);
  const overrides = { ...(legends.glyphOverrides ?? {}), ...decorations.legends };

  // The selected key's light: red while selected, off when the selection moves on.
  const lit = useRef<{ row: number; col: number } | null>(null);
  const light = useCallback(
    (row: number, col: number, color: { h: number; s: number; v: number }) => {
      if (!deviceId) return;
      call("device.led.set", { device_id: deviceId, row, col, ...color }).catch(() => undefined);
    },
    [call, deviceId],
  );
  const selectedKeyId = selection?.kind === "key" ? selection.key.id : null;
  useEffect(() => {
    const address = selectedKeyId ? keyAddress.get(selectedKeyId) : undefined;
    if (!address || !deviceId) return;
    const [row, col] = address;
    lit.current = { row, col };
    light(row, col, red);
    return () => {
      light(row, col, off);
      lit.current = null;
    };
  }, [selectedKeyId, deviceId, light]);

  const onSelectKey = (key: KeyRecord) => {
    const target = modifierView(key, macLike);
    if (target) {
      setViewId(target);
      setSelection(null);
      return;
    }
    setSelection((s) => (s?.kind === "key" && s.key.id === key.id ? null : { kind: "key", key }));
  };
  const onSelectAux = (id: string) => setSelection((s) => (s?.kind === "aux" && s.id === id ? null : { kind: "aux", id }));
  // Closing the editor gives the focus back to the key or control it edited, when the focus was in
  // the editor (it goes with the editor) or on that key.
  const drawing = useRef<HTMLDivElement>(null);
  const closeEditor = () => {
    const shown = selection ? drawing.current?.querySelector<SVGElement>(`[data-testid="${selection.kind === "key" ? `key-${selection.key.id}` : `aux-${selection.id}`}"]`) : null;
    const focus = document.activeElement;
    const giveBack = !!shown && (focus === shown || !!focus?.closest(".keymap-editor") || focus === document.body);
    setSelection(null);
    if (giveBack) shown.focus();
  };
  // Choosing a layer in the editor builds the editor anew for that layer: when the choice came
  // from the editor's own layer tabs, the focus goes on to the new editor's tab of that layer
  // instead of falling to the page with the old one.
  const layerTabFocus = useRef(false);
  const pickEditorView = (id: string) => {
    layerTabFocus.current = !!document.activeElement?.closest(".keymap-editor [role=tablist]");
    setViewId(id);
  };
  // What each key does on this layer, for its accessible name.
  const actionOf = (id: string) => {
    const key = keyById.get(id);
    if (!key) return auxById.get(id)?.defaultBinding;
    const view = modifierView(key, macLike);
    if (view) return `Shows the ${viewOf(views, view).name} layer`;
    const position = drawingKeyToPosition.get(id);
    const binding = position ? bindingAt(layer, position) : undefined;
    return binding ? liveSummary(binding.chain, keymap) : defaultDescription(key);
  };

  const save = async (position: string, chainOf: (layer: Layer) => ActionChain) => {
    const held = keymapRef.current;
    const target = editableLayer(held, viewId);
    if (!deviceId || !held || !target) throw new Error("nothing to save");
    try {
      const stored = (await client.set(deviceId, withBinding(held, target, position, chainOf(target)), held.version ?? null)) as Keymap;
      if (stored) setKeymap(stored);
      return stored;
    } catch (error) {
      const carried = keymapFromError(error);
      if (carried && typeof carried === "object") setKeymap(carried as Keymap);
      throw error;
    }
  };

  const readouts = useDrumReadouts(device);
  const timer = timerText(readouts.timerSeconds);
  const importKeymap = async (candidate: Record<string, unknown>): Promise<string | null> => {
    const held = keymapRef.current;
    if (!deviceId || !held) return "Connect a Korrin before importing.";
    try {
      const stored = (await client.set(deviceId, { ...candidate, device_id: deviceId }, held.version ?? 0)) as Keymap;
      if (stored) setKeymap(stored);
      return null;
    } catch (error) {
      const carried = keymapFromError(error);
      if (carried && typeof carried === "object") setKeymap(carried as Keymap);
      return error instanceof Error ? error.message : String(error);
    }
  };

  return (
    <section className="keymap-page" data-testid="keymap-page" data-load={load}>
      <header>
        <h1>Keymap</h1>
        <p>Click a key, knob, or aux button to set its action. Select a modifier (Shift, Control, Function) to view that layer.</p>
      </header>
      {load === "loading" && <p role="status">Loading the current keymap</p>}
      {load === "error" && (
        <div role="alert" className="keymap-error">
          Couldn’t read the device keymap. Printed key legends are shown, and saving is disabled.{" "}
          <button type="button" onClick={retry}>
            Retry
          </button>
        </div>
      )}
      <ViewButtons label="Layer" views={views} current={view.id} onPick={(id) => (setViewId(id), setSelection(null))} />
      <p className="keymap-hint" data-testid="keymap-hint">
        {view.hint} Korrin has Base and Function layers; custom layers aren’t supported.
      </p>
      {deviceId && <KeycapProfileCompact deviceId={deviceId} />}
      <div
        style={{ maxWidth: 1140 }}
        ref={drawing}
        onKeyDown={(event) => {
          if (event.key !== "Escape" || !selection) return;
          event.preventDefault();
          closeEditor();
        }}
      >
        <KorrinDevice
          actionOf={actionOf}
          hideChassis
          hideKorrinLogo
          selectedKeyId={selectedKeyId}
          selectedAuxId={selection?.kind === "aux" ? selection.id : null}
          onSelectKey={onSelectKey}
          onSelectAux={onSelectAux}
          glyphOverrides={overrides}
          legendStyle={legends.legendStyle}
          customizedKeyIds={decorations.customised}
          heldKeyIds={view.held}
          timerValue={timer}
          tallyglassValue={readouts.displayedTallyCount ?? 0}
        />
      </div>
      {selection ? (
        <EditorPanel
          key={`${selection.kind}:${selection.kind === "key" ? selection.key.id : selection.id}:${view.id}:${keymap?.version ?? "none"}`}
          selection={selection}
          keymap={keymap}
          layer={layer}
          viewName={view.name}
          views={views}
          currentView={view.id}
          onPickView={pickEditorView}
          takeViewFocus={layerTabFocus}
          deviceId={deviceId}
          mediaSupported={(device?.capabilities ?? []).includes("media-key")}
          onClose={closeEditor}
          onEdited={() => {
            const at = lit.current;
            if (at) light(at.row, at.col, red);
          }}
          save={save}
          onKeySaved={() => {
            const at = lit.current;
            if (at) light(at.row, at.col, green);
          }}
        />
      ) : (
        <p className="keymap-empty">Click a key, knob, or aux button to edit what it does.</p>
      )}
      <KeymapTransfer keymap={keymap} importKeymap={importKeymap} />
      <p className="keymap-note">Resetting every layer at once isn’t available. Reset an individual binding from its editor.</p>
    </section>
  );
}

// The layer views as tabs: the chosen one selected, the arrow keys move between them. The page's
// row and the key editor's each have their own name, so that a screen reader tells them apart.
function ViewButtons({
  label,
  views,
  current,
  onPick,
  takeFocus,
}: {
  label: string;
  views: readonly { id: string; name: string }[];
  current: string;
  onPick: (id: string) => void;
  // Set when the tabs come up in place of tabs that had the focus: the chosen one takes it.
  takeFocus?: RefObject<boolean>;
}) {
  const list = useRef<HTMLDivElement>(null);
  const onKeyDown = useRovingFocus(list, "tab");
  useLayoutEffect(() => {
    if (!takeFocus?.current) return;
    takeFocus.current = false;
    list.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
  }, [takeFocus]);
  return (
    <div role="tablist" aria-label={label} className="keymap-views" ref={list} onKeyDown={onKeyDown}>
      {views.map((v) => (
        <button key={v.id} type="button" role="tab" aria-selected={v.id === current} onClick={() => onPick(v.id)}>
          {v.name}
        </button>
      ))}
    </div>
  );
}

interface PanelProps {
  selection: NonNullable<Selection>;
  keymap: Keymap | null;
  layer: Layer | null;
  viewName: string;
  views: readonly { id: string; name: string }[];
  currentView: string;
  onPickView: (id: string) => void;
  takeViewFocus: RefObject<boolean>;
  deviceId: string | null;
  mediaSupported: boolean;
  onClose: () => void;
  onEdited: () => void;
  onKeySaved: () => void;
  save: (position: string, chainOf: (layer: Layer) => ActionChain) => Promise<unknown>;
}

// The last save failure outlives the panel's rebuild from the keymap that came with it.
let carriedFailure: { key: string; text: string } | null = null;

function EditorPanel(props: PanelProps) {
  // The editor opens below the drawing: bring it into view when a key is chosen, without moving
  // the page when it is already in view.
  const editorBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // (Newer browsers answer the scroll with a promise: it must not become the effect's clean-up.)
    void editorBox.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, []);
  const { selection, keymap, layer, deviceId } = props;
  const appOptions = useAppOptions();
  const macros = macroOptionsOf(keymap?.macros);
  const selectionKey = selection.kind === "key" ? `key:${selection.key.id}` : `aux:${selection.id}`;
  const kind: SelectionKind =
    selection.kind === "key" ? "key" : selection.id === "knob" ? "knob" : selection.id === "tallyglass-reset" ? "tallyglass-reset" : auxHookPositions[selection.id] ? "aux" : "tallyglass-reset";
  const [keySteps, setKeySteps] = useState<EditorStep[]>(() => (selection.kind === "key" ? (keyStepsOf(layer, selection.key.id) ?? [emptyKeyComboStep()]) : []));
  const [knobInput, setKnobInput] = useState<(typeof knobInputs)[number]>(knobInputs[0]);
  const knobChoice = useRovingGroup("radio");
  const [knobSteps, setKnobSteps] = useState<Record<string, EditorStep[]>>(() => Object.fromEntries(knobInputs.map((k) => [k.id, knobStepsOf(layer, k.position)])));
  const hookPosition = selection.kind === "aux" ? auxHookPositions[selection.id] : undefined;
  const [hooks, setHooks] = useState(() => (hookPosition ? auxHooksOf(layer, hookPosition) : { before: [], after: [] }));
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(() => (carriedFailure?.key === selectionKey ? carriedFailure.text : null));
  const [confirmReset, setConfirmReset] = useState(false);
  useEffect(() => {
    carriedFailure = null;
  }, []);

  const blocked = blockedReason({ deviceId, editable: !!layer && !!keymap, kind });
  const key = selection.kind === "key" ? selection.key : null;
  const position = key ? drawingKeyToPosition.get(key.id) : kind === "knob" ? knobInput.position : hookPosition;
  const binding = position ? bindingAt(layer, position) : undefined;
  const aux = selection.kind === "aux" ? auxById.get(selection.id) : undefined;
  const liveLabel = key && binding ? customLegend(key.id, binding.chain, keymap?.macros) : undefined;
  const title = key ? (liveLabel ?? keyName(key) ?? "Key") : (aux?.name ?? "");
  const currently = kind === "knob" ? knobInput.description : key ? (binding ? liveSummary(binding.chain, keymap) : defaultDescription(key)) : (aux?.defaultBinding ?? "");
  const control = kind !== "key";
  const reason = blocked ?? (position ? null : "Saving this selection isn’t available yet.");
  // The footer says why saving is off: the save button names it as its description.
  const footerId = useId();

  const doSave = async () => {
    if (reason || !position) return;
    setSaving(true);
    setFailure(null);
    try {
      if (kind === "key") await props.save(position, () => keyChain(keySteps));
      else if (kind === "knob") await props.save(position, () => keyChain((knobSteps[knobInput.id] ?? []).slice(0, 1)));
      else await props.save(position, (l) => hooksChain(l, position, hooks.before, hooks.after));
      if (kind === "key") {
        props.onKeySaved();
        props.onClose();
      }
    } catch (error) {
      const text = saveFailureText(error);
      carriedFailure = { key: selectionKey, text };
      setFailure(text);
    } finally {
      setSaving(false);
    }
  };

  const reset = () => {
    setConfirmReset(false);
    if (kind === "knob") setKnobSteps((s) => ({ ...s, [knobInput.id]: [emptyKeyComboStep()] }));
    else if (kind === "aux") setHooks({ before: [], after: [] });
    else if (key) setKeySteps(resetKeySteps(key.id, newStepId));
  };

  const builderProps = { appOptions, macroOptions: macros, mediaSupported: props.mediaSupported, renderWriterActionInfo: (name: string) => <WriterActionInfoRow name={name} /> };
  return (
    <div
      className="keymap-editor"
      data-testid="keymap-editor"
      role="region"
      aria-label="Key editor"
      ref={editorBox}
      onKeyDown={(event) => {
        // Escape closes the editor, unless a control inside used it (a list, a capture it ends)
        // or the reset question is open.
        const capturing = (event.target as Element).getAttribute("data-capturing") === "true";
        if (event.key !== "Escape" || event.defaultPrevented || capturing || confirmReset) return;
        event.preventDefault();
        props.onClose();
      }}
    >
      <header className="keymap-editor-head">
        <div className="keymap-editor-preview">{key ? (typeof key.legend === "string" ? key.legend : key.legend ? `${key.legend.top} ${key.legend.bottom}` : key.name) : aux?.name}</div>
        <div>
          <h2 data-testid="keymap-editor-title">{title}</h2>
          <ViewButtons label="Key editor layer" views={props.views} current={props.currentView} onPick={props.onPickView} takeFocus={props.takeViewFocus} />
          <p data-testid="keymap-editor-line">
            On {props.viewName} layer · {kind === "knob" ? "Editing" : "Currently:"} {currently}
          </p>
        </div>
        <button type="button" className="close-button" aria-label="Close key editor" onClick={props.onClose}>
          ×
        </button>
      </header>
      <h3>{control ? "WHAT SHOULD THIS CONTROL DO?" : "WHAT SHOULD THIS KEY DO?"}</h3>
      {kind === "key" && (
        <ChainBuilder
          {...builderProps}
          value={keySteps}
          onChange={(next) => {
            setKeySteps(next);
            props.onEdited();
          }}
        />
      )}
      {kind === "knob" && (
        <>
          <div role="radiogroup" aria-label="Knob input" {...knobChoice}>
            {knobInputs.map((k) => (
              <button key={k.id} type="button" role="radio" aria-checked={k.id === knobInput.id} onClick={() => setKnobInput(k)}>
                {k.label}
              </button>
            ))}
          </div>
          <p>{knobInput.description}</p>
          <ChainBuilder
            key={knobInput.id}
            {...builderProps}
            value={knobSteps[knobInput.id]?.length ? knobSteps[knobInput.id] : [emptyKeyComboStep()]}
            maxSteps={1}
            limitNote="The knob runs one action per input."
            onChange={(next) => setKnobSteps((s) => ({ ...s, [knobInput.id]: next.slice(0, 1) }))}
          />
        </>
      )}
      {kind === "aux" && (
        <>
          <h4>BEFORE</h4>
          <p>Optional actions to run before this fires.</p>
          {hooks.before.length === 0 && <p>No actions yet.</p>}
          <ChainBuilder {...builderProps} allowEmpty value={hooks.before} onChange={(before) => setHooks((h) => ({ ...h, before }))} />
          <h4>PRIMARY ACTION</h4>
          <p>Printed on the device — always fires.</p>
          <div className="keymap-locked">
            <span aria-hidden="true">🔒</span> {aux?.defaultBinding} <strong>LOCKED</strong>
          </div>
          <h4>AFTER</h4>
          <p>Optional actions to run after this fires.</p>
          {hooks.after.length === 0 && <p>No actions yet.</p>}
          <ChainBuilder {...builderProps} allowEmpty value={hooks.after} onChange={(after) => setHooks((h) => ({ ...h, after }))} />
        </>
      )}
      {kind !== "tallyglass-reset" && (
        <div className="keymap-presets">
          <h4>TRY THESE</h4>
          {presets
            .filter((p) => kind !== "knob" || p.build().length === 1)
            .map((p) => (
              <button
                key={p.name}
                type="button"
                onClick={() => {
                  const steps = p.build();
                  if (kind === "knob") setKnobSteps((s) => ({ ...s, [knobInput.id]: steps.slice(0, 1) }));
                  else if (kind === "aux") setHooks((h) => ({ ...h, after: steps }));
                  else {
                    setKeySteps(steps);
                    props.onEdited();
                  }
                }}
              >
                <strong>{p.name}</strong> <span>{p.hint}</span>
              </button>
            ))}
        </div>
      )}
      <footer className="keymap-editor-foot">
        <p id={footerId} data-testid="keymap-editor-footer" role={failure ? "alert" : undefined} style={failure ? { color: "var(--color-error, #c0392b)" } : undefined}>
          {failure ?? reason ?? `Without Plexo running, this ${control ? "control" : "key"} falls back to its first key-combo step.`}
        </p>
        <div className="keymap-editor-actions">
          {/* Off where nothing can be bound (its reason the footer's), and while a save runs. */}
          <ReasonButton
            reason={kind === "tallyglass-reset" ? reason : saving ? KEY_SAVING : null}
            shownIn={kind === "tallyglass-reset" && !failure ? footerId : undefined}
            onClick={() => setConfirmReset(true)}
          >
            Reset to default
          </ReasonButton>
          <ReasonButton reason={saving ? KEY_SAVING : null} onClick={props.onClose}>
            Cancel
          </ReasonButton>
          {/* The reason stands in the footer, unless a failure has taken its place there. */}
          {/* While it saves it is off, its reason in a note: the footer keeps its own words. */}
          <ReasonButton
            className="primary"
            reason={saving ? KEY_SAVING : reason}
            shownIn={failure || saving ? undefined : footerId}
            aria-busy={saving || undefined}
            onClick={() => void doSave()}
            data-testid="keymap-save"
          >
            <ProgressLabel busy={saving} words="Saving…">
              {kind === "knob" ? "Save input" : kind === "aux" ? "Save hooks" : "Save"}
            </ProgressLabel>
          </ReasonButton>
        </div>
      </footer>
      {confirmReset && (
        <ModalBox label="Reset this binding?" onClose={() => setConfirmReset(false)}>
          <h4>Reset this binding?</h4>
          <p>You are about to reset the binding for {title} to default.</p>
          <p>Clears every step in the chain and restores the device’s default action.</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setConfirmReset(false)}>
              Cancel
            </button>
            <button type="button" className="danger" onClick={reset}>
              Reset
            </button>
          </div>
        </ModalBox>
      )}
    </div>
  );
}
