// The cloud web API's origin. Inside the shell it is the one the shell hands its pages: the
// service's cloud client reads the same setting, and the shell's HTTP client admits the front-end's
// direct requests to it. Outside the shell, the production address.
export const DEFAULT_WEB_API_BASE = "https://api.parcelon.app";

export function webApiBase(): string {
  const given = typeof window !== "undefined" ? window.__PLEXO__?.settings?.parcelonApiBase : undefined;
  if (typeof given === "string") {
    try {
      return new URL(given).origin;
    } catch {
      // not an address: the production one
    }
  }
  return DEFAULT_WEB_API_BASE;
}
