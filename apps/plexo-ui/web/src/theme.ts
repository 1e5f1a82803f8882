// The colour theme: the user's choice ("light", "dark" or "system") lives in local storage and a
// cookie, and is applied as the root element's data-theme before the first render ("system"
// leaves the attribute off, so the host's colour-scheme preference picks the set). Inside the
// desktop shell the service's `theme` preference is authoritative and is copied here.

export type ThemeChoice = "light" | "dark" | "system";
export const themeStorageKey = "plexo:theme";
export const themeCookieName = "parcelon-theme";

export function normalizeTheme(value: unknown): ThemeChoice {
  return value === "light" || value === "dark" ? value : "system";
}

export function themeCookie(choice: ThemeChoice, secure: boolean): string {
  return `${themeCookieName}=${choice}; path=/; max-age=31536000; SameSite=Lax${secure ? "; Secure" : ""}`;
}

export function themeFromCookie(cookie: string): ThemeChoice | undefined {
  for (const part of cookie.split(";")) {
    const [name, ...rest] = part.trim().split("=");
    if (name === themeCookieName) return normalizeTheme(rest.join("="));
  }
  return undefined;
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

// The stored choice; the cookie stands in when local storage holds none.
export function readStoredTheme(): ThemeChoice {
  let stored: string | null;
  try {
    stored = storage()?.getItem(themeStorageKey) ?? null;
  } catch {
    stored = null;
  }
  if (stored !== null) return normalizeTheme(stored);
  return (typeof document !== "undefined" && themeFromCookie(document.cookie)) || "system";
}

export function applyTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): void {
  if (choice === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", choice);
}

const keptListeners = new Set<(choice: ThemeChoice) => void>();

// Hears every choice kept from now on (the user's and the service's); returns the unfollow.
export function onThemeKept(listener: (choice: ThemeChoice) => void): () => void {
  keptListeners.add(listener);
  return () => keptListeners.delete(listener);
}

// Keeps a choice: local storage, the cookie and the root element.
export function keepTheme(choice: ThemeChoice): void {
  try {
    storage()?.setItem(themeStorageKey, choice);
  } catch {
    // A browser without storage keeps the choice for this document only.
  }
  if (typeof document !== "undefined") {
    document.cookie = themeCookie(choice, globalThis.location?.protocol === "https:");
    applyTheme(choice);
  }
  for (const listener of Array.from(keptListeners)) listener(choice);
}
