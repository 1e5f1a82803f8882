// Every key position of a keyboard as a button, the keymap's layers as tabs, and one key's primary
// action edited with the binding picker.
import { useEffect, useRef, useState } from "react";
import { useRovingFocus } from "../../components/roving";
import { positionLabel } from "../../lib/keymap/adapt";
import { KeymapPartlySavedError, KeymapVersionConflictError, keymapFromError } from "../../lib/daemon/keymap";
import type { Keymap } from "../../lib/keymap/types";
import { KeyBindingPicker } from "./KeyBindingPicker";
import { gridBindingLabel, gridLayerLimit, gridRows, primaryChain, resetChain, shownChain, withGridBinding, withLayerName, withNewLayer } from "./keymap_grid_model";

export interface GridKeymapClient {
  get(deviceId: string): Promise<unknown>;
  set(deviceId: string, keymap: unknown, expectedVersion: unknown): Promise<unknown>;
  subscribe?(deviceId: string, listener: (event: unknown) => void): () => void;
}

export function KeymapGrid({ deviceId, client, deviceStepLimit }: { deviceId: string; client: GridKeymapClient; deviceStepLimit?: number }) {
  const [keymap, setKeymap] = useState<Keymap | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [active, setActive] = useState(0);
  const tabs = useRef<HTMLDivElement>(null);
  const onTabsKey = useRovingFocus(tabs, "tab");
  const [picking, setPicking] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  const cancelled = useRef(false);

  useEffect(() => {
    setKeymap(null);
    setLoadError(null);
    setMessage(null);
    setPicking(null);
    setActive(0);
    let live = true;
    client.get(deviceId).then(
      (k) => live && setKeymap(k as Keymap),
      (e) => live && setLoadError(String(e)),
    );
    const stop = client.subscribe?.(deviceId, (event) => {
      const e = (event ?? {}) as { device_id?: unknown; keymap?: unknown };
      if (live && e.device_id === deviceId && e.keymap) setKeymap(e.keymap as Keymap);
    });
    return () => {
      live = false;
      stop?.();
    };
  }, [deviceId, client]);

  if (loadError)
    return (
      <section>
        <h2>Keymap</h2>
        <p role="alert">{`Failed to load keymap: ${loadError}`}</p>
      </section>
    );
  if (!keymap)
    return (
      <section>
        <h2>Keymap</h2>
        <span className="spinner" aria-hidden="true" /> Loading keymap…
      </section>
    );

  const write = async (next: Keymap): Promise<boolean> => {
    setMessage(null);
    try {
      setKeymap((await client.set(deviceId, next, keymap.version ?? null)) as Keymap);
      return true;
    } catch (error) {
      const carried = keymapFromError(error);
      if (carried) setKeymap(carried as Keymap);
      if (error instanceof KeymapVersionConflictError) setMessage("Settings changed on another machine. Review and try again.");
      else if (error instanceof KeymapPartlySavedError) setMessage(error.message);
      else setMessage(String(error));
      return false;
    }
  };

  const layer = keymap.layers[active];
  const pickedChain = picking ? shownChain(keymap, active, picking) : undefined;
  return (
    <section className="keymap-grid" data-testid="keymap-grid">
      <h2>Keymap</h2>
      {message && <p role="alert">{message}</p>}
      <div role="tablist" aria-label="Layers" ref={tabs} onKeyDown={onTabsKey}>
        {keymap.layers.map((l, i) =>
          renaming === l.index ? (
            <input
              key={l.index}
              aria-label="Rename layer"
              defaultValue={l.name}
              ref={(n) => {
                n?.focus();
                n?.select();
              }}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  cancelled.current = true;
                  setRenaming(null);
                }
                if (e.key === "Enter") e.currentTarget.blur();
              }}
              onBlur={(e) => {
                const skip = cancelled.current;
                cancelled.current = false;
                setRenaming(null);
                if (skip) return;
                const next = withLayerName(keymap, l.index, e.currentTarget.value);
                if (next) void write(next);
              }}
            />
          ) : (
            <button
              key={l.index}
              role="tab"
              aria-selected={i === active}
              title={`Layer ${l.index}: ${l.name} (double-click to rename)`}
              onClick={() => setActive(i)}
              onDoubleClick={() => {
                cancelled.current = false;
                setRenaming(l.index);
              }}
            >
              {l.name}
            </button>
          ),
        )}
        {keymap.layers.length < gridLayerLimit && (
          <button type="button" onClick={() => write(withNewLayer(keymap))}>
            + Add layer
          </button>
        )}
      </div>
      {gridRows.map((row, r) => (
        <div key={r} className="keymap-grid-row">
          {row.title && <h3>{row.title}</h3>}
          {row.positions.map((position) => {
            const label = positionLabel(position);
            const binding = gridBindingLabel(shownChain(keymap, active, position)?.primary, keymap.macros);
            return (
              <button key={position} type="button" aria-label={`Edit ${label}`} title={`${label} → ${binding} (click to edit)`} onClick={() => setPicking(position)} data-position={position}>
                <strong>{label}</strong> <span>{binding}</span>
              </button>
            );
          })}
        </div>
      ))}
      {picking && layer && (
        <KeyBindingPicker
          key={`${picking}:${active}`}
          position={picking}
          initial={pickedChain?.primary ?? null}
          initialMacro={pickedChain?.primary?.kind === "macro" ? (keymap.macros ?? []).find((m) => m.id === (pickedChain.primary as { macro_id: string }).macro_id) : null}
          layers={keymap.layers}
          currentLayer={layer.index}
          deviceStepLimit={deviceStepLimit}
          onCancel={() => setPicking(null)}
          onSave={async (action, macro) => {
            if (await write(withGridBinding(keymap, active, picking, primaryChain(action), macro))) setPicking(null);
          }}
          onResetToDefault={async () => {
            if (await write(withGridBinding(keymap, active, picking, resetChain(keymap, active, picking)))) setPicking(null);
          }}
        />
      )}
    </section>
  );
}
