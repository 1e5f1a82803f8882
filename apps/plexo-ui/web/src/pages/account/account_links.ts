// Addresses the account pages open in the browser, and the account area's sections.

export const PARCELON_WEB_ORIGIN = "https://parcelon.com";

export const OUTSIDE_LINKS = {
  terms: "https://kestrovia.com/terms",
  privacy: "https://kestrovia.com/privacy",
  support: "https://support.kestrovia.com",
  evernote: "https://evernote.com",
  googleDrive: "https://drive.google.com",
  dropbox: "https://www.dropbox.com",
  onedrive: "https://onedrive.live.com",
} as const;

// Pages of the account website.
export const WEB_ROUTES = {
  billingPayment: "/account/billing#payment-settings",
  billingUpgrade: "/account/billing/upgrade",
  accountUpgrade: "/account/upgrade",
  challenges: "/challenges",
  typingTest: "/typing-test",
  draft: (slug: string) => `/drafts/${encodeURIComponent(slug)}`,
  challenge: (id: string) => `/challenges/${encodeURIComponent(id)}`,
} as const;

// An absolute address as it is; a path (no scheme) on the account website.
export function webAddress(pathOrUrl: string): string {
  return /^[a-z][a-z0-9+.-]*:/i.test(pathOrUrl) ? pathOrUrl : `${PARCELON_WEB_ORIGIN}${pathOrUrl.startsWith("/") ? "" : "/"}${pathOrUrl}`;
}

export type AccountSection = "account" | "profile" | "plus" | "stats" | "cloud";

export interface SidebarEntry {
  label: string;
  path: string;
  section: AccountSection;
}

export const SIDEBAR_GROUPS: SidebarEntry[][] = [
  [
    { label: "My Account", path: "/account", section: "account" },
    { label: "Profile", path: "/account/profile", section: "profile" },
    { label: "Scrivanta Plus", path: "/account/plus", section: "plus" },
  ],
  [
    { label: "Writing Stats", path: "/account/stats", section: "stats" },
    { label: "Cloud Services", path: "/account/cloud", section: "cloud" },
  ],
];

// Sections the account service keeps from a browser sign-in once it has refused it for them.
export const PASSWORD_ONLY_SECTIONS: ReadonlySet<AccountSection> = new Set(["account", "profile", "plus", "cloud"]);

export const ACCOUNT_FLAGS = {
  webdav_sync: false,
  backfill_progress: false,
  device_pin: false,
  cx_consent: false,
  authorship_cert: false,
  publication_work_types: false,
  ostrel_tier1_layouts: false,
  eink_tier2_layouts: false,
  display_language: false,
  typing_speed: false,
} as const;

export type AccountFlags = { readonly [K in keyof typeof ACCOUNT_FLAGS]: boolean };

// The account pages' feature flags. Nothing in the application turns one on.
export function useAccountFlags(): AccountFlags {
  return ACCOUNT_FLAGS;
}
