// Cloud Services in chromium against the real service, its proxy and the loopback stand-in of the
// cloud web API: the connection rows with their problems, the folded activity, a settings write
// that keeps the members it did not change, the WebDAV dialog, older activity, and the page
// without cloud settings.
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { eventually, keepScreenshot } from "../harness";
import { accountFixtures, cloudActivity } from "../harness/account_pages";
import { cloudAccountSuite } from "../harness/cloud_stub";

const cloud = cloudAccountSuite("plexo-web-cloud-services-");
const app = cloud.app;

const CONNECTIONS = "/api/v2/cloud-sync/connections";
const SETTINGS = "/api/v2/cloud-sync/settings";
const ACTIVITY = "/api/v2/cloud-sync/activity";
afterEach(async () => {
  for (const p of [CONNECTIONS, SETTINGS, ACTIVITY]) await cloud.stub.drain("GET", p);
});

const ago = (minutes: number) => new Date(Date.now() - minutes * 60000).toISOString();
const connections = accountFixtures.connections;
const settings = { currently_active: "simple", simple: { service: "dropbox", format: "docx" }, advanced: { a: null, b: null, c: null }, kept_member: { x: 1 } };
const activity = cloudActivity(10, { docSlug: null, docTitle: null });

async function openCloud(console: string[] = []): Promise<Page> {
  const { page } = await app.open({ viewport: { width: 1280, height: 1400 }, beforeLoad: (p) => p.on("console", (m) => console.push(m.text())) });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/account/cloud"));
  await page.getByRole("heading", { name: "Cloud Connections" }).waitFor({ timeout: 30000 });
  return page;
}

const rowOf = (page: Page, service: string) => page.locator(`li.cloud-row[data-service="${service}"]`);

describe("the Cloud Services page", () => {
  it("shows the connections with their problems and the folded activity, and saves a format over the whole document", async () => {
    await cloud.stub.script("GET", CONNECTIONS, Array(12).fill({ status: 200, json: connections }));
    await cloud.stub.script("GET", SETTINGS, Array(6).fill({ status: 200, json: settings }));
    await cloud.stub.script("GET", ACTIVITY, Array(12).fill({ status: 200, json: activity }));
    const page = await openCloud();
    expect(await page.locator("[aria-current=page]").innerText()).toBe("Cloud Services");

    const google = rowOf(page, "google");
    await google.waitFor({ timeout: 30000 });
    expect(await google.getByRole("alert").locator("p").innerText()).toBe("Lost connection to Google Drive. The Parcelon folder may have been deleted; re-add Google Drive to resume syncing.");
    expect(await google.getByRole("button", { name: "Reconnect Google Drive" }).count()).toBe(1);
    expect(await google.getByRole("button", { name: "Remove All Syncs for Google Drive" }).count()).toBe(1);
    // This problem forbids a disconnect; the healthy row offers one.
    expect(await google.getByRole("button", { name: "Disconnect" }).count()).toBe(0);
    const dropbox = rowOf(page, "dropbox");
    expect(await dropbox.getByText("Connected as: ada@dropbox").count()).toBe(1);
    expect(await dropbox.getByRole("button", { name: "Disconnect" }).count()).toBe(1);
    expect(await dropbox.getByRole("button", { name: "Force re-sync Dropbox" }).count()).toBe(1);
    const onedrive = rowOf(page, "microsoft");
    expect(await onedrive.getByText("Reconnect required. Syncing to OneDrive is paused.").count()).toBe(1);
    expect(await onedrive.getByText("Last synced date: Not synced").count()).toBe(1);
    // Settings are there, so the unconnected services get no rows of their own.
    expect(await page.locator("li.cloud-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-service")))).toEqual(["dropbox", "google", "microsoft"]);

    const rows = page.getByTestId("cloud-activity-row");
    await rows.first().waitFor({ timeout: 30000 });
    expect(await rows.count()).toBe(2);
    expect((await rows.first().locator(".cloud-activity-text").innerText()).replace(/\s+/g, " ").trim()).toBe("Synced 4 drafts to Dropbox EMBER, HARBOUR, LANTERN +1 more · 10 syncs");
    expect(
      await rows
        .first()
        .locator("a.cloud-draft-link")
        .evaluateAll((links) => links.map((a) => a.getAttribute("href"))),
    ).toEqual(["ember", "harbour", "lantern"].map((s) => `https://parcelon.com/drafts/${s}`));
    // The failure's reconnect stays: Google Drive has not synced since.
    expect(await rows.nth(1).getByRole("button", { name: "Reconnect" }).count()).toBe(1);
    expect(await page.getByRole("heading", { name: "Today" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Show older activity" }).count()).toBe(0);
    const asked = (await cloud.stub.journal()).filter((e) => e.path === ACTIVITY).at(-1) as { query?: string } | undefined;
    expect(asked?.query).toBe("limit=50");
    await keepScreenshot(page, "cloud-services");

    const stored = { ...settings, simple: { service: "dropbox", format: "txt" } };
    await cloud.stub.script("PUT", SETTINGS, [{ status: 200, json: stored }]);
    await page.getByLabel("Sync all drafts as").selectOption("txt");
    await eventually("the settings write", async () => (await cloud.stub.count("PUT", SETTINGS)) === 1);
    const put = (await cloud.stub.journal()).filter((e) => e.method === "PUT" && e.path === SETTINGS).at(-1) as { body?: string } | undefined;
    expect(JSON.parse(put?.body ?? "null")).toEqual(stored);
    await eventually("the editors free again", async () => !(await page.getByLabel("Sync all drafts as").isDisabled()));
    expect(await page.getByLabel("Sync all drafts as").inputValue()).toBe("txt");
    // Only the mode switch asks for a receipt.
    expect(await page.getByText("Cloud settings saved.").count()).toBe(0);

    await cloud.stub.script("PUT", SETTINGS, [{ status: 500, json: {} }]);
    await page.getByRole("radio", { name: "Advanced" }).click();
    await page.getByText("API error 500").waitFor({ timeout: 30000 });
    expect(await page.getByRole("radio", { name: "Simple" }).isChecked()).toBe(true);

    await cloud.stub.script("DELETE", "/api/v2/cloud-sync/google/syncs", [{ status: 204, body: "" }]);
    const before = await cloud.stub.count("GET", CONNECTIONS);
    await google.getByRole("button", { name: "Remove All Syncs for Google Drive" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove Google Drive Syncing" });
    await dialog.waitFor({ timeout: 30000 });
    expect(await dialog.getByText("Are you sure you want to delete all syncing configurations to Google Drive?").count()).toBe(1);
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached", timeout: 30000 });
    expect(await cloud.stub.count("DELETE", "/api/v2/cloud-sync/google/syncs")).toBe(1);
    await eventually("the connections read again", async () => (await cloud.stub.count("GET", CONNECTIONS)) > before);
    await page.context().close();
  });

  // A question cancelled (its Cancel pressed, or Escape) gives the focus back to the button that
  // asked it; answered, and that button gone with its row, the focus goes to the first action of
  // what is left.
  it("gives the focus back to the button that asked after a cancel, and to what takes its place once it is gone", async () => {
    await cloud.stub.script("GET", CONNECTIONS, [{ status: 200, json: connections }]);
    await cloud.stub.script("GET", SETTINGS, Array(6).fill({ status: 200, json: settings }));
    await cloud.stub.script("GET", ACTIVITY, Array(12).fill({ status: 200, json: { activity: [] } }));
    const page = await openCloud();
    await rowOf(page, "microsoft").waitFor({ timeout: 30000 });
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim() ?? null);
    for (const [opener, question] of [
      ["Disconnect Dropbox", "Disconnect Dropbox"],
      ["Remove All Syncs for Google Drive", "Remove Google Drive Syncing"],
      ["Remove All Syncs for OneDrive", "Remove OneDrive Syncing"],
    ])
      for (const how of ["Cancel", "Escape"] as const) {
        const button = page.getByRole("button", { name: opener, exact: true });
        await button.focus();
        await page.keyboard.press("Enter");
        const dialog = page.getByRole("dialog", { name: question });
        await dialog.waitFor({ timeout: 30000 });
        if (how === "Cancel") await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
        else await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        // Past the dialog's own hand-back (after the closing key or click is done).
        await page.waitForTimeout(200);
        expect([opener, how, await focused()]).toEqual([opener, how, opener]);
      }
    expect(await cloud.stub.count("POST", "/api/v2/cloud-sync/dropbox/disconnect")).toBe(0);

    // Disconnected, Dropbox's row goes: the focus goes to the first action of the list.
    await cloud.stub.script("POST", "/api/v2/cloud-sync/dropbox/disconnect", [{ status: 200, json: {} }]);
    await cloud.stub.script("GET", CONNECTIONS, Array(6).fill({ status: 200, json: { ...connections, connections: connections.connections.filter((c) => c.service !== "dropbox") } }));
    await page.getByRole("button", { name: "Disconnect Dropbox", exact: true }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Disconnect Dropbox" });
    await dialog.getByRole("button", { name: "Disconnect", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 30000 });
    await rowOf(page, "dropbox").waitFor({ state: "detached", timeout: 30000 });
    await page.waitForTimeout(200);
    expect(await focused()).toBe(await page.locator("li.cloud-row button").first().getAttribute("aria-label"));
    await page.context().close();
  });

  it("names each row's actions for its service, the words shown first", async () => {
    const healthy = (service: string) => ({ service, connected_as: `ada@${service}`, connected_at: ago(900), sync_details: { last_sync_at: ago(30), last_errors: [], next_retry_at: null } });
    await cloud.stub.script("GET", CONNECTIONS, Array(12).fill({ status: 200, json: { connections: ["dropbox", "evernote", "microsoft"].map(healthy), reconnect_required: [] } }));
    await cloud.stub.script("GET", SETTINGS, Array(6).fill({ status: 200, json: settings }));
    await cloud.stub.script("GET", ACTIVITY, Array(12).fill({ status: 200, json: { activity: [] } }));
    const page = await openCloud();
    await rowOf(page, "microsoft").waitFor({ timeout: 30000 });
    const actions = await page
      .locator("li.cloud-row button")
      .evaluateAll((buttons) => buttons.map((b) => ({ name: b.getAttribute("aria-label") ?? b.textContent?.trim() ?? "", shown: b.textContent?.trim() ?? "" })));
    expect(actions.filter((a) => a.shown === "Disconnect").map((a) => a.name)).toEqual(["Disconnect Dropbox", "Disconnect Evernote", "Disconnect OneDrive"]);
    expect(new Set(actions.map((a) => a.name)).size).toBe(actions.length);
    for (const a of actions) expect(a.name.startsWith(a.shown)).toBe(true);
    await page.context().close();
  });

  it("offers to connect every service but WebDAV when the account has no cloud settings", async () => {
    await cloud.stub.script("GET", CONNECTIONS, Array(12).fill({ status: 200, json: { connections: [] } }));
    // The stand-in answers 404 for cloud settings it was not given.
    await cloud.stub.script("GET", ACTIVITY, Array(12).fill({ status: 200, json: { activity: [] } }));
    const page = await openCloud();
    await page.getByText("Cloud settings aren't available yet. You can still connect services below.").waitFor({ timeout: 30000 });
    expect(await page.locator("li.cloud-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-service")))).toEqual(["dropbox", "google", "evernote", "microsoft"]);
    for (const label of ["Dropbox", "Google Drive", "Evernote", "OneDrive"]) expect(await page.getByRole("button", { name: `Connect ${label}` }).count()).toBe(1);
    // No items, no list.
    expect(await page.getByRole("heading", { name: "Recent Activity" }).count()).toBe(0);
    await page.getByRole("button", { name: "Connect Evernote" }).click();
    await page.getByRole("dialog", { name: "Connect Evernote" }).waitFor({ timeout: 30000 });
    await page.context().close();
  });

  it("connects WebDAV in its dialog, keeping what was typed through a refusal, then offers to connect a newly chosen Google Drive", async () => {
    await cloud.stub.script("GET", CONNECTIONS, [
      { status: 200, json: { connections: [], reconnect_required: ["webdav"] } },
      ...Array(11).fill({ status: 200, json: { connections: [{ service: "webdav", connected_as: "ada@nextcloud", sync_details: null }], reconnect_required: [] } }),
    ]);
    await cloud.stub.script("GET", SETTINGS, Array(6).fill({ status: 200, json: settings }));
    await cloud.stub.script("GET", ACTIVITY, Array(12).fill({ status: 200, json: { activity: [] } }));
    const console: string[] = [];
    const page = await openCloud(console);
    const row = rowOf(page, "webdav");
    await row.getByText("Reconnect required. Syncing to WebDAV is paused.").waitFor({ timeout: 30000 });
    await row.getByRole("button", { name: "Connect WebDAV again" }).click();
    const dialog = page.getByRole("dialog", { name: "Connect WebDAV" });
    await dialog.waitFor({ timeout: 30000 });
    const connect = dialog.getByRole("button", { name: "Connect", exact: true });
    const url = dialog.getByLabel("Server URL");
    expect(await url.evaluate((e) => e === document.activeElement)).toBe(true);
    const password = "app pass 🔑 word";
    for (const [typedUrl, user, pass, enabled] of [
      ["http://cloud.example.com/dav", "ada", password, false],
      ["  https://cloud.example.com/remote.php/dav/files/ada/Scrivanta ", "   ", password, false],
      ["  https://cloud.example.com/remote.php/dav/files/ada/Scrivanta ", " ada ", "", false],
      ["  https://cloud.example.com/remote.php/dav/files/ada/Scrivanta ", " ada ", password, true],
    ] as const) {
      await url.fill(typedUrl);
      await dialog.getByLabel("Username").fill(user);
      await dialog.getByLabel("App password").fill(pass);
      expect(await connect.isEnabled()).toBe(enabled);
    }
    const CONNECT = "/api/v2/cloud-sync/webdav/connect";
    await cloud.stub.script("POST", CONNECT, [
      { status: 400, json: { code: "invalid_credentials", message: "401 from server" } },
      { status: 200, json: { connected_as: "ada@nextcloud" } },
    ]);
    await connect.click();
    await dialog.getByText("The server rejected the username or password. For Nextcloud/ownCloud, use an app password.").waitFor({ timeout: 30000 });
    expect(await dialog.getByLabel("App password").inputValue()).toBe(password);
    const before = await cloud.stub.count("GET", CONNECTIONS);
    await connect.click();
    await page.getByText("WebDAV connected as ada@nextcloud.").waitFor({ timeout: 30000 });
    await dialog.waitFor({ state: "detached", timeout: 30000 });
    const sent = (await cloud.stub.journal()).filter((e) => e.method === "POST" && e.path === CONNECT) as { body?: string }[];
    expect(sent.map((e) => JSON.parse(e.body ?? "null"))).toEqual(Array(2).fill({ base_url: "https://cloud.example.com/remote.php/dav/files/ada/Scrivanta", username: "ada", password }));
    await row.getByText("Connected as: ada@nextcloud").waitFor({ timeout: 30000 });
    expect(await cloud.stub.count("GET", CONNECTIONS)).toBeGreaterThan(before);
    expect(console.filter((line) => line.includes(password))).toEqual([]);

    // Google Drive for every folder: the replacement is confirmed, the choice saved, and with no
    // Google Drive connection the web site is offered to connect it.
    const asked: string[] = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    const stored = { ...settings, simple: { service: "google", format: "docx" } };
    await cloud.stub.script("PUT", SETTINGS, [{ status: 200, json: stored }]);
    await page.getByRole("button", { name: "Sync all folders to Google Drive" }).click();
    await page.getByRole("dialog", { name: "Connect Google Drive" }).waitFor({ timeout: 30000 });
    expect(asked).toEqual(["Previously selected service will be replaced. Do you want to continue?"]);
    const put = (await cloud.stub.journal()).filter((e) => e.method === "PUT" && e.path === SETTINGS).at(-1) as { body?: string } | undefined;
    expect(JSON.parse(put?.body ?? "null")).toEqual(stored);
    await page.context().close();
  });

  it("asks for older activity 50 items at a time up to 500", async () => {
    const many = Array.from({ length: 500 }, (_, i) => ({
      id: `f${i}`,
      service: "dropbox",
      at: ago(i),
      status: "failed",
      kind: "push.failure",
      message: `Failure ${i}`,
      cta: null,
      docSlug: null,
      docTitle: null,
    }));
    await cloud.stub.script("GET", CONNECTIONS, Array(12).fill({ status: 200, json: connections }));
    await cloud.stub.script("GET", SETTINGS, Array(6).fill({ status: 200, json: settings }));
    await cloud.stub.script("GET", ACTIVITY, Array(14).fill({ status: 200, json: { activity: many } }));
    const from = (await cloud.stub.journal()).length;
    const page = await openCloud();
    const older = page.getByRole("button", { name: "Show older activity" });
    for (let i = 0; i < 9; i++) {
      await older.waitFor({ timeout: 30000 });
      await older.click();
    }
    await older.waitFor({ state: "detached", timeout: 30000 });
    await eventually("the last activity read", async () => (await cloud.stub.journal()).some((e) => e.path === ACTIVITY && (e as { query?: string }).query === "limit=500"));
    const limits = new Set(
      (await cloud.stub.journal())
        .slice(from)
        .filter((e) => e.path === ACTIVITY)
        .map((e) => (e as { query?: string }).query),
    );
    expect([...limits]).toEqual(Array.from({ length: 10 }, (_, i) => `limit=${50 * (i + 1)}`));
    await page.context().close();
  });
});
