// The keystroke editor of writer actions and the row under a writer-action step that says what
// the action sends in the application in front and elsewhere.
import { useContext, useEffect, useState } from "react";
import { FrameContext } from "../../frame/frame_services";
import { useOptionalRouter } from "../../frame/router";
import { writerActionLabel } from "../../lib/keymap/adapt";
import { useFocusedApp } from "../../lib/keymap/focused_app";
import { focusedDisplayName, keystrokeText, overrideSet, type CatalogEntry, type Edit, type Keystroke } from "../../lib/keymap/writer_actions";
import { CaptureField } from "./CaptureField";

const order = ["cmd", "ctrl", "alt", "shift", "meta"];
const keyChoices: [string, string][][] = [
  "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => [c, c]),
  "0123456789".split("").map((c) => [c, c]),
  [
    ["Up", "↑ Up"],
    ["Down", "↓ Down"],
    ["Left", "← Left"],
    ["Right", "→ Right"],
    ["Home", "Home"],
    ["End", "End"],
    ["PageUp", "Page Up"],
    ["PageDown", "Page Down"],
  ],
  [
    ["Escape", "Esc"],
    ["Tab", "Tab"],
    ["Enter", "Enter"],
    ["Space", "Space"],
    ["Backspace", "Backspace"],
    ["Delete", "Delete"],
  ],
  Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, `F${i + 1}`] as [string, string]),
];

export function modifierToggles(os: string): [string, string][] {
  if (os === "mac-os")
    return [
      ["cmd", "⌘ Cmd"],
      ["ctrl", "⌃ Ctrl"],
      ["alt", "⌥ Opt"],
      ["shift", "⇧ Shift"],
    ];
  return [
    ["ctrl", "Ctrl"],
    ["alt", "Alt"],
    ["shift", "Shift"],
    ["meta", os === "windows" ? "Win" : "Super"],
  ];
}

export function KeystrokeEditor({ os, initial, onCommit, onCancel }: { os: string; initial?: Keystroke | null; onCommit: (k: Keystroke) => void; onCancel: () => void }) {
  const [mods, setMods] = useState<string[]>(initial?.modifiers ?? []);
  const [key, setKey] = useState(initial?.key ?? "");
  const [missing, setMissing] = useState(false);
  return (
    <div className="keystroke-editor">
      <CaptureField
        ariaLabel="Capture keystroke"
        filled={!!key}
        display={key ? keystrokeText({ modifiers: mods, key }) : "Click and press a key combo…"}
        onCapture={(c) => {
          setMods([...(c.meta ? [os === "mac-os" ? "cmd" : "meta"] : []), ...(c.ctrl ? ["ctrl"] : []), ...(c.alt ? ["alt"] : []), ...(c.shift ? ["shift"] : [])]);
          setKey(c.key);
          setMissing(false);
        }}
      />
      <span>or build it</span>
      {modifierToggles(os).map(([m, label]) => (
        <button key={m} type="button" aria-pressed={mods.includes(m)} onClick={() => setMods((all) => (all.includes(m) ? all.filter((x) => x !== m) : [...all, m]))}>
          {label}
        </button>
      ))}
      <select aria-label="Key" value={key} onChange={(e) => (setKey(e.target.value), setMissing(false))}>
        <option value="">Key…</option>
        {keyChoices.map((group, i) => (
          <optgroup key={i} label={["Letters", "Digits", "Navigation", "Common", "Function keys"][i]}>
            {group.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
      {missing && <p role="alert">Pick a key (capture one or choose from the list).</p>}
      <button type="button" onClick={() => (key ? onCommit({ modifiers: order.filter((m) => mods.includes(m)), key }) : setMissing(true))}>
        Save
      </button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

interface Catalog {
  os: string;
  default: CatalogEntry;
}

export function WriterActionInfoRow({ name }: { name: string }) {
  const frame = useContext(FrameContext);
  const router = useOptionalRouter();
  const call = frame?.call;
  const action = `writer.${name}`;
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const focused = useFocusedApp();
  const [entry, setEntry] = useState<CatalogEntry | null>(null);
  const [editing, setEditing] = useState(false);

  useEffect(() => {
    if (!call) return;
    let live = true;
    call("catalog.list").then(
      (c) => live && setCatalog(c as Catalog),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [call]);

  const focusedId = focused?.bundle_id ?? "";
  useEffect(() => {
    setEntry(null);
    if (!call || !focusedId) return;
    let live = true;
    call("catalog.getApp", { bundle_id: focusedId }).then(
      (a) => live && setEntry((a as { entry?: CatalogEntry } | null)?.entry ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [call, focusedId]);

  const fallback = catalog?.default?.actions?.[action];
  if (!catalog || !fallback) return null;
  const shownName = focusedDisplayName(focused);
  const own = entry?.actions?.[action];
  const off = !!entry?.unbound?.includes(action);
  const changed = !!entry?.overridden?.[action];
  const send = (edit: Edit) => {
    if (!entry || !call) return;
    const { overrides, unbound } = overrideSet(entry, edit);
    call("catalog.set", { bundle_id: entry.bundle_id, overrides, unbound }).then(
      (a) => {
        const next = (a as { entry?: CatalogEntry } | null)?.entry;
        if (next) setEntry(next);
        setEditing(false);
      },
      () => undefined,
    );
  };
  return (
    <div className="writer-action-info" data-testid="writer-action-info">
      <p>
        Plexo sends each app its own shortcut for <strong>{writerActionLabel(action)}</strong>.{" "}
        <button type="button" className="link" onClick={() => router?.navigate("/writer-actions")} {...router?.intent("/writer-actions")}>
          Manage all apps →
        </button>
      </p>
      {shownName && entry && (own || off) && (
        <p data-testid="writer-action-focused">
          In {shownName}: {off ? <em>Off — does nothing here</em> : keystrokeText(own!)}
          {changed && <span className="tag"> Changed</span>}
          {focusedId && !editing && (
            <>
              {" "}
              <button type="button" onClick={() => setEditing(true)}>
                {off || !own ? "Set a key" : "Edit"}
              </button>
              {!off && own && (
                <button type="button" onClick={() => send({ kind: "off", action })}>
                  Off
                </button>
              )}
              {changed && (
                <button type="button" onClick={() => send({ kind: "reset", action })}>
                  Reset
                </button>
              )}
            </>
          )}
        </p>
      )}
      {editing && <KeystrokeEditor os={catalog.os} initial={own ?? fallback} onCancel={() => setEditing(false)} onCommit={(k) => send({ kind: "set", action, keystroke: k })} />}
      <p>
        {shownName ? "Other apps" : "All apps"}: {keystrokeText(fallback)}
      </p>
    </div>
  );
}
