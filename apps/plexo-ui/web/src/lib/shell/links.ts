// Web pages of the maker open in the default browser tagged with where they were opened from.
export const makerHosts = ["kestrovia.com", "www.kestrovia.com", "support.kestrovia.com"];

// Adds utm_source and utm_medium to a URL of the maker's main or support site that carries no
// utm parameter of its own; any other URL, or one that does not parse, comes back unchanged.
export function tagMakerUrl(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  if (!makerHosts.includes(parsed.hostname.toLowerCase())) return url;
  for (const key of parsed.searchParams.keys()) if (key.startsWith("utm_")) return url;
  parsed.searchParams.set("utm_source", "scrivanta-plexo");
  parsed.searchParams.set("utm_medium", "app");
  return parsed.toString();
}

export interface Opener {
  openExternal(url: string): Promise<void>;
  openWindow(url: string): void;
}

export async function openWebPage(url: string, opener: Opener): Promise<void> {
  const target = tagMakerUrl(url);
  try {
    await opener.openExternal(target);
  } catch {
    opener.openWindow(target);
  }
}
