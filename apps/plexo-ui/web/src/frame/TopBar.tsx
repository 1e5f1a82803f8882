// The bar above every page: the wordmark, the sync chip, "Sign in" or the menu.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { rovingItems, useRovingFocus } from "../components/roving";
import { useAccount } from "../lib/account/AccountProvider";
import { useRouter } from "./router";
import { Wordmark } from "./BootScreen";
import { RAIL_ID } from "./Rail";

export const STORE_URL = "https://scrivanta.example/store";

// The rail laid over the content in a narrow window, and the top bar's button that opens it.
export interface RailOverlay {
  open: boolean;
  toggle(): void;
  button: RefObject<HTMLButtonElement | null>;
  rail: RefObject<HTMLElement | null>;
}

export function TopBar({ internal, chip, openUrl, railToggle }: { internal: boolean; chip?: ReactNode; openUrl: (url: string) => void; railToggle?: RailOverlay }) {
  const { navigate, intent } = useRouter();
  const account = useAccount();
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const onMenuKey = useRovingFocus(list, "menuitem");
  const signedIn = account.status === "signed-in";
  // The button shows the pen name; its accessible name begins with that same text, so that a
  // user who says what they see reaches it.
  const accountName = account.profile?.penName || "Account";

  // An open menu takes the focus on its first item; Escape closes it and gives the focus back
  // to the menu button; a click outside or Tab away closes it.
  useEffect(() => {
    if (!open) return;
    if (list.current) rovingItems(list.current, "menuitem")[0]?.focus();
    const onDown = (e: MouseEvent) => menu.current && !menu.current.contains(e.target as Node) && setOpen(false);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        opener.current?.focus();
      }
    };
    const onFocus = (e: FocusEvent) => menu.current && !menu.current.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
    };
  }, [open]);

  const go = (path: string) => ({
    to: path,
    onSelect: () => {
      setOpen(false);
      navigate(path);
    },
  });
  // `to` is the route an item leads to, when it leads to one.
  const groups: { label: string; to?: string; onSelect: () => void }[][] = [
    [
      { label: "Devices", ...go("/overview") },
      { label: "Typing test", ...go("/typing-test") },
    ],
  ];
  if (signedIn)
    groups.push([
      { label: "My Account", ...go("/account") },
      { label: "Profile", ...go("/account/profile") },
      { label: "Scrivanta Plus", ...go("/account/plus") },
      { label: "Writing Stats", ...go("/account/stats") },
      { label: "Cloud Services", ...go("/account/cloud") },
    ]);
  groups.push([
    { label: "Preferences", ...go("/preferences") },
    { label: "Diagnostics", ...go("/diagnostics") },
    { label: "About Plexo", ...go("/about") },
    {
      label: "Store",
      onSelect: () => {
        setOpen(false);
        openUrl(STORE_URL);
      },
    },
  ]);
  if (signedIn)
    groups.push([
      {
        label: "Sign out",
        onSelect: () => {
          setOpen(false);
          account.requestSignOut();
        },
      },
    ]);

  return (
    <header className="top-bar">
      {railToggle && (
        // Shown only where the rail opens over the content (frame.css).
        <button type="button" ref={railToggle.button} className="rail-toggle" aria-expanded={railToggle.open} aria-controls={RAIL_ID} onClick={railToggle.toggle}>
          <span aria-hidden="true">☰</span> Devices
        </button>
      )}
      <button type="button" className="wordmark-button" aria-label="Plexo — Go to device overview" onClick={() => navigate("/overview")} {...intent("/overview")}>
        <Wordmark />
      </button>
      {internal && <span className="internal-mark">INTERNAL</span>}
      <div className="top-bar-right">
        {chip}
        {internal && (
          <>
            <button type="button" onClick={() => navigate("/factory")} {...intent("/factory")}>
              Factory
            </button>
            <button type="button" onClick={() => navigate("/debug")} {...intent("/debug")}>
              Debug
            </button>
            <button type="button" onClick={() => navigate("/power")} {...intent("/power")}>
              Power
            </button>
          </>
        )}
        {!signedIn && (
          <button type="button" onClick={() => navigate("/signin")} {...intent("/signin")}>
            Sign in
          </button>
        )}
        <div className="menu" ref={menu}>
          <button
            type="button"
            ref={opener}
            aria-haspopup="menu"
            aria-expanded={open}
            aria-label={signedIn ? `${accountName} — Open account menu` : "Open menu"}
            onClick={() => setOpen((o) => !o)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" && !open) {
                e.preventDefault();
                setOpen(true);
              }
            }}
          >
            {signedIn ? accountName : "Menu"}
          </button>
          {open && (
            <div role="menu" className="menu-list" ref={list} aria-label={signedIn ? "Account" : "Menu"} onKeyDown={onMenuKey}>
              {groups.map((group, i) => (
                <div key={i} role="group">
                  {i > 0 && <hr role="separator" />}
                  {group.map((item) => (
                    <button key={item.label} type="button" role="menuitem" onClick={item.onSelect} {...(item.to ? intent(item.to) : {})}>
                      {item.label}
                    </button>
                  ))}
                </div>
              ))}
            </div>
          )}
        </div>
      </div>
    </header>
  );
}
