// A card that checks, live and in one pass, whether the application can work with the user's
// devices, and offers the next step for each failing check.
import { useEffect, useRef, useState } from "react";
import { useFrame } from "../frame/frame_services";
import { useRouter } from "../frame/router";
import { useServiceStart } from "../frame/service_start";
import { errorToastText, useToasts } from "../frame/toasts";
import { ACTION_LABELS, doctorChecks, doctorSummary, readAccessibility, SCOPES, type AccessibilityState, type Check, type Scope } from "./doctor";
import "./connection_doctor.css";
import { ProgressLabel } from "./progress";
import { ReasonButton, WAIT_REASON } from "./Note";

function Icon({ status }: { status: Check["status"] }) {
  if (status === "ok") return <span aria-hidden="true">✓</span>;
  if (status === "warn" || status === "fail") return <span aria-hidden="true">⚠</span>;
  return <span className={status === "pending" ? "status-dot pulsing" : "status-dot"} style={{ background: "currentColor" }} aria-hidden="true" />;
}

export function ConnectionDoctor({ scope }: { scope: Scope }) {
  const frame = useFrame();
  const { navigate } = useRouter();
  const toasts = useToasts();
  const control = useServiceStart();
  const [accessibility, setAccessibility] = useState<AccessibilityState>("reading");
  const [rerunning, setRerunning] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    frame.call("system.accessibility.status", {}).then(
      (answer) => {
        const read = readAccessibility(answer);
        if (mounted.current && read) setAccessibility(read);
      },
      () => mounted.current && setAccessibility((state) => (state === "reading" ? "failed" : state)),
    );
    const stop = frame.follow("system.accessibility.subscribe", (event) => {
      const read = readAccessibility(event);
      if (read) setAccessibility(read);
    });
    return () => {
      mounted.current = false;
      stop();
    };
    // One read and one follow for the card's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const status = frame.status ? { kind: frame.status.kind, transport: frame.status.transport, daemonVersion: frame.status.daemonVersion, channel: frame.status.channel } : null;
  const checks = doctorChecks({
    scope,
    status,
    families: frame.devices.map((d) => d.family),
    accessibility,
    startText: control.statusText,
    startBusy: control.busy,
  });
  const summary = doctorSummary(checks);
  const noun = SCOPES[scope].noun;
  const needed = typeof accessibility === "object" && accessibility.needed;

  const rerun = async () => {
    setRerunning(true);
    try {
      const denied = typeof accessibility === "object" && accessibility.status === "denied";
      const updating = (frame.updatingDeviceIds?.size ?? 0) > 0;
      if (denied && !updating) await frame.restart();
      const read = readAccessibility(await frame.call("system.accessibility.status", {}));
      if (mounted.current && read) setAccessibility(read);
    } catch (error) {
      toasts.show({ title: errorToastText("Couldn’t restart Plexo’s background service", error), status: "error" });
    } finally {
      if (mounted.current) setRerunning(false);
    }
  };

  const act = (check: Check) => {
    if (check.action === "go-connections") navigate("/connections");
    else if (check.action === "add-device") navigate("/device/add");
    else if (check.action === "start-service") void control.start();
    else if (check.action === "open-accessibility" && typeof accessibility === "object" && accessibility.repair_url)
      void frame.shell("ipc_open_settings_url", { url: accessibility.repair_url }).catch(() => undefined);
  };

  return (
    <section className={`doctor-card tone-border-${summary.tone}`} data-testid="connection-doctor" data-tone={summary.tone}>
      <div className="eyebrow">CONNECTION DOCTOR</div>
      <h2 className={`tone-${summary.tone}`}>{summary.text}</h2>
      <p>{needed ? `The service, your ${noun}, and permissions — checked in one pass.` : `The background service and your ${noun} — checked in one pass.`}</p>
      <ul className="doctor-rows">
        {checks.map((check) => (
          <li key={check.id} className="doctor-row" data-check={check.id} data-status={check.status}>
            <span className={`tone-${check.status}`}>
              <Icon status={check.status} />
            </span>
            <div>
              <strong>{check.title}</strong>
              <p className="doctor-detail">{check.detail}</p>
            </div>
            <div>
              {check.action === "start-service" && (
                <>
                  <ReasonButton reason={control.busy ? WAIT_REASON : null} onClick={() => act(check)}>
                    {control.label("Start service")}
                  </ReasonButton>
                  {control.suggestsLoginItems && (
                    <button type="button" onClick={control.openLoginItems}>
                      Open Login Items
                    </button>
                  )}
                </>
              )}
              {check.action !== "none" && check.action !== "start-service" && (
                <button type="button" onClick={() => act(check)}>
                  {ACTION_LABELS[check.action]}
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
      <footer>
        <span className="hint">Checks run live. Re-run after changing a setting or reconnecting.</span>{" "}
        <ReasonButton reason={rerunning ? WAIT_REASON : null} onClick={() => void rerun()}>
          <ProgressLabel busy={rerunning} words="Checking…">
            Re-run checks
          </ProgressLabel>
        </ReasonButton>
      </footer>
    </section>
  );
}

export default ConnectionDoctor;
