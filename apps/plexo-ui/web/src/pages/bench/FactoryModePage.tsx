// The factory mode page. Only a factory build runs the finished-goods test; every other build
// shows the header, "Exit" and a notice once the shell has answered, and nothing else before.
import { useCallback, useEffect, useState } from "react";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { useBenchClients } from "./bench_clients";
import { ElapsedClock } from "./bench_pieces";
import { FactoryHistory, FactorySettings } from "./factory_tabs";
import { Production, type Session } from "./factory_production";
import type { StationSettings } from "./factory_model";
import { useBuildGate } from "./use_build_gate";
import "./bench.css";

export const FACTORY_NOTICE_LEAD = "This is not a factory build.";
export const FACTORY_NOTICE_REST = "Probe programming, burn, verify and ship tools need an internal build of the application together with a factory build of the service.";

export const BENCH_MODE_WARNING = "Bench mode: the USB-PD check is waived. Do not use this station for production units.";

type Tab = "production" | "history" | "settings";
const TABS: { id: Tab; label: string }[] = [
  { id: "production", label: "Production" },
  { id: "history", label: "History" },
  { id: "settings", label: "Settings" },
];

export function FactoryModePage(_props: Partial<PageProps>) {
  const { navigate, intent } = useRouter();
  const { factory } = useBenchClients();
  const on = useBuildGate(factory.enabled);
  const [tab, setTab] = useState<Tab>("production");
  const [settings, setSettings] = useState<StationSettings | null>(null);
  const [session, setSession] = useState<Session | null>(null);

  // The production flow reads the station's expectations; a failed read leaves them unset, which
  // the checks before a run report.
  const loadSettings = useCallback(async () => {
    try {
      const answer = await factory.settingsGet();
      setSettings(answer?.settings ?? {});
    } catch {
      setSettings({});
    }
  }, [factory]);
  useEffect(() => {
    if (on) void loadSettings();
  }, [on, loadSettings]);

  const showTab = (next: Tab) => {
    if (next !== "production") setSession(null);
    setTab(next);
  };

  return (
    <section className="bench-page" data-testid="factory-page">
      <header className="bench-header">
        <h1>Factory Mode</h1>
        {on && session && (
          <span data-testid="factory-run-header">
            <code>{session.serial}</code> <ElapsedClock since={session.startedAtMs} />
          </span>
        )}
        {on !== null && (
          <span className="bench-tabs">
            <button type="button" onClick={() => navigate("/overview")} {...intent("/overview")}>
              Exit
            </button>
            {on &&
              TABS.map((t) => (
                <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} onClick={() => showTab(t.id)}>
                  {t.label}
                </button>
              ))}
          </span>
        )}
      </header>
      {on === false && (
        <div className="bench-notice" role="note" data-testid="factory-closed">
          <p>
            <strong>{FACTORY_NOTICE_LEAD}</strong> {FACTORY_NOTICE_REST}
          </p>
        </div>
      )}
      {on && tab === "production" && (
        <>
          {settings?.benchWaivePd === true && (
            <div className="bench-warning" role="alert" data-testid="factory-bench-warning">
              {BENCH_MODE_WARNING}{" "}
              <button type="button" onClick={() => showTab("settings")}>
                Open Settings
              </button>
            </div>
          )}
          {settings !== null && <Production settings={settings} onSession={setSession} />}
        </>
      )}
      {on && tab === "history" && <FactoryHistory />}
      {on && tab === "settings" && <FactorySettings onSaved={setSettings} />}
    </section>
  );
}

export default FactoryModePage;
