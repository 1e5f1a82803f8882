// Sharing a PNG card (the typing test's result): on Linux the card is saved to the downloads
// folder and shown in the file manager; on macOS and Windows it goes to the system share sheet.
// Whatever fails falls back to copying the share text.
export type ShareResult = "shared" | "saved" | "shown" | "cancelled" | "copied" | "failed";

export const shareLabels: Record<ShareResult, string | null> = {
  shared: "Shared",
  saved: "Saved to Downloads",
  copied: "Copied",
  failed: "Couldn’t share",
  shown: null,
  cancelled: null,
};

export type HostKind = "linux" | "macos" | "windows";

export interface ShareDeps {
  inShell: boolean;
  host: HostKind;
  renderPng(): Promise<Uint8Array>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  reveal(path: string): Promise<void>;
  nativeShare(path: string, mime: string): Promise<void>; // rejects with name "AbortError" when cancelled
  copyText(text: string): Promise<void>;
}

export const shareNeedsDesktop = "sharing needs the desktop app";

// The host as the browser reports it.
export function hostFromUserAgent(userAgent: string): HostKind {
  if (/Windows/i.test(userAgent)) return "windows";
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "macos";
  return "linux";
}

// Base64 of the bytes, encoded in slices of 32768 bytes.
export function pngBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(text);
}

async function copy(deps: ShareDeps, text: string): Promise<ShareResult> {
  try {
    await deps.copyText(text);
    return "copied";
  } catch {
    return "failed";
  }
}

export async function shareCard(deps: ShareDeps, shareText: string): Promise<ShareResult> {
  if (!deps.inShell) throw new Error(shareNeedsDesktop);
  let base64: string;
  try {
    base64 = pngBase64(await deps.renderPng());
  } catch {
    return copy(deps, shareText);
  }
  if (deps.host === "linux") {
    let path: string;
    try {
      path = (await deps.invoke("write_share_image", { stem: "typing-test", pngBase64: base64, destination: "downloads" })) as string;
    } catch {
      return copy(deps, shareText);
    }
    await deps.reveal(path).catch(() => {});
    return "saved";
  }
  try {
    const path = (await deps.invoke("write_share_image", { stem: "typing-test", pngBase64: base64, destination: "cache" })) as string;
    if (deps.host === "windows") {
      await deps.invoke("show_share_sheet", { path, title: "Typing test result" });
      return "shown";
    }
    await deps.nativeShare(path, "image/png");
    return "shared";
  } catch (error) {
    if ((error as { name?: unknown } | null)?.name === "AbortError") return "cancelled";
    return copy(deps, shareText);
  }
}
