// The device shell's landing page when there is no device: a welcome, warnings about devices
// whose firmware is too old to talk to the service, and the ways to add a device or sign in.
import { useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { outdatedNotices, type OutdatedNotice } from "../../frame/navigation";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { useAccount } from "../../lib/account/AccountProvider";
import { FamilyIcon, FeatureCard } from "../../components/FeatureCard";
import { KorrinPreorder } from "./KorrinPreorder";
import { useKorrinKnownState } from "./known";
import "./device.css";

// The outdated-devices document's units, followed for as long as the page shows.
export interface OutdatedApi {
  watch(listener: (units: unknown[]) => void): () => void;
}

function useOutdated(api: OutdatedApi | undefined): OutdatedNotice[] {
  const { follow } = useFrame();
  const [notices, setNotices] = useState<OutdatedNotice[]>([]);
  useEffect(() => {
    if (api) return api.watch((units) => setNotices(outdatedNotices(units)));
    return follow("devices.outdated.subscribe", (value) => setNotices(outdatedNotices((value as { units?: unknown } | null)?.units)));
  }, [api, follow]);
  return notices;
}

export function HomePage({ outdatedApi }: Partial<PageProps> & { outdatedApi?: OutdatedApi }) {
  const frame = useFrame();
  const account = useAccount();
  const { navigate, intent } = useRouter();
  const notices = useOutdated(outdatedApi);
  const known = useKorrinKnownState();
  const signedIn = account.status === "signed-in";
  const email = account.profile?.email;
  return (
    <div className="device-page home" data-testid="home">
      <h1>Welcome to Plexo.</h1>
      <p className="page-subtitle">Plexo connects your Scrivanta to this computer: its drafts, settings and firmware updates over USB, and your writing stats from Parcelon.</p>
      {notices.map((n) => (
        <div key={n.family} className="notice notice-warning" role="alert" data-family={n.family}>
          {n.text}
        </div>
      ))}
      <div className="card-row">
        <FeatureCard
          testId="home-connect"
          icon={<FamilyIcon family="scrivanta" />}
          title="Connect your Scrivanta"
          body={
            frame.status?.kind === "disconnected"
              ? "Plexo’s background service is still starting. Your Scrivanta appears under Devices once it connects."
              : "Plug it into this computer with a USB cable. Plexo connects to an Ostrel on firmware 2.0 or later, and to a Sarnetor or Wendal on firmware 4.0 or later."
          }
          action={
            <button type="button" className="link-button" onClick={() => navigate("/device/add")} {...intent("/device/add")}>
              Add a device →
            </button>
          }
        />
        {signedIn ? (
          <FeatureCard
            testId="home-account"
            title="Parcelon"
            body={`${email ? `Signed in as ${email}.` : "Signed in."} Your writing stats and the devices on your account are on the left, under Writing and Devices.`}
            action={
              <button type="button" className="link-button" onClick={() => navigate("/account/stats")} {...intent("/account/stats")}>
                Writing stats →
              </button>
            }
          />
        ) : (
          <FeatureCard
            testId="home-account"
            title="Sign in to Parcelon"
            body="See your writing stats, and change your devices’ settings from this computer."
            action={
              <button type="button" className="link-button" onClick={() => navigate("/signin")} {...intent("/signin")}>
                Sign in →
              </button>
            }
          />
        )}
      </div>
      {known === false && <KorrinPreorder />}
    </div>
  );
}

export default HomePage;
