// The left rail: writing card slot, the Korrin entries with their sections, the other devices,
// outdated-device notices, account families and "Add a device".
import { useContext, useEffect, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from "react";
import { useAccount } from "../lib/account/AccountProvider";
import { RailWritingCard } from "./RailWritingCard";
import { accountFamilyOf, surfaceState } from "../lib/account/features";
import { useFrame, type FrameDevice } from "./frame_services";
import { callChecked, firmwareSchemas } from "../lib/daemon/schemas";
import { deviceLinks, entryStatus, isKorrin, outdatedNotices, SECTIONS, sectionOf } from "./navigation";
import { RouteLink, useRouter } from "./router";
import { AccountFamilies, AccountLayerContext } from "./AccountFamilies";
import { RailTypingSpeed } from "./RailTypingSpeed";

const TYPING_CARD_KEY = "plexo:rail-typing-speed-expanded";

function transportOf(d: FrameDevice): "usb" | "ble" | "bluetooth" | null {
  if (d.transport === "usb") return "usb";
  if (d.transport === "ble") return typeof d.ble_slot === "number" ? "ble" : "bluetooth";
  return null;
}

function statusLine(d: FrameDevice | null, live: boolean, serviceConnected: boolean): string {
  const transports = (d?.transports ?? []).map((t) => (t.kind === "ble" ? "bluetooth" : t.kind));
  return entryStatus({
    live,
    reconnecting: !live,
    motorBusy: d?.motor_busy,
    unreachable: d?.reachability === "unreachable",
    serviceConnected,
    present: d !== null,
    korrin: d === null || isKorrin(d),
    transport: d ? transportOf(d) : null,
    bleSlot: d?.ble_slot ?? null,
    transports: Array.from(new Set(transports)),
  });
}

// The device families whose devices may show "Keymaps": the account's keymaps surface is open
// for their account family. The flags are asked for only while signed in with such a device here.
function useKeymapsFamilies(devices: FrameDevice[], signedIn: boolean): Set<string> {
  const layer = useContext(AccountLayerContext);
  const flags = layer?.flags;
  const candidates = Array.from(new Set(devices.filter((d) => d.capabilities?.includes("custom-keymaps") && accountFamilyOf(d.family)).map((d) => d.family))).sort();
  const needed = signedIn && candidates.length > 0;
  const answer = useSyncExternalStore(
    (listener) => flags?.subscribe(listener) ?? (() => undefined),
    () => flags?.current ?? null,
  );
  useEffect(() => {
    if (needed && flags) void flags.ask();
  }, [needed, flags]);
  const open = new Set<string>();
  if (!flags || !layer) return open;
  for (const family of candidates) {
    const accountFamily = accountFamilyOf(family)!;
    const state = surfaceState("keymaps", {
      needed,
      passwordSignInNeeded: layer.session.needsPasswordSignIn(),
      accountFamily,
      answer,
      refusalTicket: flags.refusalTicket("keymaps", accountFamily),
    });
    if (state === "open") open.add(family);
  }
  return open;
}

// Whether the service offers newer firmware for the active keyboard, asked again whenever the
// device, its firmware version or the freshness of the data changes while it is live.
// The frame's services change with every device update, and the check itself refreshes the
// device's snapshot: the call is taken from a ref, so that a new snapshot does not ask again.
function useFirmwareUpdateAvailable(device: FrameDevice | null, live: boolean): boolean {
  const frame = useFrame();
  const call = useRef(frame.call);
  call.current = frame.call;
  const [available, setAvailable] = useState(false);
  const id = device?.device_id ?? null;
  const version = device?.firmware_version ?? null;
  useEffect(() => {
    if (!id) {
      setAvailable(false);
      return;
    }
    if (!live) return;
    let current = true;
    callChecked(call.current, "firmware.checkForUpdate", { device_id: id }, firmwareSchemas.checkForUpdateAnswer).then(
      (answer) => current && setAvailable(answer.update_available),
      () => current && setAvailable(false),
    );
    return () => {
      current = false;
    };
  }, [id, version, live]);
  return available;
}

export interface RailSlots {
  writingCard?: ReactNode;
  families?: ReactNode;
}

export const RAIL_ID = "device-rail";

// `open` and `box` serve the narrow window, where the rail opens over the content.
export function Rail({ slots = {}, open = false, box }: { slots?: RailSlots; open?: boolean; box?: RefObject<HTMLElement | null> }) {
  const frame = useFrame();
  const account = useAccount();
  const { location, navigate, intent } = useRouter();
  const [outdated, setOutdated] = useState<ReturnType<typeof outdatedNotices>>([]);
  const [typingOpen, setTypingOpen] = useState(() => {
    try {
      return localStorage.getItem(TYPING_CARD_KEY) !== "0";
    } catch {
      return true;
    }
  });
  // On the connection, not the frame, which changes with every device update.
  const { follow, epoch } = frame;
  useEffect(
    () =>
      follow("devices.outdated.subscribe", (value) => {
        const units = typeof value === "object" && value !== null ? (value as { units?: unknown }).units : undefined;
        setOutdated(outdatedNotices(units));
      }),
    [follow, epoch],
  );

  const connected = frame.status?.kind === "connected";
  const live = connected;
  const korrins = frame.devices.filter(isKorrin);
  const others = frame.devices.filter((d) => !isKorrin(d));
  const active = korrins.find((d) => d.device_id === frame.activeDeviceId) ?? korrins[0] ?? null;
  const section = sectionOf(location.path);
  const entries: (FrameDevice | null)[] = korrins.length > 0 ? korrins : frame.knownKorrin ? [null] : [];
  const keymapsFamilies = useKeymapsFamilies(others, account.status === "signed-in");
  const firmwareUpdate = useFirmwareUpdateAvailable(active, live);

  const entryTarget = (d: FrameDevice | null) => (d || active ? "/overview" : "/connections");
  const openEntry = (d: FrameDevice | null) => {
    if (d) frame.setActiveDevice(d.device_id);
    const current = d === null || d.device_id === active?.device_id;
    if (!section || current) navigate(entryTarget(d));
  };

  const toggleTyping = () => {
    const next = !typingOpen;
    setTypingOpen(next);
    try {
      localStorage.setItem(TYPING_CARD_KEY, next ? "1" : "0");
    } catch {
      // storage refused: the card still toggles for this document
    }
  };

  return (
    <nav id={RAIL_ID} ref={box} className={open ? "rail rail-open" : "rail"} aria-label="Devices and pages">
      <section className="rail-card writing-card">
        {account.status === "signed-in" ? (
          (slots.writingCard ?? <RailWritingCard />)
        ) : (
          <>
            <h3>WRITING</h3>
            <p>Sign in to Parcelon to see today’s words and your streak.</p>
            <RouteLink to="/signin">Sign in →</RouteLink>
          </>
        )}
      </section>
      <h3 className="rail-heading">DEVICES</h3>
      <ul className="rail-devices">
        {entries.map((d) => {
          const isCurrent = section !== undefined && (d === null || d.device_id === active?.device_id);
          const expanded = isCurrent && (live || entries.length + others.length <= 1);
          const shown = SECTIONS.filter((s) => active || !s.requiresKorrin);
          return (
            <li key={d?.device_id ?? "korrin-offline"} className={isCurrent ? "current" : undefined}>
              <button type="button" className="rail-entry" onClick={() => openEntry(d)} aria-current={isCurrent ? "true" : undefined} {...intent(entryTarget(d))}>
                <span className="rail-entry-name">{d?.display_name || "Korrin"}</span>
                <span className="rail-entry-status">{statusLine(d, live, connected)}</span>
              </button>
              {expanded && (
                <>
                  <RailTypingSpeed device={active} open={typingOpen} onToggle={toggleTyping} />
                  <ul className="rail-sections">
                    {shown.map((s) => (
                      <li key={s.path}>
                        <RouteLink to={s.path} aria-current={section?.path === s.path ? "page" : undefined}>
                          {s.label}
                          {s.path === "/firmware" && active && firmwareUpdate && <span className="rail-badge">Update available</span>}
                        </RouteLink>
                      </li>
                    ))}
                  </ul>
                </>
              )}
            </li>
          );
        })}
        {others.map((d) => {
          const base = `/device-live/${encodeURIComponent(d.device_id)}`;
          const links = deviceLinks(d, keymapsFamilies.has(d.family));
          const activeLink = links.filter(([, p]) => location.path.startsWith(p)).sort((a, b) => b[1].length - a[1].length)[0]?.[1];
          const pageOpen = location.path === base || location.path.startsWith(`${base}/`);
          const korrinOpen = section !== undefined && entries.length > 0;
          return (
            <li key={d.device_id}>
              {/* The device whose pages are open is the current one, marked as the keyboard's entry is. */}
              <RouteLink className="rail-entry" to={base} aria-current={pageOpen ? "true" : undefined}>
                <span className="rail-entry-name">{d.display_name || d.family}</span>
                <span className="rail-entry-status">{statusLine(d, live, connected)}</span>
              </RouteLink>
              {(pageOpen || !korrinOpen) && (
                <ul className="rail-sections">
                  {links.map(([label, path]) => (
                    <li key={path}>
                      <RouteLink to={path} aria-current={activeLink === path ? "page" : undefined}>
                        {label}
                      </RouteLink>
                    </li>
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
      {outdated.map((n) => (
        <section key={n.family} className="outdated-notice" data-family={n.family}>
          <strong>{n.name}</strong> <span>{n.status}</span>
          <p>{n.text}</p>
        </section>
      ))}
      {account.status === "signed-in" && (slots.families ?? <AccountFamilies connectedFamilies={others.map((d) => d.family)} />)}
      <RouteLink className="rail-add" to="/device/add">
        Add a device
      </RouteLink>
    </nav>
  );
}
