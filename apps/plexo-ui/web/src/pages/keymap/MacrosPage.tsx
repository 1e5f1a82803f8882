// The macros of the active Korrin's keymap: list, create, edit, record, delete and test-run.
import { useEffect, useMemo, useRef, useState } from "react";
import { FailureText } from "../../components/ErrorDetails";
import { ModalBox } from "../../components/modal";
import { useFrame } from "../../frame/frame_services";
import { useOptionalRouter } from "../../frame/router";
import type { PageProps } from "../../frame/page_props";
import { describeError, errorSentence } from "../../lib/daemon/errors";
import { KeymapPartlySavedError, KeymapVersionConflictError, keymapFromError } from "../../lib/daemon/keymap";
import { chainStepsToSteps, macroOptions, newStepId, stepsToChainSteps, type EditorStep } from "../../lib/keymap/adapt";
import { useAppOptions } from "../../lib/keymap/app_options";
import { exampleMacros, legacyToChain, macroIdFrom, macroListLine, macroStatus, recordedKeyName, recordedWait, savedMacro, selectionAfterDelete, stepLimitFrom } from "../../lib/keymap/macros";
import type { Keymap, MacroDefinition } from "../../lib/keymap/types";
import { useDeviceLimits } from "../device/useDeviceLimits";
import { ChainBuilder } from "./ChainBuilder";
import { useHeldKeymap } from "./use_held_keymap";
import "./keymap.css";
import { ReasonButton, UNCHANGED_REASON } from "../../components/Note";

export const macrosConflict = "Macros changed on the device during editing. The change wasn’t applied. Review the list and try again.";

export default function MacrosPage({ search }: Partial<PageProps>) {
  const frame = useFrame();
  const router = useOptionalRouter();
  const deviceId = frame.activeDeviceId;
  const { keymap, setKeymap, load, retry, held, client } = useHeldKeymap(deviceId);
  const limit = stepLimitFrom(useDeviceLimits());
  const macros = useMemo(() => (Array.isArray(keymap?.macros) ? keymap.macros : []), [keymap]);
  const [localSelected, setLocalSelected] = useState<string | null | undefined>(undefined);
  const searched = typeof search?.macro === "string" && search.macro !== "" ? search.macro : undefined;
  const chosen = localSelected !== undefined ? localSelected : (searched ?? null);
  const selectedId = chosen !== null && macros.some((m) => m.id === chosen) ? chosen : localSelected === null ? null : (macros[0]?.id ?? null);
  // The banner's sentence, and the raw error behind "Details" for a failed test run.
  const [banner, setBanner] = useState<{ text: string; error?: unknown } | null>(null);
  const [query, setQuery] = useState("");
  const [naming, setNaming] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);

  const select = (id: string | null) => {
    setLocalSelected(id);
    router?.navigate(id ? `/macros?macro=${encodeURIComponent(id)}` : "/macros", { replace: true });
  };

  const saveList = async (next: MacroDefinition[]): Promise<boolean> => {
    const current = held.current;
    if (!deviceId || !current) return false;
    try {
      const stored = (await client.set(deviceId, { ...current, macros: next }, current.version ?? null)) as Keymap;
      if (stored) setKeymap(stored);
      return true;
    } catch (error) {
      const carried = keymapFromError(error);
      if (carried && typeof carried === "object") setKeymap(carried as Keymap);
      console.warn("[macros] keymap.set failed:", describeError(error));
      if (error instanceof KeymapVersionConflictError) setBanner({ text: macrosConflict });
      else if (error instanceof KeymapPartlySavedError) setBanner({ text: error.message });
      else setBanner({ text: errorSentence(error) || "Couldn’t save to the device." });
      return false;
    }
  };

  const create = async (name: string) => {
    const id = macroIdFrom(
      name,
      macros.map((m) => m.id),
    );
    setNaming(null);
    if (await saveList([...macros, { id, steps: [] }])) select(id);
  };
  const remove = async (id: string) => {
    setConfirmDelete(null);
    const after = selectionAfterDelete(
      macros.map((m) => m.id),
      id,
    );
    if (await saveList(macros.filter((m) => m.id !== id))) select(after);
  };
  const test = async (id: string) => {
    try {
      await frame.call("macros.run", { device_id: deviceId, macro_id: id });
    } catch (error) {
      console.warn("[macros] macros.run failed:", describeError(error));
      setBanner({ text: "", error });
    }
  };

  const header = (
    <header>
      <h1>Macros</h1>
      <p>
        Save reusable keystroke sequences on your Korrin, then bind one to any key from the keymap editor’s <strong>Run a macro</strong> picker.
      </p>
    </header>
  );
  if (!deviceId)
    return (
      <section className="macros-page" data-testid="macros-page">
        {header}
        <h2>Connect your Korrin to manage macros</h2>
        <p>Macros are stored on the device. Connect a Korrin over USB or Bluetooth to manage them.</p>
      </section>
    );
  if (load === "loading" || load === "idle")
    return (
      <section className="macros-page" data-testid="macros-page">
        {header}
        <p role="status">Loading macros</p>
      </section>
    );
  if (load === "error")
    return (
      <section className="macros-page" data-testid="macros-page">
        {header}
        <h2>Couldn’t load macros from this Korrin</h2>
        <p>No defaults are shown in place of device data.</p>
        <button type="button" onClick={retry}>
          Retry
        </button>
      </section>
    );

  const q = query.trim().toLowerCase();
  const shown = macros.filter((m) => m.id.includes(q)).sort((a, b) => a.id.localeCompare(b.id));
  const selected = macros.find((m) => m.id === selectedId) ?? null;
  return (
    <section className="macros-page" data-testid="macros-page">
      {header}
      {banner && (
        <div role="alert" data-testid="macros-banner" className="notice notice-error macros-banner">
          {banner.error !== undefined ? <FailureText error={banner.error} /> : <p>{banner.text}</p>}
          <button type="button" onClick={() => setBanner(null)}>
            Dismiss
          </button>
        </div>
      )}
      <div style={{ display: "flex", gap: 16 }}>
        <aside style={{ width: 280 }}>
          <input type="search" aria-label="Search macros" placeholder="Search macros…" value={query} onChange={(e) => setQuery(e.target.value)} />
          <ul>
            {shown.map((m) => (
              <li key={m.id}>
                <button type="button" aria-pressed={m.id === selectedId} onClick={() => select(m.id)}>
                  <strong>{m.id}</strong> <span>{macroListLine(m)}</span>
                </button>
                <button type="button" aria-label={`Delete ${m.id}`} onClick={() => setConfirmDelete(m.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
          {q && shown.length === 0 && <p>No macros match "{query.trim()}".</p>}
          {naming === null ? (
            <button type="button" onClick={() => setNaming("")}>
              + New macro
            </button>
          ) : (
            <div>
              <input
                autoFocus
                aria-label="Macro name"
                placeholder="Macro name…"
                value={naming}
                onChange={(e) => setNaming(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && naming.trim()) void create(naming);
                  if (e.key === "Escape") setNaming(null);
                }}
              />
              <ReasonButton reason={naming.trim() ? null : "Enter a name first."} onClick={() => create(naming)}>
                Create
              </ReasonButton>
              <button type="button" onClick={() => setNaming(null)}>
                Cancel
              </button>
            </div>
          )}
        </aside>
        <div style={{ flex: 1 }}>
          {selected ? (
            <div data-testid="macro-panel">
              <h2>MACRO · {selected.id.toUpperCase()}</h2>
              <p>Build a step sequence of keystrokes, apps, links, and device actions, or record keystrokes. Save, then Test.</p>
              <MacroEditor
                key={selected.id}
                macro={selected}
                keymap={keymap}
                limit={limit}
                canTest={!!deviceId}
                onSave={async (chain) => {
                  const next = savedMacro(selected.id, chain);
                  const list = macros.some((m) => m.id === selected.id) ? macros.map((m) => (m.id === selected.id ? next : m)) : [...macros, next];
                  const ok = await saveList(list);
                  if (ok) select(selected.id);
                  return ok;
                }}
                onTest={() => test(selected.id)}
                onClose={() => select(null)}
              />
            </div>
          ) : (
            <div>
              <p>{macros.length === 0 ? "No macros yet — create one to get started." : "Select a macro to edit it."}</p>
              {macros.length === 0 && (
                <button type="button" onClick={() => saveList([...macros, ...exampleMacros.filter((e) => !macros.some((m) => m.id === e.id))])}>
                  Add example macros
                </button>
              )}
            </div>
          )}
        </div>
      </div>
      {confirmDelete && (
        <ModalBox label="Delete this macro?" onClose={() => setConfirmDelete(null)}>
          <h3>Delete this macro?</h3>
          <p>"{confirmDelete}" will be erased from the device, and any key bound to it will stop doing anything. This can’t be undone.</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setConfirmDelete(null)}>
              Cancel
            </button>
            <button type="button" className="danger" onClick={() => remove(confirmDelete)}>
              Delete macro
            </button>
          </div>
        </ModalBox>
      )}
    </section>
  );
}

function MacroEditor({
  macro,
  keymap,
  limit,
  canTest,
  onSave,
  onTest,
  onClose,
}: {
  macro: MacroDefinition;
  keymap: Keymap | null;
  limit: number;
  canTest: boolean;
  onSave: (chain: ReturnType<typeof stepsToChainSteps>) => Promise<boolean>;
  onTest: () => void;
  onClose: () => void;
}) {
  const appOptions = useAppOptions();
  const others = macroOptions((keymap?.macros ?? []).filter((m) => m.id !== macro.id));
  const [steps, setSteps] = useState<EditorStep[]>(() => chainStepsToSteps(Array.isArray(macro.chain) && macro.chain.length ? macro.chain : legacyToChain(macro.steps)));
  const [changed, setChanged] = useState(false);
  const [recording, setRecording] = useState(false);
  const last = useRef<number | null>(null);

  useEffect(() => {
    if (!recording) return;
    last.current = null;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        setRecording(false);
        return;
      }
      if (["Shift", "Control", "Alt", "Meta"].includes(event.key)) return;
      event.preventDefault();
      event.stopPropagation();
      const now = performance.now();
      const wait = recordedWait(last.current, now);
      last.current = now;
      const modifiers = (["shift", "ctrl", "alt", "meta"] as const).filter((m) => (m === "shift" ? event.shiftKey : m === "ctrl" ? event.ctrlKey : m === "alt" ? event.altKey : event.metaKey));
      const added: EditorStep[] = [];
      if (wait !== null) added.push({ id: newStepId(), type: "wait", value: wait });
      added.push({ id: newStepId(), type: "keyCombo", value: { modifiers: [...modifiers], key: recordedKeyName(event.key) } });
      setSteps((s) => [...s, ...added]);
      setChanged(true);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording]);

  const chain = stepsToChainSteps(steps);
  return (
    <div className="macro-editor">
      <h3>
        STEPS{" "}
        <button type="button" onClick={() => setRecording((r) => !r)}>
          {recording ? "Stop recording (Esc)" : "Record keystrokes"}
        </button>
      </h3>
      <ChainBuilder
        allowEmpty
        value={steps}
        appOptions={appOptions}
        macroOptions={others}
        onChange={(next) => {
          setSteps(next);
          setChanged(true);
        }}
      />
      <p data-testid="macro-status">{macroStatus(chain, limit)}</p>
      <ReasonButton
        reason={changed ? null : UNCHANGED_REASON}
        onClick={async () => {
          if (await onSave(chain)) setChanged(false);
        }}
      >
        Save
      </ReasonButton>
      {canTest && (
        <ReasonButton reason={changed ? "Save the macro first." : null} onClick={onTest}>
          {changed ? "Save to test" : "Test now"}
        </ReasonButton>
      )}
      <button type="button" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
