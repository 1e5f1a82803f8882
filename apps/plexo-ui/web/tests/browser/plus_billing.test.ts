// Scrivanta Plus in chromium against the real service, its proxy and the loopback stand-in of the
// cloud web API: a plan card with its card, address, transactions and texts from the stand-in; no
// plan (404) with the phone and code flow and the address suggestions; and cancelling a plan that
// has already ended.
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { eventually, expectOffWithReason, keepScreenshot } from "../harness";
import { cloudAccountSuite, type JournalEntry } from "../harness/cloud_stub";

const cloud = cloudAccountSuite("plexo-web-plus-");
const app = cloud.app;

const SUBSCRIPTION = "/api/v2/billing/subscription";
const TRANSACTIONS = "/api/v2/billing/transactions";
const ADDRESS = "/api/v2/billing/address";
const METHODS = "/api/v2/billing/payment-methods";
const PROMPT = "/api/v2/account/quillday-sms";
const PLACES = "/api/v2/places/autocomplete";
const READS = [SUBSCRIPTION, TRANSACTIONS, ADDRESS, METHODS, PROMPT, PLACES];
afterEach(async () => {
  for (const p of READS) await cloud.stub.drain("GET", p);
});

const year = new Date().getUTCFullYear();
const subscription = { status: "active", period: "yearly", period_end_date: `${year + 1}-03-14T00:00:00Z`, cancel_at_period_end: false, plan: { name: "Scrivanta Plus" } };
const visa = { id: "pm_visa", default: true, card: { brand: "visa", last4: "4242", exp_month: 8, exp_year: year + 2 } };
const amex = { id: "pm_amex", default: false, card: { brand: "amex", last4: "0005", exp_month: 1, exp_year: year - 1 } };
const transactions = {
  transactions: [
    {
      id: "t1",
      created: `${year}-03-14T10:00:00Z`,
      plan_name: "Scrivanta Plus",
      period: "year",
      card: "Visa 4242",
      status: "succeeded",
      amount_cents: 9900,
      currency: "usd",
      receipt_url: "https://pay.example/r/1",
    },
    { id: "t2", created: `${year}-02-01T10:00:00Z`, plan_name: "Scrivanta Plus", period: "month", card: "Visa 4242", status: "failed", amount_cents: 999, currency: "usd", receipt_url: null },
  ],
  page: 1,
  page_size: 20,
  total: 2,
};
const address = { line1: "1 Main St", line2: "Unit 2", city: "Boston", state: "MA", postal_code: "02110", country: "US" };
const promptOn = { plus: true, state: "on", phone: { verified: true, e164_masked: "+1 ••• ••• 4567" }, sms_available: true, trial_available: false, next_send_at: "2027-01-01T17:00:00Z" };

const ok = (json: unknown, n = 8) => Array(n).fill({ status: 200, json });

async function scriptPlan(sub: unknown, prompt: unknown, addr: unknown = address) {
  // The stand-in serves no billing itself: an unscripted subscription answers 404.
  if (sub !== null) await cloud.stub.script("GET", SUBSCRIPTION, ok(sub));
  await cloud.stub.script("GET", TRANSACTIONS, ok(transactions));
  await cloud.stub.script("GET", ADDRESS, ok(addr));
  await cloud.stub.script("GET", METHODS, ok([visa, amex]));
  await cloud.stub.script("GET", PROMPT, ok(prompt));
}

async function openPlus(): Promise<Page> {
  const context = await app.browser.newContext({ viewport: { width: 1280, height: 1800 }, timezoneId: "UTC" });
  const { page } = await app.open({ context });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/account/plus"));
  await page.getByRole("heading", { name: "Current Plan" }).waitFor({ timeout: 30000 });
  return page;
}

const sent = async (method: string, pathname: string) =>
  ((await cloud.stub.journal()) as (JournalEntry & { body?: string; query?: string })[]).filter((e) => e.method === method && e.path === pathname);
const squash = (s: string) => s.replace(/\s+/g, " ").trim();

describe("the Scrivanta Plus page", () => {
  it("shows the plan, its cards, address, transactions and texts from the account", async () => {
    await scriptPlan(subscription, promptOn);
    const page = await openPlus();
    expect(await page.locator("[aria-current=page]").innerText()).toBe("Scrivanta Plus");
    const plan = page.getByTestId("plan-card");
    expect(await plan.count()).toBe(1);
    expect(squash(await plan.innerText())).toContain("Billing annually on your default card Visa 4242");
    expect(squash(await plan.innerText())).toContain(`Next payment date: March 14, ${year + 1}`);
    expect(await plan.getByRole("button", { name: "Update Plan" }).count()).toBe(1);

    const cards = page.getByTestId("payment-card");
    expect(await cards.count()).toBe(2);
    expect(squash(await cards.nth(0).innerText())).toContain(`Visa •••• 4242 Expires 08/${year + 2} Default`);
    expect(squash(await cards.nth(1).innerText())).toContain("Your card is expired.");
    expect(
      await cards
        .nth(1)
        .locator(".tone-red", { hasText: `Expires 01/${year - 1}` })
        .count(),
    ).toBe(1);
    // The default card's Delete is off while a plan is active: the menu's focus reaches it, and
    // the hint beside it, which says why, is its description; pressing it asks nothing.
    await cards.nth(0).getByRole("button", { name: "Payment method options" }).focus();
    await page.keyboard.press("Enter");
    const deleteItem = page.getByRole("menuitem", { name: "Delete Payment Method" });
    await eventually("the focus on Delete", () => deleteItem.evaluate((el) => el === document.activeElement));
    expect(await page.getByText("Your default payment method can't be deleted because you have an active plan.").count()).toBe(1);
    await expectOffWithReason(page, deleteItem, "Your default payment method can't be deleted because you have an active plan.", { hover: false });
    await keepScreenshot(page, "billing-delete-reason");
    await page.keyboard.press("Enter");
    expect(await page.getByText("Are you sure you want to delete this card?").count()).toBe(0);
    await cards.nth(0).getByRole("button", { name: "Payment method options" }).click();
    // The menu from the keyboard: the focus on its first item, the arrow keys walk it, Escape
    // closes it with the focus back on its button.
    const options = cards.nth(1).getByRole("button", { name: "Payment method options" });
    await options.focus();
    await page.keyboard.press("Enter");
    const item = () => page.evaluate(() => (document.activeElement?.getAttribute("role") === "menuitem" ? document.activeElement.textContent : null));
    await eventually("the focus on the menu's first item", async () => (await item()) === "Set as default");
    await page.keyboard.press("ArrowDown");
    expect(await item()).toBe("Delete Payment Method");
    await page.keyboard.press("ArrowDown");
    expect(await item()).toBe("Set as default");
    await page.keyboard.press("End");
    expect(await item()).toBe("Delete Payment Method");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    expect(await options.evaluate((el) => el === document.activeElement)).toBe(true);

    expect((await page.getByTestId("billing-address").innerText()).split("\n")).toEqual(["1 Main St; Unit 2", "Boston, MA 02110"]);
    const rows = page.getByTestId("transaction");
    expect(await rows.count()).toBe(2);
    expect(squash(await rows.nth(0).innerText())).toBe(`March 14, ${year} Scrivanta Plus (Annually) Visa 4242 $99.00 Receipt`);
    expect(await rows.nth(1).locator(".tone-red").innerText()).toBe("Failed");

    expect(await page.getByTestId("prompt-phone").innerText()).toBe("+1 ••• ••• 4567");
    expect(await page.getByText("Texts every Friday at 12:00 PM ET.").count()).toBe(1);
    expect(await page.getByText("Next text: Friday, January 1, 2027 at 12:00 PM EST").count()).toBe(1);
    expect(await page.getByRole("switch", { name: "Quillday by text" }).isChecked()).toBe(true);

    const asked = (await sent("GET", TRANSACTIONS)).at(-1);
    expect(asked?.query).toBe(`page=1&page_size=20&year=${year}`);
    await keepScreenshot(page, "scrivanta-plus");
    await page.context().close();
  });

  it("shows both plans without a subscription, and sets up the texts with a normalised number and a code", async () => {
    await scriptPlan(null, { plus: true, state: "off", phone: null, sms_available: true }, {});
    const page = await openPlus();
    const cards = page.getByTestId("plan-card");
    expect(await cards.locator("h3").allInnerTexts()).toEqual(["Scrivanta Standard", "Scrivanta Plus"]);
    expect(await page.getByText("No billing address on file.").count()).toBe(1);

    const phone = page.getByRole("textbox", { name: "Mobile number" });
    await phone.fill("555-1234");
    await page.getByRole("button", { name: "Send code" }).click();
    await page.getByText("Enter a mobile number with its country code, like +1 555 123 4567.").waitFor();
    expect((await sent("POST", "/api/v2/account/notifications/phone")).length).toBe(0);

    await cloud.stub.script("POST", "/api/v2/account/notifications/phone", [{ status: 200, json: {} }]);
    await phone.fill("(555) 123-4567");
    await page.getByRole("button", { name: "Send code" }).click();
    await page.getByText("Enter the 6-digit code we sent to +1 (555) 123-4567.").waitFor({ timeout: 30000 });
    expect(JSON.parse((await sent("POST", "/api/v2/account/notifications/phone")).at(-1)?.body ?? "null")).toEqual({ phone_e164: "+15551234567" });

    const code = page.getByRole("textbox", { name: "Verification code" });
    await code.fill("12a4");
    expect(await code.inputValue()).toBe("124");
    await page.getByRole("button", { name: "Verify and turn on" }).click();
    await page.getByText("Enter the 6-digit code from the text.").waitFor();
    await cloud.stub.script("POST", "/api/v2/account/notifications/phone/verify", [{ status: 400, json: { code: "wrong_code" } }]);
    await code.fill("123456");
    await page.getByRole("button", { name: "Verify and turn on" }).click();
    await page.getByText("That code isn't right. Check the text and try again.").waitFor({ timeout: 30000 });
    // The code stays in the form after the refusal.
    expect(await code.inputValue()).toBe("123456");

    // Two characters ask for nothing; three ask once the typing pauses, with a session.
    const line = page.getByRole("button", { name: "Add billing address" });
    await line.click();
    const addressLine = page.getByRole("combobox", { name: "Address" });
    await cloud.stub.script("GET", PLACES, ok({ enabled: true, suggestions: [{ placeId: "p1", description: "10 Downing Street, London" }] }, 2));
    const asked = (await sent("GET", PLACES)).length;
    await addressLine.pressSequentially("10", { delay: 20 });
    await page.waitForTimeout(600);
    expect((await sent("GET", PLACES)).length).toBe(asked);
    await addressLine.pressSequentially(" D", { delay: 20 });
    await page.getByRole("option", { name: "10 Downing Street, London" }).waitFor({ timeout: 30000 });
    const query = new URLSearchParams((await sent("GET", PLACES)).at(-1)?.query ?? "");
    expect(query.get("q")).toBe("10 D");
    expect(query.get("session")).toMatch(/^[0-9a-f-]{32,36}$/);
    await cloud.stub.script("GET", "/api/v2/places/details", [{ status: 200, json: { address: { line1: "10 Downing Street", city: "London", postal_code: "SW1A 2AA", country: "GB" } } }]);
    await addressLine.press("ArrowDown");
    await addressLine.press("Enter");
    await eventually("the picked address's details", async () => (await page.locator('input[name="city"]').inputValue()) === "London");
    expect(await page.locator('select[name="country"]').inputValue()).toBe("GB");
    const details = new URLSearchParams((await sent("GET", "/api/v2/places/details")).at(-1)?.query ?? "");
    expect([details.get("id"), details.get("session")]).toEqual(["p1", query.get("session")]);
    await page.context().close();
  });

  it("tells that a plan already ended when cancelling it, and reloads on Close", async () => {
    await scriptPlan({ ...subscription, period: "monthly" }, promptOn);
    const page = await openPlus();
    await page.getByRole("button", { name: "Update Plan" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.getByText("You are currently paying monthly.").count()).toBe(1);
    await dialog.getByRole("button", { name: "Cancel Subscription" }).click();
    await dialog.getByRole("heading", { name: "Are you sure?" }).waitFor();
    await cloud.stub.script("POST", "/api/v2/billing/subscription/cancel", [{ status: 409, json: { code: "subscription_ended" } }]);
    await dialog.getByRole("button", { name: "Cancel Subscription" }).click();
    await dialog.getByRole("heading", { name: "Plan already ended" }).waitFor({ timeout: 30000 });
    expect(await dialog.getByText("Your Scrivanta Plus plan has already ended. You can subscribe again from Current Plan.").count()).toBe(1);
    expect(JSON.parse((await sent("POST", "/api/v2/billing/subscription/cancel")).at(-1)?.body ?? "null")).toEqual({});
    const before = (await sent("GET", SUBSCRIPTION)).length;
    await dialog.getByRole("button", { name: "Close" }).click();
    await eventually("the reload after Close", async () => (await sent("GET", SUBSCRIPTION)).length > before);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await page.context().close();
  });
});
