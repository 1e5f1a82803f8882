// The Scrivanta Plus page's rules: phone normal form and display, the plan and prompt states read
// from cloud answers (missing and mistyped fields included), cards, amounts and error codes.
import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/lib/account/errors";
import {
  addressLines,
  amountText,
  brandName,
  cardExpiry,
  daysRemaining,
  errorCode,
  expiryText,
  hasAddress,
  normalisePhone,
  phoneDisplay,
  planState,
  promptDisplayState,
  promptErrorText,
  readAddress,
  readPaymentMethods,
  readPromptSettings,
  readSubscription,
  readTransactions,
  transactionYears,
} from "../../src/lib/account/plus_billing";

describe("the mobile number", () => {
  it.each<[string, string | null]>([
    ["(555) 123-4567", "+15551234567"],
    ["555.123.4567", "+15551234567"],
    ["1 555 123 4567", "+15551234567"],
    ["+44 20 7946 0958", "+442079460958"],
    ["+1 (555) 123-4567", "+15551234567"],
    ["555-1234", null],
    ["+0 555 123 4567", null],
    ["+12345", null],
    ["+1234567", "+1234567"],
    ["+1234567890123456", null],
    ["44 20 7946 0958", null],
    ["", null],
    ["call me", null],
  ])("%j is sent as %j", (typed, sent) => expect(normalisePhone(typed)).toBe(sent));

  it.each([
    ["+15551234567", "+1 (555) 123-4567"],
    ["+442079460958", "+442079460958"],
    ["+1555123456", "+1555123456"],
  ])("%s reads %s", (e164, shown) => expect(phoneDisplay(e164)).toBe(shown));
});

describe("the plan state", () => {
  it.each<[string, unknown, ReturnType<typeof planState>]>([
    ["no answer (404)", null, "none"],
    ["an answer without a status", { period: "monthly" }, "none"],
    ["a non-object answer", "oops", "none"],
    ["active", { status: "active", period: "monthly" }, "billing"],
    ["active with an unknown status", { status: "incomplete" }, "billing"],
    ["set to cancel", { status: "active", cancel_at_period_end: true }, "cancelling"],
    ["set to cancel while past due", { status: "past_due", cancel_at_period_end: true }, "cancelling"],
    ["past due", { status: "past_due" }, "past_due"],
    ["trialing", { status: "trialing", trial: { ends_at: "2026-01-05T00:00:00Z" } }, "trial"],
    ["cancel flag of the wrong type", { status: "active", cancel_at_period_end: "yes" }, "billing"],
  ])("%s", (_name, raw, state) => expect(planState(readSubscription(raw))).toBe(state));

  it("reads the fields it shows and leaves out mistyped ones", () => {
    expect(readSubscription({ status: "active", period: "yearly", plan: { name: 5 }, pending_change: { period: "monthly", starts_at: 9 }, trial: { ends_at: 3 } })).toEqual({
      status: "active",
      period: "yearly",
      period_end_date: null,
      cancel_at_period_end: false,
      pending_change: { period: "monthly", starts_at: null },
      trial: null,
      plan_name: "Scrivanta Plus",
      declined_at: null,
      next_retry_at: null,
    });
  });

  const now = Date.parse("2026-01-01T12:00:00Z");
  it.each([
    ["2026-01-01T13:00:00Z", 1],
    ["2026-01-02T12:00:00Z", 1],
    ["2026-01-02T12:00:01Z", 2],
    ["2025-12-30T00:00:00Z", 0],
    ["not a date", 0],
  ])("a trial ending %s has %i days left", (ends, days) => expect(daysRemaining(ends, now)).toBe(days));
});

describe("the prompt-by-text state", () => {
  const verified = { verified: true, e164_masked: "+1 ••• ••• 4567" };
  it.each<[string, unknown, ReturnType<typeof promptDisplayState>]>([
    ["paused wins over the plan", { plus: false, state: "paused", phone: verified }, "paused"],
    ["without the plan", { plus: false, state: "on", phone: verified }, "not_plus"],
    ["without a phone", { plus: true, state: "off" }, "set_up"],
    ["with an unverified phone", { plus: true, state: "on", phone: { verified: false } }, "set_up"],
    ["on", { plus: true, state: "on", phone: verified }, "on"],
    ["off", { plus: true, state: "off", phone: verified }, "off"],
    ["an unknown state reads as off", { plus: true, state: "maybe", phone: verified }, "off"],
    ["an empty answer", {}, "not_plus"],
  ])("%s", (_name, raw, display) => expect(promptDisplayState(readPromptSettings(raw))).toBe(display));
});

describe("cards, addresses and transactions", () => {
  it.each([
    ["amex", "American Express"],
    ["eftpos_au", "Eftpos Australia"],
    ["visa", "Visa"],
    ["toString", "Unknown"],
    [7, "Unknown"],
  ])("brand %j reads %s", (brand, name) => expect(brandName(brand)).toBe(name));

  it("reads the list of methods, leaving out entries without an id", () => {
    expect(readPaymentMethods([{ id: "pm_1", default: true, card: { brand: "visa", last4: "4242", exp_month: 4, exp_year: 2027 } }, { card: {} }, "x"])).toEqual([
      { id: "pm_1", default: true, brand: "Visa", last4: "4242", exp_month: 4, exp_year: 2027 },
    ]);
    expect(readPaymentMethods({ nothing: true })).toEqual([]);
  });

  const now = new Date("2026-04-15T00:00:00Z");
  it.each<[number, number, ReturnType<typeof cardExpiry>]>([
    [3, 2026, "expired"],
    [12, 2025, "expired"],
    [4, 2026, "expiring"],
    [5, 2026, "valid"],
    [1, 2027, "valid"],
  ])("a card to %i/%i is %s", (month, year, state) => expect(cardExpiry({ exp_month: month, exp_year: year }, now)).toBe(state));
  it("writes the expiry as MM/YYYY", () => expect(expiryText({ exp_month: 4, exp_year: 2027 })).toBe("Expires 04/2027"));

  it("reads an address with missing and mistyped fields as empty", () => {
    const a = readAddress({ line1: "1 Main St", line2: 4, city: "Boston", state: "MA", postal_code: "02110" });
    expect(a.country).toBe("");
    expect(a.line2).toBe("");
    expect(addressLines({ ...a, line2: "Unit 2" })).toEqual(["1 Main St; Unit 2", "Boston, MA 02110"]);
    expect(hasAddress(readAddress({ line1: "  " }))).toBe(false);
    expect(hasAddress(readAddress(null))).toBe(false);
    expect(readAddress({ address: { city: "Lyon", country: "FR" } })).toMatchObject({ city: "Lyon", country: "FR" });
  });

  it.each([
    [123456, "usd", "$1,234.56"],
    [500, "eur", "€5.00"],
    [999, "zzzz", "9.99 ZZZZ"],
  ])("%i cents of %s read %s", (cents, currency, shown) => expect(amountText(cents, currency)).toBe(shown));

  it("titles transactions by plan and period or description", () => {
    const page = readTransactions({
      transactions: [
        { id: "t1", plan_name: "Scrivanta Plus", period: "year", amount_cents: 9900, currency: "usd", status: "succeeded" },
        { id: "t2", plan_name: "Scrivanta Plus", period: "month", amount_cents: 999, currency: "usd", status: "failed" },
        { id: "t3", description: "Gift card", amount_cents: "x" },
      ],
      page: 1,
      page_size: 20,
      total: 3,
    });
    expect(page.transactions.map((t) => [t.title, t.amount, t.status])).toEqual([
      ["Scrivanta Plus (Annually)", "$99.00", "succeeded"],
      ["Scrivanta Plus (Monthly)", "$9.99", "failed"],
      ["Gift card", "$0.00", "succeeded"],
    ]);
    expect(readTransactions("not json").transactions).toEqual([]);
  });

  it("offers the years from the current one down to 2023", () => expect(transactionYears(new Date("2026-06-01T00:00:00Z"))).toEqual([2026, 2025, 2024, 2023]));
});

describe("the error codes", () => {
  it.each<[unknown, string | null]>([
    [new ApiError(400, { code: "wrong_code" }), "wrong_code"],
    [new ApiError(409, { error: "subscription_ended" }), "subscription_ended"],
    [new ApiError(400, { errors: [{ code: "customer_has_active_subscription" }] }), "customer_has_active_subscription"],
    [new ApiError(500, null), null],
    [new Error("plain"), null],
  ])("%o has code %j", (error, code) => expect(errorCode(error)).toBe(code));

  it.each<[unknown, Parameters<typeof promptErrorText>[1], string]>([
    [new ApiError(400, { code: "locked_out" }), "verify", "Too many wrong codes. Send a new one."],
    [new ApiError(400, { code: "phone_not_verified" }), "save", "Verify a mobile number first."],
    [new ApiError(400, { code: "something_new" }), "send", "Couldn't send a code. Try again."],
    [new ApiError(400, { code: "constructor" }), "resend", "Couldn't send a new code. Try again."],
    [new ApiError(0, null), "save", "Couldn't save. Try again."],
  ])("%o at %s reads the step's text", (error, step, shown) => expect(promptErrorText(error, step)).toBe(shown));
});
