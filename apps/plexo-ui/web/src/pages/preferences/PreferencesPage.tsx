// The preferences of this computer: appearance, the typing-speed displays, the typing-test chime,
// the system-wide shortcuts, the crash-report consent and the application's updates. Every value
// lives elsewhere (the service's preferences, the shell's hotkeys and update settings); the page
// only shows and writes them.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useRovingGroup } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { startManualCheck } from "../../frame/update/manual_check";
import { createHotkeysClient } from "../../lib/daemon/clients";
import type { SettingsStore, TelemetrySettings, TypingSpeedSettings, TypingTestSettings } from "../../lib/daemon/settings";
import { sectionStore, useSettingsSection } from "../../lib/daemon/use_settings";
import { shellListen } from "../../lib/shell/commands";
import { playChime } from "../../lib/typing/test_results";
import { keepTheme, normalizeTheme, onThemeKept, readStoredTheme, type ThemeChoice } from "../../theme";
import "../device/device.css";
import { acceleratorFromKey, CHANNELS, defaultsLine, formatAccelerator, hotkeyRows, isMacHost, shortcutsText, THEMES, themeCaption, type Channel, type HotkeyRow } from "./preferences_rules";
import { ReasonButton, useOffControl } from "../../components/Note";

export const ROW_PLACEHOLDER_PX = 56;

export interface HotkeysAccess {
  get(): Promise<unknown>;
  set(actionId: string, accelerator: string): Promise<unknown>;
  reset(): Promise<unknown>;
  onStatus(handler: (rows: unknown) => void): () => void;
}

export interface PreferencesPageProps extends Partial<PageProps> {
  typingSpeed?: SettingsStore<TypingSpeedSettings>;
  typingTest?: SettingsStore<TypingTestSettings>;
  telemetry?: SettingsStore<TelemetrySettings>;
  hotkeys?: HotkeysAccess;
  menuBarAvailable?: boolean;
  knownKorrin?: boolean;
  // Plays the typing test's chime once.
  playChime?: () => void;
  mac?: boolean;
}

const hostIsMac = () => (typeof navigator === "undefined" ? false : isMacHost(navigator.platform, navigator.userAgent));
const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

export function PreferencesPage(props: PreferencesPageProps) {
  const frame = useFrame();
  const mac = props.mac ?? hostIsMac();
  const knownKorrin = props.knownKorrin ?? frame.knownKorrin;
  const menuBar = props.menuBarAvailable ?? mac;
  const typingSpeed = props.typingSpeed ?? sectionStore("typing_speed");
  const typingTest = props.typingTest ?? sectionStore("typing_test");
  const telemetry = props.telemetry ?? sectionStore("telemetry");
  const shell = frame.shell;
  const hotkeys = useMemo(() => props.hotkeys ?? createHotkeysClient(shell, shellListen), [props.hotkeys, shell]);

  return (
    <section className="device-page" data-testid="preferences" style={{ maxWidth: 760 }}>
      <h1>Preferences</h1>
      <p className="page-subtitle">
        How Plexo looks and behaves on this computer. When you’re signed in, your crash-report choice follows your Parcelon account; everything else here stays on this computer.
      </p>
      <Appearance knownKorrin={knownKorrin} />
      {knownKorrin && <TypingSpeed store={typingSpeed} menuBar={menuBar} />}
      <Sounds store={typingTest} playChime={props.playChime ?? (() => void playChime())} />
      <Shortcuts hotkeys={hotkeys} mac={mac} />
      <Privacy store={telemetry} />
      <Updates />
    </section>
  );
}

export default PreferencesPage;

function Section({ title, id, children }: { title: string; id?: string; children: ReactNode }) {
  return (
    <section className="section-card" id={id} aria-label={title}>
      <h2 className="eyebrow">{title}</h2>
      {children}
    </section>
  );
}

// `reason` says why the switch is off, while it is.
function Switch({ label, detail, checked, onChange, testId, reason = null }: { label: string; detail: string; checked: boolean; onChange(on: boolean): void; testId: string; reason?: string | null }) {
  return (
    <div className="section-card-head">
      <div>
        <div>{label}</div>
        <div className="feature-card-note">{detail}</div>
      </div>
      <ReasonButton role="switch" aria-checked={checked} aria-label={label} data-testid={testId} reason={reason} onClick={() => onChange(!checked)}>
        {null}
      </ReasonButton>
    </div>
  );
}

// An update channel's choice, off until the settings are read; its note stands outside its label,
// so that its name stays the channel's.
const SETTINGS_UNREAD = "Waiting for your update settings.";

function ChannelRadio({ value, label, checked, reason, onPick }: { value: string; label: string; checked: boolean; reason: string | null; onPick: () => void }) {
  const { props, tip, off } = useOffControl<HTMLInputElement>(reason);
  return (
    <>
      <label className="switch-row">
        <input type="radio" name="update-channel" data-testid={`update-channel-${value}`} checked={checked} {...props} onChange={() => !off && onPick()} />
        {label}
      </label>
      {tip}
    </>
  );
}

function Placeholder({ section, rows = 1 }: { section: string; rows?: number }) {
  return <div data-testid={`${section}-loading`} aria-busy="true" style={{ height: ROW_PLACEHOLDER_PX * rows }} />;
}

function Failed({ text, retry }: { text: string; retry(): void }) {
  return (
    <div className="notice notice-error" role="alert">
      <span>{text}</span>
      <button type="button" onClick={retry}>
        Retry
      </button>
    </div>
  );
}

// The theme as kept here, followed as the service or the user change it.
function useThemeChoice(): ThemeChoice {
  const subscribe = useCallback((listener: () => void) => onThemeKept(() => listener()), []);
  return useSyncExternalStore(subscribe, readStoredTheme);
}

function useSystemDark(): boolean | null {
  const query = typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  const [dark, setDark] = useState<boolean | null>(query ? query.matches : null);
  useEffect(() => {
    if (!query) return;
    const change = () => setDark(query.matches);
    query.addEventListener?.("change", change);
    return () => query.removeEventListener?.("change", change);
  }, [query]);
  return dark;
}

function ThemeDrawing({ value }: { value: string }) {
  const light = { bg: "#f4f4f6", bar: "#d8d9de", fg: "#373945" };
  const dark = { bg: "#1f2026", bar: "#34363f", fg: "#e6e6ea" };
  const half = (c: typeof light, x: number, w: number) => (
    <g>
      <rect x={x} y={0} width={w} height={60} fill={c.bg} />
      <rect x={x} y={0} width={w} height={10} fill={c.bar} />
      <rect x={x + 8} y={18} width={Math.min(60, w - 16)} height={6} rx={3} fill={c.fg} />
      <rect x={x + 8} y={30} width={Math.min(40, w - 16)} height={6} rx={3} fill={c.fg} opacity={0.6} />
    </g>
  );
  return (
    <svg viewBox="0 0 200 60" width="100%" height={60} aria-hidden="true">
      {value === "system" ? (
        <>
          {half(light, 0, 100)}
          {half(dark, 100, 100)}
        </>
      ) : (
        half(value === "dark" ? dark : light, 0, 200)
      )}
    </svg>
  );
}

function Appearance({ knownKorrin }: { knownKorrin: boolean }) {
  const frame = useFrame();
  const current = useThemeChoice();
  const systemDark = useSystemDark();
  const themes = useRovingGroup("radio");
  const choose = (value: ThemeChoice) => {
    const choice = normalizeTheme(value);
    keepTheme(choice);
    if (frame.insideShell) frame.call("preferences.set", { theme: choice }).catch(() => console.warn("preferences: could not save the theme"));
  };
  return (
    <Section title="APPEARANCE">
      <p className="feature-card-body">{knownKorrin ? "Light, dark, or match the system. The typing-speed dial uses a black face in dark mode." : "Light, dark, or match the system."}</p>
      <div role="radiogroup" aria-label="Appearance" style={{ display: "flex", gap: 8, flexWrap: "wrap" }} {...themes}>
        {THEMES.map((theme) => {
          const selected = current === theme.value;
          return (
            <button
              key={theme.value}
              type="button"
              role="radio"
              className="choice-card"
              aria-checked={selected}
              data-testid={`theme-${theme.value}`}
              onClick={() => choose(theme.value)}
              style={{ width: 237 }}
            >
              <ThemeDrawing value={theme.value} />
              <div>{theme.label}</div>
              <div className="feature-card-note">{themeCaption(theme.value, selected, systemDark)}</div>
            </button>
          );
        })}
      </div>
    </Section>
  );
}

function TypingSpeed({ store, menuBar }: { store: SettingsStore<TypingSpeedSettings>; menuBar: boolean }) {
  const section = useSettingsSection(store);
  return (
    <Section title="TYPING SPEED">
      <p className="feature-card-body">Live words per minute from your Korrin’s key presses. Typing on other keyboards is not counted.</p>
      {section.status === "loading" ? (
        <Placeholder section="typing-speed" rows={menuBar ? 2 : 1} />
      ) : section.status === "failed" ? (
        <Failed text="Couldn’t read your typing-speed settings." retry={() => void section.retry()} />
      ) : (
        <>
          <Switch
            label="Floating dial window"
            detail="A draggable always-on-top dial. Also available from the tray menu."
            testId="typing-speed-widget"
            checked={section.value.widget}
            onChange={(widget) => void section.update({ widget })}
          />
          {menuBar && (
            <Switch
              label="Reading in the menu bar"
              detail="Shows “58 wpm” beside the Plexo icon while you type; clears when you stop."
              testId="typing-speed-menu-bar"
              checked={section.value.menu_bar}
              onChange={(menu_bar) => void section.update({ menu_bar })}
            />
          )}
        </>
      )}
    </Section>
  );
}

function Sounds({ store, playChime }: { store: SettingsStore<TypingTestSettings>; playChime?: () => void }) {
  const section = useSettingsSection(store);
  return (
    <Section title="SOUNDS">
      {section.status === "loading" ? (
        <Placeholder section="sounds" />
      ) : section.status === "failed" ? (
        <Failed text="Couldn’t read your sound settings." retry={() => void section.retry()} />
      ) : (
        <Switch
          label="Typing test chime"
          detail="Plays a two-note chime when the clock runs out."
          testId="typing-test-chime"
          checked={section.value.chime}
          onChange={(chime) => {
            // The chime plays before the write, whatever becomes of it.
            if (chime) playChime?.();
            void section.update({ chime });
          }}
        />
      )}
    </Section>
  );
}

function Shortcuts({ hotkeys, mac }: { hotkeys: HotkeysAccess; mac: boolean }) {
  const [rows, setRows] = useState<HotkeyRow[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [capturing, setCapturing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const heard = useRef(false);

  useEffect(() => {
    let live = true;
    heard.current = false;
    const off = hotkeys.onStatus((payload) => {
      const next = hotkeyRows(payload);
      if (!live || next === null) return;
      heard.current = true;
      setUnavailable(false);
      setRows(next);
    });
    hotkeys.get().then(
      (answer) => {
        const next = hotkeyRows(answer);
        if (live && !heard.current && next !== null) setRows(next);
      },
      () => {
        if (live && !heard.current) setUnavailable(true);
      },
    );
    return () => {
      live = false;
      off();
    };
  }, [hotkeys]);

  const apply = useCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      const next = hotkeyRows(await action());
      if (next !== null) setRows(next);
    } catch (e) {
      setError(messageOf(e) || "Couldn’t save the shortcut.");
    }
  }, []);

  // While capturing, every key press in the window belongs to the capture.
  useEffect(() => {
    if (capturing === null) return;
    const id = capturing;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") {
        setCapturing(null);
        return;
      }
      const accelerator = event.key === "Backspace" || event.key === "Delete" ? "" : acceleratorFromKey(event, mac);
      if (accelerator === null) return;
      setCapturing(null);
      void apply(() => hotkeys.set(id, accelerator));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [capturing, mac, hotkeys, apply]);

  const listed = (rows ?? []).filter((r) => !r.withheld);
  return (
    <Section title="KEYBOARD SHORTCUTS" id="preferences-shortcuts">
      <p className="feature-card-body">{shortcutsText(mac)}</p>
      {error !== null && (
        <div className="notice notice-error" role="alert" data-testid="shortcuts-error">
          <span>{error}</span>
          <button type="button" className="link-button" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {rows === null && unavailable ? (
        <div className="feature-card">
          <h3 className="feature-card-title">Not available in the browser preview.</h3>
          <p className="feature-card-body">System-wide shortcuts are registered by the Plexo app; run the desktop build to change them.</p>
        </div>
      ) : rows === null ? (
        <Placeholder section="shortcuts" />
      ) : (
        <>
          {listed.map((row) => {
            const mine = capturing === row.id;
            return (
              <div key={row.id} data-testid={`hotkey-${row.id}`}>
                <div className="section-card-head">
                  <span>{row.label}</span>
                  <span className="switch-row">
                    <kbd className="chip" aria-label={`${row.label} shortcut`}>
                      {mine ? "Press keys…" : formatAccelerator(row.accelerator, mac)}
                    </kbd>
                    <button type="button" onClick={() => setCapturing(mine ? null : row.id)}>
                      {mine ? "Cancel" : "Change"}
                    </button>
                  </span>
                </div>
                {mine && <p className="feature-card-note">Press the new combination. Esc cancels, Backspace clears.</p>}
                {row.error !== null && (
                  <div className="notice notice-error" role="alert">
                    {row.error}
                  </div>
                )}
                {!row.registered && row.error === null && row.accelerator === "" && <p className="feature-card-note">No shortcut assigned.</p>}
              </div>
            );
          })}
          <p className="feature-card-note">
            Defaults: {defaultsLine(rows, mac)}{" "}
            <button type="button" className="link-button" onClick={() => void apply(() => hotkeys.reset())}>
              Restore defaults
            </button>
          </p>
        </>
      )}
    </Section>
  );
}

function Privacy({ store }: { store: SettingsStore<TelemetrySettings> }) {
  const frame = useFrame();
  const shell = useRef(frame.shell).current;
  const section = useSettingsSection(store);
  const [disclosure, setDisclosure] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    shell("telemetry_disclosure").then(
      (answer) => live && setDisclosure(Array.isArray(answer) ? answer.filter((t): t is string => typeof t === "string") : []),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [shell]);
  return (
    <Section title="PRIVACY">
      <p className="feature-card-body">Nothing Plexo sends identifies you or your writing.</p>
      {section.status === "loading" ? (
        <Placeholder section="privacy" />
      ) : section.status === "failed" ? (
        <Failed text="Couldn’t read your crash-report choice." retry={() => void section.retry()} />
      ) : (
        <Switch
          label="Send anonymous crash reports"
          detail="When Plexo crashes, sends the stack trace, your OS version, the Plexo version and an anonymous install ID. Never file paths, keystrokes, or what you write."
          testId="privacy-crash-reports"
          checked={section.value.crash_reports}
          onChange={(crash_reports) => void section.update({ crash_reports })}
        />
      )}
      {disclosure.length > 0 && (
        <div data-testid="privacy-disclosure">
          <p className="feature-card-note">What a crash report contains:</p>
          <ul>
            {disclosure.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </div>
      )}
    </Section>
  );
}

interface UpdateSettings {
  channel: Channel;
  notify: boolean;
}

function readUpdateSettings(answer: unknown): UpdateSettings {
  const a = (answer ?? {}) as { channel?: unknown; notify_before_install?: unknown };
  const channel = CHANNELS.find((c) => c.value === a.channel)?.value ?? "release";
  return { channel, notify: a.notify_before_install === true };
}

function Updates() {
  const frame = useFrame();
  const shell = useRef(frame.shell).current;
  const [settings, setSettings] = useState<UpdateSettings | null>(null);
  const [status, setStatus] = useState<"loading" | "ready" | "failed">("loading");
  const latest = useRef(0);

  // A read answers only when no later one was started.
  const read = useCallback(
    (onFailure: "fail" | "keep") => {
      const mine = ++latest.current;
      return shell("get_update_settings").then(
        (answer) => {
          if (mine !== latest.current) return;
          setSettings(readUpdateSettings(answer));
          setStatus("ready");
        },
        () => {
          if (mine === latest.current && onFailure === "fail") setStatus("failed");
        },
      );
    },
    [shell],
  );
  useEffect(() => {
    void read("fail");
  }, [read]);

  const write = (change: Partial<UpdateSettings>, command: string, args: Record<string, unknown>) => {
    setSettings((s) => (s ? { ...s, ...change } : s));
    void shell(command, args)
      .catch(() => undefined)
      .then(() => read("keep"));
  };

  const ready = status === "ready" && settings !== null;
  return (
    <Section title="UPDATES">
      <p className="feature-card-body">Plexo checks for updates on launch and every six hours, and installs them once Plexo has been idle for five minutes.</p>
      {status === "loading" ? (
        <Placeholder section="updates" />
      ) : status === "failed" ? (
        <Failed
          text="Couldn’t read your update settings."
          retry={() => {
            setStatus("loading");
            void read("fail");
          }}
        />
      ) : null}
      {status !== "failed" && (
        <>
          <div>
            <div>Update channel</div>
            <div className="feature-card-note">Release is the default. The Beta and Alpha test channels get new versions of Plexo sooner and may be less stable.</div>
            <div role="radiogroup" aria-label="Update channel" className="switch-row">
              {CHANNELS.map((c) => (
                <ChannelRadio
                  key={c.value}
                  value={c.value}
                  label={c.label}
                  checked={settings?.channel === c.value}
                  reason={ready ? null : SETTINGS_UNREAD}
                  onPick={() => write({ channel: c.value }, "set_update_channel", { channel: c.value })}
                />
              ))}
            </div>
          </div>
          <Switch
            label="Ask before installing"
            detail="Updates install while idle. Turn on to confirm each install. On by default on the Beta and Alpha test channels."
            testId="updates-ask-before-install"
            reason={ready ? null : SETTINGS_UNREAD}
            checked={settings?.notify ?? false}
            onChange={(notify) => write({ notify }, "set_notify_before_install", { enabled: notify })}
          />
        </>
      )}
      <div className="section-card-head">
        <div>
          <div>Check now</div>
          <div className="feature-card-note">Look for a new version of Plexo right away.</div>
        </div>
        <button type="button" data-testid="updates-check-now" onClick={() => startManualCheck()}>
          Check for Updates…
        </button>
      </div>
    </Section>
  );
}
