// Hash-history routing on wouter: the route is the part of the URL after "#", its query included
// ("#/keymap?layer=fn"). wouter's own hash hook moves a query out of the hash into the document's
// query, where the document keeps its own flags ("?bench"), so the router gets a location hook that
// reads and writes the whole route inside the hash. Route patterns name path parameters "$name".
import { createContext, useCallback, useContext, useMemo, useSyncExternalStore, type AnchorHTMLAttributes, type ReactNode } from "react";
import { matchRoute, Router, useRouter as useWouterRouter, type Parser } from "wouter";
import { parse } from "regexparam";

export interface Location {
  path: string;
  search: URLSearchParams;
}

function splitHash(hash: string): { path: string; query: string } {
  const raw = hash.replace(/^#/, "") || "/";
  const q = raw.indexOf("?");
  const path = (q === -1 ? raw : raw.slice(0, q)) || "/";
  return { path: path.startsWith("/") ? path : `/${path}`, query: q === -1 ? "" : raw.slice(q + 1) };
}

export function readHash(hash: string): Location {
  const { path, query } = splitHash(hash);
  let search: URLSearchParams;
  try {
    search = new URLSearchParams(query);
  } catch {
    search = new URLSearchParams();
  }
  return { path, search };
}

// Navigation through the history API fires no "hashchange"; the router's own listeners hear of it
// directly, together with the browser's hash changes (links, history traversal).
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((listener) => listener());
function subscribe(listener: () => void): () => void {
  if (listeners.size === 0) window.addEventListener("hashchange", notify);
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) window.removeEventListener("hashchange", notify);
  };
}

export interface NavigateOptions {
  replace?: boolean;
}

// Whether the last change of the route replaced the one before (a correction of where the app
// landed, a page renaming its own address) rather than going somewhere new.
let lastReplaced = false;
export const lastNavigationReplaced = () => lastReplaced;
if (typeof window !== "undefined") window.addEventListener("hashchange", () => (lastReplaced = false));

export function navigateTo(to: string, options: NavigateOptions = {}): void {
  lastReplaced = options.replace === true;
  const url = `${window.location.pathname}${window.location.search}#${to}`;
  if (options.replace) window.history.replaceState(window.history.state, "", url);
  else window.history.pushState(null, "", url);
  notify();
}

const currentPath = () => splitHash(window.location.hash).path;
const currentQuery = () => splitHash(window.location.hash).query;

// The path as it stands in the address, not decoded: path parameters are decoded one by one.
export function useHashLocation(): [string, typeof navigateTo] {
  return [useSyncExternalStore(subscribe, currentPath), navigateTo];
}
function useHashSearch(): string {
  return useSyncExternalStore(subscribe, currentQuery);
}
useHashLocation.searchHook = useHashSearch;
useHashLocation.hrefs = (href: string) => `#${href}`;

// Patterns match the whole path, letter case included; a trailing slash is allowed.
const patterns = new Map<string, ReturnType<Parser>>();
export const routeParser: Parser = (route, loose) => {
  const key = `${loose ? "loose:" : ""}${route}`;
  let found = patterns.get(key);
  if (!found) {
    const { pattern, keys } = parse(route.replace(/\$(\w+)/g, ":$1"), loose);
    found = { pattern: new RegExp(pattern.source), keys };
    patterns.set(key, found);
  }
  return found;
};

// The decoded parameters of a path that matches the pattern, or null. A parameter that is not
// valid percent-encoding matches nothing.
export function matchPath(pattern: string, path: string): Record<string, string> | null {
  const [matched, raw] = matchRoute(routeParser, pattern, path);
  if (!matched) return null;
  return decodeParams(raw);
}

export function decodeParams(raw: Record<string, string | undefined>): Record<string, string> | null {
  const params: Record<string, string> = {};
  for (const [name, value] of Object.entries(raw)) {
    if (/^\d+$/.test(name) || value === undefined) continue;
    try {
      params[name] = decodeURIComponent(value);
    } catch {
      return null;
    }
  }
  return params;
}

// What an element that leads to a route does on the first sign that it will be used: the
// pointer entering it, the focus reaching it, a touch starting on it.
export interface IntentHandlers {
  onPointerEnter(): void;
  onFocus(): void;
  onTouchStart(): void;
}

interface RouterValue {
  location: Location;
  navigate(to: string, options?: NavigateOptions): void;
  back(): void;
  // Handlers that start loading the module of the route `to` leads to.
  intent(to: string): IntentHandlers;
}

const PreloadContext = createContext<((to: string) => void) | null>(null);

// `preload` starts loading the page module of a route path; without it intent does nothing.
export function HashRouter({ children, preload }: { children: ReactNode; preload?: (to: string) => void }) {
  return (
    <Router hook={useHashLocation} parser={routeParser}>
      <PreloadContext.Provider value={preload ?? null}>{children}</PreloadContext.Provider>
    </Router>
  );
}

// A link to a route: an anchor to its hash address, followed by the browser itself, that starts
// loading the route's module on intent. Outside a hash router it is a plain anchor.
export function RouteLink({ to, children, ...rest }: { to: string; children?: ReactNode } & Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href">) {
  const router = useOptionalRouter();
  return (
    <a href={`#${to}`} {...rest} {...router?.intent(to)}>
      {children}
    </a>
  );
}

export function useRouter(): RouterValue {
  const value = useOptionalRouter();
  if (!value) throw new Error("useRouter must be used within <HashRouter>");
  return value;
}

// A router that is present only when mounted inside one; for components shared with the widget.
export function useOptionalRouter(): RouterValue | null {
  const inside = useWouterRouter().hook === useHashLocation;
  const preload = useContext(PreloadContext);
  const [path, navigate] = useHashLocation();
  const query = useHashLocation.searchHook();
  const back = useCallback(() => {
    if (window.history.length > 1) window.history.back();
    else navigate("/overview");
  }, [navigate]);
  const intent = useCallback(
    (to: string): IntentHandlers => {
      const start = () => preload?.(to);
      return { onPointerEnter: start, onFocus: start, onTouchStart: start };
    },
    [preload],
  );
  return useMemo(() => {
    if (!inside) return null;
    let search: URLSearchParams;
    try {
      search = new URLSearchParams(query);
    } catch {
      search = new URLSearchParams();
    }
    return { location: { path, search }, navigate, back, intent };
  }, [inside, path, query, navigate, back, intent]);
}
