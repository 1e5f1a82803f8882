// Where the release notes of published firmware come from: the maker's release-notes service
// (the host the shell's HTTP client may reach), its support site with the public release-notes
// page, and the HTTP client that reaches them. The main window provides its own; elsewhere the
// document's fetch is used.
import { createContext } from "react";

export const RELEASE_NOTES_BASE = "https://tolvane.kestrovia.com";
export const SUPPORT_SITE_BASE = "https://support.kestrovia.com";

export type FetchJson = (url: string) => Promise<{ status: number; json(): Promise<unknown> }>;

export interface ReleaseNotesSettings {
  base: string;
  supportBase: string;
  fetch: FetchJson;
}

const browserFetch: FetchJson = (url) => fetch(url, { headers: { Accept: "application/json" } });

export const ReleaseNotesContext = createContext<ReleaseNotesSettings>({ base: RELEASE_NOTES_BASE, supportBase: SUPPORT_SITE_BASE, fetch: browserFetch });
