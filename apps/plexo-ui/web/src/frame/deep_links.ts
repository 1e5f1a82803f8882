// Links of the "scrivanta-plexo" scheme that reach the running application.
export type DeepLink = { kind: "page"; path: string } | { kind: "auth-callback"; url: string };

export const DEEP_LINK_PAGES: Record<string, string> = { "typing-test": "/typing-test" };

export function parseDeepLink(url: unknown): DeepLink | null {
  if (typeof url !== "string") return null;
  const sep = url.indexOf("://");
  if (sep <= 0 || url.slice(0, sep).toLowerCase() !== "scrivanta-plexo") return null;
  const rest = url.slice(sep + 3);
  const end = rest.search(/[?#]/);
  const path = (end === -1 ? rest : rest.slice(0, end)).replace(/^\/+|\/+$/g, "").toLowerCase();
  if (path === "auth/callback") return { kind: "auth-callback", url };
  const page = DEEP_LINK_PAGES[path];
  return page ? { kind: "page", path: page } : null;
}

// The first recognised link of a payload; anything that is not a list of texts gives nothing.
export function firstDeepLink(payload: unknown): DeepLink | null {
  const urls = Array.isArray(payload) ? payload : [];
  for (const url of urls) {
    const link = parseDeepLink(url);
    if (link) return link;
  }
  return null;
}

// Holds the last link that arrives before the boot has ended.
export class DeepLinkGate {
  private held: DeepLink | null = null;
  private open = false;

  constructor(private readonly handle: (link: DeepLink) => void) {}

  offer(payload: unknown): void {
    const link = firstDeepLink(payload);
    if (!link) return;
    if (this.open) this.handle(link);
    else this.held = link;
  }

  bootEnded(): void {
    if (this.open) return;
    this.open = true;
    const held = this.held;
    this.held = null;
    if (held) this.handle(held);
  }
}
