// The floating typing-speed window: a mini dial and a reading of the active Korrin, on a
// transparent window the user drags by any point. It holds its own service connection (the
// provider around it, in the widget role) and shares nothing else with the main window.
import { useEffect, type MouseEvent, type ReactNode } from "react";
import { ErrorBoundary } from "../../frame/ErrorBoundary";
import { ToastProvider } from "../../frame/toasts";
import { frontEndBuildId } from "../../lib/daemon";
import { useActiveDevice, useDaemon } from "../../lib/daemon/provider";
import type { TypingSpeedSettings } from "../../lib/daemon/settings";
import { sectionStore, useSettingsSection, type SettingsSectionState } from "../../lib/daemon/use_settings";
import { daemonPressStreams } from "../../lib/typing/press_streams";
import { dialStatus, pressRecords, type PressRecords, type PressStreams, type TypingDevice } from "../../lib/typing/rate";
import { widgetStatus } from "../../lib/typing/typing_speed_texts";
import { useLiveDial } from "../../lib/typing/use_live_dial";
import { hasShell, shellOperation } from "../../lib/shell/commands";
import { DashGauge, Readout } from "./DashGauge";
import "./widget.css";

export interface WidgetViewProps {
  status: { kind: string; build_id?: string | null } | null;
  freshness: string;
  epoch: number;
  active: TypingDevice | null;
  settings: SettingsSectionState<TypingSpeedSettings>;
  streams?: PressStreams;
  records?: PressRecords;
  appBuildId?: string | null;
}

// The whole card moves the window: a primary-button press anywhere but on a button asks the
// shell to start a window drag.
function startDrag(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
  if (hasShell()) void shellOperation("window:start_dragging").catch(() => undefined);
}

// The widget's content over this document's connection and the shared typing-speed settings.
export function WidgetContent() {
  const daemon = useDaemon();
  const { device } = useActiveDevice();
  const settings = useSettingsSection(sectionStore("typing_speed"));
  return <WidgetView status={daemon.status} freshness={daemon.dataFreshness} epoch={daemon.connectEpoch} active={device} settings={settings} />;
}

export function WidgetView(props: WidgetViewProps) {
  const { settings, status } = props;
  const off = settings.status === "ready" && !settings.value.widget;
  const device = off ? null : props.active;
  const dial = useLiveDial(device, props.streams ?? daemonPressStreams, props.epoch, props.records ?? pressRecords);
  const statusText = widgetStatus({
    connection: status?.kind ?? null,
    live: props.freshness === "live",
    serviceBuildId: status?.kind === "connected" ? status.build_id : null,
    appBuildId: props.appBuildId === undefined ? frontEndBuildId : props.appBuildId,
    device,
    supported: dial.supported,
    rate: dial.rate,
    wpm: dial.wpm,
  });
  const { label } = dialStatus(device, dial.supported, dial.rate, dial.wpm);
  // The × puts the window away at once, whatever the service is doing: inside the shell the
  // window's own close request, which the shell answers by hiding it. The setting is written
  // apart from that, once the service answers.
  const close = () => {
    void settings.update({ widget: false }).catch(() => undefined);
    if (hasShell()) window.close();
  };
  return (
    <div className="typing-speed-widget" data-testid="typing-speed-widget-card" onMouseDown={startDrag}>
      <header className="typing-speed-widget-header">
        <span className="typing-speed-widget-title">TYPING SPEED</span>
        <span data-testid="typing-speed-widget-status" className="typing-speed-widget-status">
          {statusText ?? ""}
        </span>
        <button type="button" className="typing-speed-widget-close" aria-label="Hide typing speed widget" data-testid="typing-speed-widget-close" onClick={close}>
          ×
        </button>
      </header>
      <DashGauge variant="mini" angle={dial.reading.angle} label={label} />
      <Readout value={dial.supported ? String(dial.wpm) : "—"} subtle={!dial.supported || dial.rate.sessionWords === 0} testId="typing-speed-widget-wpm" />
    </div>
  );
}

// The window's page is transparent around the rounded card and never scrolls: the card is made
// to fit the window; `?outline` draws its edge.
function TransparentPage({ children }: { children: ReactNode }) {
  useEffect(() => {
    const html = document.documentElement;
    const body = document.body;
    const before = [html.style.background, body.style.background, html.style.overflow, body.style.overflow];
    html.style.background = "transparent";
    body.style.background = "transparent";
    html.style.overflow = "hidden";
    body.style.overflow = "hidden";
    return () => {
      [html.style.background, body.style.background, html.style.overflow, body.style.overflow] = before;
    };
  }, []);
  return <>{children}</>;
}

export function WidgetRoot({ children }: { children?: ReactNode }) {
  const outline = new URLSearchParams(globalThis.location?.search ?? "").has("outline");
  return (
    <ErrorBoundary>
      <ToastProvider>
        <TransparentPage>
          <main data-root="widget" data-build-id={frontEndBuildId ?? ""} style={outline ? { outline: "1px solid var(--color-fg)", borderRadius: 20 } : undefined}>
            <WidgetContent />
            {children}
          </main>
        </TransparentPage>
      </ToastProvider>
    </ErrorBoundary>
  );
}

export default WidgetRoot;
