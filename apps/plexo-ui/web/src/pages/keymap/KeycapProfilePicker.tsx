// The two keycap pickers: a compact radio row for the keymap page and cards for onboarding.
import { useEffect, useRef } from "react";
import { useRovingGroup } from "../../components/roving";
import { keycapChoices, keycapProfiles, useKeycapProfileChooser, type KeycapProfile, type KeycapProfileStore } from "../../lib/keymap/keycaps";

export const keycapSaveFailed = "Couldn’t save this choice. It applies for this session only.";
export const keycapNote = "The keycap set installed on this Korrin. Affects only how Plexo draws the board.";

export function keycapLine(profile: KeycapProfile | null, saveFailed: boolean): string {
  if (saveFailed) return keycapSaveFailed;
  const chosen = keycapChoices.find((c) => c.value === profile);
  return chosen ? `${chosen.blurb}. ${keycapNote}` : keycapNote;
}

export function KeycapProfileCompact({ deviceId, store = keycapProfiles }: { deviceId: string; store?: KeycapProfileStore }) {
  const { profile, pick, saveFailed } = useKeycapProfileChooser(deviceId, store);
  return (
    <div className="keycap-compact" data-testid="keycap-compact">
      <div role="radiogroup" aria-label="KEYCAPS" style={{ display: "flex", gap: 8, alignItems: "center" }}>
        <span className="keycap-heading">KEYCAPS</span>
        {keycapChoices.map((choice) => (
          <label key={choice.value}>
            <input type="radio" name={`keycaps-${deviceId}`} value={choice.value} checked={profile === choice.value} onChange={() => pick(choice.value)} />
            {choice.label}
          </label>
        ))}
      </div>
      <p className="keycap-line" role={saveFailed ? "alert" : undefined}>
        {keycapLine(profile, saveFailed)}
      </p>
    </div>
  );
}

export function KeycapProfileCards({ deviceId, onProfileChange, store = keycapProfiles }: { deviceId: string; onProfileChange?: (profile: KeycapProfile) => void; store?: KeycapProfileStore }) {
  const { profile, pick, saveFailed } = useKeycapProfileChooser(deviceId, store);
  const cards = useRovingGroup("radio");
  // Told once per known or changed profile, not again when only the callback changes.
  const tell = useRef(onProfileChange);
  tell.current = onProfileChange;
  useEffect(() => {
    if (profile) tell.current?.(profile);
  }, [profile]);
  return (
    <div className="keycap-cards">
      <div role="radiogroup" aria-label="Keycap profile" style={{ display: "grid", gridTemplateColumns: "repeat(3, 1fr)", gap: 12 }} {...cards}>
        {keycapChoices.map((choice) => {
          const chosen = profile === choice.value;
          return (
            <button key={choice.value} type="button" role="radio" className="choice-card" aria-checked={chosen} data-testid={`keycap-card-${choice.value}`} onClick={() => pick(choice.value)}>
              <span className="keycap-sample" style={{ display: "block", border: "1px solid currentColor", padding: 8, minHeight: "1.5em" }}>
                {choice.sample}
              </span>
              <strong>{choice.label}</strong>
              <span style={{ display: "block" }}>{choice.blurb}</span>
            </button>
          );
        })}
      </div>
      {saveFailed && <p role="alert">{keycapSaveFailed}</p>}
    </div>
  );
}
