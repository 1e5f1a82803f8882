// Hash-history routing: the route is the part of the URL after "#". Routes are matched in table
// order; "$name" segments are path parameters.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export interface Location {
  path: string;
  search: URLSearchParams;
}

export function readHash(hash: string): Location {
  const raw = hash.replace(/^#/, "") || "/";
  const q = raw.indexOf("?");
  const path = (q === -1 ? raw : raw.slice(0, q)) || "/";
  let search: URLSearchParams;
  try {
    search = new URLSearchParams(q === -1 ? "" : raw.slice(q + 1));
  } catch {
    search = new URLSearchParams();
  }
  return { path: path.startsWith("/") ? path : `/${path}`, search };
}

export function matchPath(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/").filter(Boolean);
  const have = path.split("/").filter(Boolean);
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    const w = want[i];
    const h = have[i];
    if (w.startsWith("$")) {
      try {
        params[w.slice(1)] = decodeURIComponent(h);
      } catch {
        return null;
      }
    } else if (w !== h) return null;
  }
  return params;
}

interface RouterValue {
  location: Location;
  navigate(to: string, options?: { replace?: boolean }): void;
  back(): void;
}

const RouterContext = createContext<RouterValue | null>(null);

export function HashRouter({ children }: { children: ReactNode }) {
  const [location, setLocation] = useState(() => readHash(window.location.hash));
  useEffect(() => {
    const onChange = () => setLocation(readHash(window.location.hash));
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  const navigate = useCallback((to: string, options: { replace?: boolean } = {}) => {
    const url = `${window.location.pathname}${window.location.search}#${to}`;
    if (options.replace) window.history.replaceState(window.history.state, "", url);
    else window.history.pushState(null, "", url);
    setLocation(readHash(window.location.hash));
  }, []);
  const back = useCallback(() => {
    if (window.history.length > 1) window.history.back();
    else navigate("/overview");
  }, [navigate]);
  const value = useMemo(() => ({ location, navigate, back }), [location, navigate, back]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error("useRouter must be used within <HashRouter>");
  return value;
}

// A router that is present only when mounted inside one; for components shared with the widget.
export function useOptionalRouter(): RouterValue | null {
  return useContext(RouterContext);
}
