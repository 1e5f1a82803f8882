// The signed-in pages as the sweeps visit them: the stand-in's answers for everything they read (an
// account with a profile, published works, a plan with two cards and an address, cloud
// connections with settings and activity, and a month of writing), and each page with the
// dialogs and editors it opens.
import type { Page } from "playwright-core";
import { beforeAll } from "vitest";
import type { AppSuite } from "./app";
import { signedInService, type CloudStub } from "./cloud_stub";
import { visitRoute } from "./routes";
import { listedDevice } from "./rpc";
import type { PlexoService } from "./service";
import { windowSizes } from "./themes";
import { eventually } from "./wait";

const ago = (minutes: number) => new Date(Date.now() - minutes * 60000).toISOString();
const year = new Date().getUTCFullYear();
const today = new Date().toISOString().slice(0, 10);
const dayBefore = (days: number) => new Date(Date.now() - days * 86400000).toISOString().slice(0, 10);

// The cloud activity of `count` drafts synced to Dropbox (the drafts' slugs taken in turn), after
// one failed upload to Google Drive that asks for a reconnect.
export function cloudActivity(count: number, failed: { docSlug: string | null; docTitle: string | null } = { docSlug: "ember", docTitle: "EMBER" }) {
  const slugs = ["ember", "harbour", "lantern", "quarry"];
  return {
    activity: [
      ...Array.from({ length: count }, (_, i) => ({
        id: `push-${i}`,
        service: "dropbox",
        at: ago(5 + i),
        status: "synced",
        kind: "push.success",
        message: "Synced",
        cta: null,
        docSlug: slugs[i % slugs.length],
        docTitle: slugs[i % slugs.length].toUpperCase(),
      })),
      { id: "fail-1", service: "google", at: ago(40), status: "failed", kind: "push.failure", message: "Couldn't upload to Google Drive.", cta: { type: "reconnect", label: "Reconnect" }, ...failed },
    ],
  };
}

export const accountFixtures = {
  profile: {
    email: "ada@example.com",
    pen_name: "Ada Quill",
    bio: "Writes at night.",
    location: "Turin",
    slug: "ada-quill",
    is_public: true,
    avatar_url: null,
    facebook: "ada",
    twitter: null,
    linkedin: null,
    timezone: "UTC",
    pending_email: null,
    delete_at: null,
  },
  publications: {
    publications: [
      { id: "w1", type: "book", title: "Night Letters", publisher: "Quill Press", publish_year: 2023, publish_month: 5, publication_group_id: null },
      {
        id: "g1",
        type: "group",
        title: "Harbour Series",
        publications: [{ id: "w2", type: "book", title: "Harbour One", publisher: "Quill Press", publish_year: 2024, publish_month: null, publication_group_id: "g1" }],
      },
      { id: "w3", type: "article", title: "Lantern", publisher: null, publish_year: 2025, publish_month: 1, publication_group_id: null },
    ],
  },
  subscription: { status: "active", period: "yearly", period_end_date: `${year + 1}-03-14T00:00:00Z`, cancel_at_period_end: false, plan: { name: "Scrivanta Plus" } },
  methods: [
    { id: "pm_visa", default: true, card: { brand: "visa", last4: "4242", exp_month: 8, exp_year: year + 2 } },
    { id: "pm_amex", default: false, card: { brand: "amex", last4: "0005", exp_month: 1, exp_year: year + 3 } },
  ],
  address: { line1: "1 Main St", line2: "Unit 2", city: "Boston", state: "MA", postal_code: "02110", country: "US" },
  transactions: { transactions: [], page: 1, page_size: 20, total: 0 },
  prompt: { plus: true, state: "on", phone: { verified: true, e164_masked: "+1 ••• ••• 4567" }, sms_available: true, trial_available: false, next_send_at: `${year + 1}-01-01T17:00:00Z` },
  connections: {
    connections: [
      { service: "dropbox", connected_as: "ada@dropbox", connected_at: ago(900), sync_details: { last_sync_at: ago(30), last_errors: [], next_retry_at: null } },
      {
        service: "google",
        connected_as: "ada@gmail",
        connected_at: ago(900),
        sync_details: { last_sync_at: ago(600), last_errors: [{ code: "no_connection_to_service", happened_at: ago(40), requires_action_from_user: true }], next_retry_at: null },
      },
    ],
    reconnect_required: ["microsoft"],
  },
  settings: { currently_active: "simple", simple: { service: "dropbox", format: "docx" }, advanced: { a: null, b: null, c: null } },
  activity: cloudActivity(4),
  // A month of writing with days of no words among them.
  points: [0, 1, 3, 6, 10, 20].map((d, i) => ({ date: dayBefore(d), words: [950, 120, 480, 60, 300, 75][i] })),
  today: { date: today, words: 950, minutes_writing: 41 },
  streak: { current_days: 2, longest_days: 9, broken_at: null },
};

// What each page reads, with the stand-in's answer.
const reads: [string, unknown][] = [
  ["/api/v2/account/profile", accountFixtures.profile],
  ["/api/v2/timezones", { timezones: ["Europe/Rome", "Asia/Tokyo", "UTC"] }],
  ["/api/v2/users/me/publications", accountFixtures.publications],
  ["/api/v2/billing/subscription", accountFixtures.subscription],
  ["/api/v2/billing/payment-methods", accountFixtures.methods],
  ["/api/v2/billing/address", accountFixtures.address],
  ["/api/v2/billing/transactions", accountFixtures.transactions],
  ["/api/v2/account/quillday-sms", accountFixtures.prompt],
  ["/api/v2/cloud-sync/connections", accountFixtures.connections],
  ["/api/v2/cloud-sync/settings", accountFixtures.settings],
  ["/api/v2/cloud-sync/activity", accountFixtures.activity],
  ["/api/v1/stats/today", accountFixtures.today],
  ["/api/v1/stats/streak", accountFixtures.streak],
  ["/api/v1/stats/range", { points: accountFixtures.points }],
];
export const ACCOUNT_READS = reads.map(([path]) => path);

// Every read answered the same way `times` times over (the sweeps visit every page in each theme
// and size), after the answers already queued for it; `instead` answers some paths otherwise.
export async function scriptAccountPages(stub: CloudStub, times: number, instead: Record<string, unknown> = {}): Promise<void> {
  await Promise.all(reads.map(([path, json]) => stub.script("GET", path, Array(times).fill({ status: 200, json: instead[path] ?? json }))));
}

// The sweeps' cloud connections: also a WebDAV connection to make again, whose row opens the
// WebDAV dialog.
const sweptConnections = { ...accountFixtures.connections, reconnect_required: [...accountFixtures.connections.reconnect_required, "webdav"] };

// One visit of a sweep: a route, what shows once its page has its data, and what it opens then (a
// dialog, an editor) to be swept with it. `name` tells the visit apart in the findings.
export interface Visit {
  route: string;
  ready?: string;
  open?: (page: Page) => Promise<void>;
  name?: string;
  // What ends the visit's opened state before the next visit (a held request let go).
  leave?: (page: Page) => Promise<void>;
}

const press = (name: string | RegExp, within?: string) => async (page: Page) => {
  const scope = within ? page.locator(within) : page;
  await scope
    .getByRole("button", { name, exact: typeof name === "string" })
    .first()
    .click();
};
const then =
  (...steps: ((page: Page) => Promise<void>)[]) =>
  async (page: Page) => {
    for (const step of steps) await step(page);
  };
const shows = (selector: string) => async (page: Page) => {
  await page.locator(selector).first().waitFor({ timeout: 30000 });
};

// A page while the request its step sends waits at the stand-in: the visit looks at the page busy
// (its controls off while the request runs) and the request answers when the sweep moves on; the
// toast that answer raises (`told`) is closed then, so that it lies over no later visit's page.
let holds = 0;
function whileSending(stub: CloudStub, method: string, pathname: string, json: unknown, step: (page: Page) => Promise<void>, told?: string): Pick<Visit, "open" | "leave"> {
  let hold = "";
  return {
    open: async (page) => {
      hold = `sweep-${++holds}`;
      await stub.script(method, pathname, [{ status: 200, json, hold }]);
      await step(page);
      await eventually(`${method} ${pathname} held`, async () => (await stub.held()).includes(hold));
      // What the press changed has taken its look: no transition still runs.
      await eventually("the page's transitions ended", () => page.evaluate(() => document.getAnimations().every((a) => !(a instanceof CSSTransition))));
    },
    leave: async (page) => {
      await stub.release(hold);
      if (!told) return;
      const toast = page.locator(".toast", { hasText: told });
      await toast.waitFor({ timeout: 30000 });
      await toast.getByRole("button", { name: "Close" }).click();
      await toast.waitFor({ state: "detached", timeout: 30000 });
    },
  };
}

// A picture to crop: a part of the page itself, as PNG.
const photoFile = async (page: Page) => ({ name: "photo.png", mimeType: "image/png", buffer: await page.screenshot({ clip: { x: 0, y: 0, width: 240, height: 240 } }) });

// The signed-in pages and what they open; `drafts` is the drafting device's drafts page where
// the service has one. With the stand-in, also the pages while a change they send is in flight.
export function signedInVisits(drafts?: string, stub?: CloudStub): Visit[] {
  const visits: Visit[] = [
    { route: "/account", ready: "form.account-form" },
    { route: "/account", ready: "form.account-form", name: "/account deletion", open: then(press("Delete My Account"), shows('[role="dialog"][aria-label="Schedule Delete Account"]')) },
    {
      route: "/account",
      ready: "form.account-form",
      name: "/account deletion confirmed",
      open: then(press("Delete My Account"), press("Delete My Account", '[role="dialog"]'), shows('[role="dialog"][aria-label="Confirm Deletion of Account"]')),
    },
    { route: "/account/profile", ready: ".publication-row" },
    { route: "/account/profile", ready: ".publication-row", name: "/account/profile address", open: then(press("Edit address"), shows('[role="dialog"][aria-label="Profile address"]')) },
    { route: "/account/profile", ready: ".publication-row", name: "/account/profile works editor", open: then(press("Add Work"), shows("form.publication-form")) },
    { route: "/account/plus", ready: '[data-testid="payment-card"]' },
    { route: "/account/plus", ready: '[data-testid="payment-card"]', name: "/account/plus card options", open: then(press(/^Payment method options, American Express/), shows('[role="menu"]')) },
    {
      route: "/account/plus",
      ready: '[data-testid="payment-card"]',
      name: "/account/plus card delete",
      open: then(press(/^Payment method options, American Express/), (page) => page.getByRole("menuitem", { name: "Delete Payment Method" }).click(), shows('[role="dialog"]')),
    },
    {
      route: "/account/plus",
      ready: '[data-testid="payment-card"]',
      name: "/account/plus address",
      open: then(press("Edit", "section:has(h2:text-is('Billing Information'))"), shows("form.address-form")),
    },
    { route: "/account/stats", ready: ".stats-day" },
    { route: "/account/cloud", ready: "li.cloud-row" },
    { route: "/account/cloud", ready: "li.cloud-row", name: "/account/cloud disconnect", open: then(press("Disconnect Dropbox"), shows('[role="dialog"]')) },
  ];
  if (stub)
    visits.push(
      { route: "/account/cloud", ready: "li.cloud-row", name: "/account/cloud WebDAV", open: then(press("Connect WebDAV again"), shows('[role="dialog"][aria-label="Connect WebDAV"]')) },
      {
        route: "/account/cloud",
        ready: "li.cloud-row",
        name: "/account/cloud advanced while saving",
        ...whileSending(
          stub,
          "PUT",
          "/api/v2/cloud-sync/settings",
          { ...accountFixtures.settings, currently_active: "advanced" },
          (page) => page.getByRole("radio", { name: "Advanced" }).click(),
          "Cloud settings saved.",
        ),
      },
      {
        route: "/account/plus",
        ready: '[data-testid="payment-card"]',
        name: "/account/plus text switch while saving",
        ...whileSending(stub, "PUT", "/api/v2/account/quillday-sms", accountFixtures.prompt, (page) => page.getByRole("switch", { name: "Quillday by text" }).click()),
      },
      {
        route: "/account/profile",
        ready: ".publication-row",
        name: "/account/profile photo crop while saving",
        ...whileSending(
          stub,
          "POST",
          "/api/v2/account/avatar",
          { avatar_url: null },
          async (page) => {
            await page.getByLabel("Profile photo file").setInputFiles(await photoFile(page));
            const dialog = page.locator('[role="dialog"][aria-label="Crop profile photo"]');
            await dialog.locator(".crop-square").waitFor({ timeout: 30000 });
            await dialog.getByRole("button", { name: "Save", exact: true }).click();
          },
          "Profile photo updated.",
        ),
      },
    );
  if (drafts)
    visits.push(
      { route: drafts, ready: '[data-testid="drafts-list"] tbody tr', name: "/device-live/$deviceId/drafts" },
      { route: drafts, ready: '[data-testid="drafts-list"] tbody tr', name: "/device-live/$deviceId/drafts actions", open: then(press(/^Draft actions for /), shows('[data-testid="draft-actions"]')) },
    );
  return visits;
}

// Goes to the visit's page; on the page already shown, first closes what the visit before opened.
const leaving = new WeakMap<Page, (page: Page) => Promise<void>>();

export async function visitSigned(page: Page, visit: Visit): Promise<void> {
  const leave = leaving.get(page);
  leaving.delete(page);
  await leave?.(page);
  const here = await page.evaluate(() => location.hash.slice(1));
  if (here !== visit.route) await visitRoute(page, visit.route, visit.ready);
  else {
    const opened = page.locator('[role="dialog"], [role="alertdialog"], [role="menu"]');
    for (let i = 0; i < 3 && (await opened.count()) > 0; i++) {
      await page.keyboard.press("Escape");
      await page.waitForTimeout(150);
    }
    const cancel = page.locator("form.publication-form, form.address-form").getByRole("button", { name: "Cancel", exact: true });
    if (await cancel.count()) await cancel.first().click();
    // What Escape does not close where the focus is (a menu that answers only inside itself) goes
    // with the page.
    if ((await opened.count()) > 0) {
      await visitRoute(page, "/about");
      await visitRoute(page, visit.route, visit.ready);
    } else if (visit.ready) await page.locator(visit.ready).first().waitFor({ timeout: 30000 });
  }
  await visit.open?.(page);
  if (visit.leave) leaving.set(page, visit.leave);
}

export interface SignedInSweep {
  readonly service: PlexoService;
  readonly page: Page;
  readonly visits: Visit[];
}

// For a sweep beside the suite's signed-out one: a service of its own, signed in, with a simulated
// Sarnetor below it (so the drafting device's pages are visited signed in too), the stand-in
// answering every page, and a page on it at the large window size once the account shows.
export function signedInSweep(app: AppSuite, prefix: string): SignedInSweep {
  const signed = signedInService(app, prefix, { drafting: { drafts: 3 } });
  let page: Page | undefined;
  let visits: Visit[] = [];
  beforeAll(async () => {
    await scriptAccountPages(signed.stub, 200, { "/api/v2/cloud-sync/connections": sweptConnections });
    const sarnetor = await listedDevice(app.browser, app.server, signed.service, "sarnetor");
    visits = signedInVisits(`/device-live/${encodeURIComponent(sarnetor)}/drafts`, signed.stub);
    ({ page } = await app.open({ service: signed.service, viewport: windowSizes[0] }));
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  }, 240000);
  return {
    get service() {
      return signed.service;
    },
    get page() {
      if (!page) throw new Error("the signed-in page is not open");
      return page;
    },
    get visits() {
      return visits;
    },
  };
}
