// The about page: what is installed, a check for updates, the Korrin set-up again and the
// maker's links.
import { useEffect, useState } from "react";
import { reopenOnboarding } from "../../frame/onboarding_reopen";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { SUPPORT_SITE_BASE } from "../../frame/release_notes";
import { useToasts } from "../../frame/toasts";
import { startManualCheck } from "../../frame/update/manual_check";
import { hasShell, shellOperation } from "../../lib/shell/commands";
import "./support.css";

export const MAKER_SITE = "https://kestrovia.com";
export const SETUP_FAILED = "Couldn’t restart setup. Try again.";

// The application's version as the framework reports it; "dev" where it cannot be read.
const readShellVersion = (): Promise<unknown> => (hasShell() ? shellOperation("app:version") : Promise.reject(new Error("no shell")));

export function useAppVersion(read: () => Promise<unknown> = readShellVersion): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    read().then(
      (v) => live && setVersion(typeof v === "string" && v !== "" ? v : "dev"),
      () => live && setVersion("dev"),
    );
    return () => {
      live = false;
    };
  }, [read]);
  return version;
}

export function AboutPage(props: Partial<PageProps> & { readVersion?: () => Promise<unknown> }) {
  const frame = useFrame();
  const toasts = useToasts();
  const version = useAppVersion(props.readVersion);
  const connected = frame.status?.kind === "connected" ? frame.status : null;
  const setUpAgain = async () => {
    try {
      await frame.shell("set_onboarding_complete", { complete: false });
    } catch {
      toasts.show({ title: SETUP_FAILED, status: "error", closable: true, duration: 8000 });
      return;
    }
    if (!reopenOnboarding()) window.location.reload();
  };
  const open = (url: string) => frame.openUrl?.(url);
  return (
    <div className="device-page about-page" data-testid="about-page">
      <h1>Scrivanta Plexo</h1>
      <p className="page-subtitle">The desktop hub for your Scrivanta devices.</p>
      <dl className="about-rows">
        <div>
          <dt>VERSION</dt>
          <dd data-testid="about-version">{version ?? ""}</dd>
        </div>
        <div>
          <dt>BACKGROUND SERVICE</dt>
          <dd data-testid="about-service">{connected?.daemonVersion ?? "not connected"}</dd>
        </div>
        {connected?.channel && (
          <div>
            <dt>UPDATE CHANNEL</dt>
            <dd data-testid="about-channel">{connected.channel}</dd>
          </div>
        )}
      </dl>
      <div className="about-actions">
        <button type="button" onClick={() => startManualCheck()}>
          Check for Updates…
        </button>
        {frame.knownKorrin && (
          <button type="button" onClick={() => void setUpAgain()}>
            Set up Korrin again…
          </button>
        )}
      </div>
      <p className="about-links">
        <a href={MAKER_SITE} onClick={(e) => (e.preventDefault(), open(MAKER_SITE))}>
          {new URL(MAKER_SITE).host}
        </a>{" "}
        ·{" "}
        <a href={SUPPORT_SITE_BASE} onClick={(e) => (e.preventDefault(), open(SUPPORT_SITE_BASE))}>
          Support
        </a>
      </p>
    </div>
  );
}

export default AboutPage;
