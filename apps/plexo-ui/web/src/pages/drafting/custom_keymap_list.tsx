// The list of a device's custom keymaps with their base layouts, and the picker of the layout a
// new keymap starts from.
import { useState } from "react";
import { errorToastText } from "../../frame/toasts";
import type { AccountFamily } from "../../lib/account/features";
import { Alert } from "../account/Alert";
import { filterChipItems } from "../../components/InputWithChips";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { useDeviceConfig } from "../device/useDeviceConfig";
import "./drafting.css";
import { baseLayoutChoices, keymapName, keymapSummary, MAX_KEYMAPS, type BaseLayoutChoice, type CustomKeymap, type EditorClass } from "./custom_keymaps";

const LAYOUT_CHIPS_SHOWN = 16;
const WAITING_FOR_SYNC = "Waiting for the device to sync. This keymap appears after the next Parcelon sync.";
// The device takes one switch at a time: the others wait, off, until it has answered.
const SWITCHING = "The device is switching layouts. Wait until it has finished.";
// Why a new keymap cannot be made: the list is full. Shown below the list, it is the button's description.
const FULL_TEXT = "You can keep up to 8 keymaps — delete one to make room.";

export type Notice = { tone: "info" | "warning" | "error"; text: string } | null;

export interface BodyProps {
  deviceId: string;
  label: string;
  cls: EditorClass;
  accountFamily: AccountFamily;
  displayName?: string;
  deviceConfig: boolean;
  configGeneration: number | null;
  initialKey: number | null;
}

interface ListProps extends BodyProps {
  working: CustomKeymap[];
  selected: string | null;
  saving: boolean;
  onSelect(code: string): void;
  onCreate(base: string): void;
  onDelete(code: string): void;
}

export function KeymapList(props: ListProps) {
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
            // The keymap being edited is marked on the button that chose it, with the one selected look.
            <li key={k.code} data-testid="keymap-row" className="custom-keymap-row">
              <button type="button" aria-current={k.code === selected || undefined} onClick={() => props.onSelect(k.code)}>
                {keymapName(k.code)}
              </button>{" "}
              <span>{keymapSummary(k)}</span>
              {props.deviceConfig &&
                (active === k.code ? (
                  <span className="tag">ACTIVE ON {props.displayName ? props.displayName.toUpperCase() : "DEVICE"}</span>
                ) : (
                  <ReasonButton reason={offered.includes(k.code) ? (config.saving ? SWITCHING : null) : WAITING_FOR_SYNC} aria-busy={config.saving || undefined} onClick={() => use(k)}>
                    Use on device
                  </ReasonButton>
                ))}
              <ReasonButton reason={saving ? WAIT_REASON : null} onClick={() => props.onDelete(k.code)}>
                Delete {keymapName(k.code)}
              </ReasonButton>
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
        <ReasonButton reason={full ? FULL_TEXT : saving ? WAIT_REASON : null} shownIn={full ? "custom-keymaps-full" : undefined} onClick={() => setPicking(true)}>
          New keymap
        </ReasonButton>
      )}
      {full && <p id="custom-keymaps-full">{FULL_TEXT}</p>}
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
