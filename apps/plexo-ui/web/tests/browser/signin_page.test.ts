// The sign-in page in chromium against the real service and the loopback stand-in of the cloud
// web API: the three modes, the password sign-in's five requests (the page's own, through the
// shell's HTTP client) and the service finishing the grant, an account mismatch refused, the
// browser sign-in opening its address, and the failures the page shows.
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { keepScreenshot, type FakeShell, type ShellHandler } from "../harness";
import { cloudAccountSuite } from "../harness/cloud_stub";
import { MODE_TEXTS, TIMED_OUT, UNAVAILABLE } from "../../src/pages/account/signin_texts";

const cloud = cloudAccountSuite("plexo-web-signin-", { signedIn: false });
const app = cloud.app;
const rawCall = cloud.rawCall;

const PASSWORD = "correct horse";
// What a direct request that got no answer shows.
const NO_ANSWER = "Couldn’t reach Parcelon. Check your connection and try again.";

const serviceSignedIn = async () => ((await rawCall("parcelon.auth.status", {})).result as { signed_in?: boolean } | undefined)?.signed_in === true;

afterEach(async () => {
  if (await serviceSignedIn()) await rawCall("parcelon.auth.signOut", {});
  await cloud.stub.setState({ browser_answer: "none" });
});

interface Opened {
  page: Page;
  shell: FakeShell;
  // The page's own requests, as "METHOD /path", in order.
  requests: string[];
  opened: string[];
  console: string[];
}

// The refusal of the shell's HTTP client for an address outside its scope, in its own words.
const refusal = (url: string) => `url not allowed on the configured scope: ${url}`;

// The shell's HTTP client: its scope admits the stand-in's origin only (the one the shell tells
// the page), as the shell's admits the web API origin it hands its pages; every request goes to
// the stand-in, with a cookie jar as the shell's client keeps one. A path listed in `failing` fails
// as the client does when the server does not answer in time, one listed in `refused` as the
// client refuses an address outside its scope.
function httpFacility(requests: string[], failing: Set<string>, refused: Set<string>): Record<string, ShellHandler> {
  const jar = new Map<string, string>();
  const pending = new Map<number, { url: string; method: string; headers: [string, string][]; body?: Uint8Array<ArrayBuffer> }>();
  const bodies = new Map<number, string>();
  let next = 1;
  return {
    "http:fetch": (args) => {
      const a = args as { url: string; method: string; headers: [string, string][]; body_base64?: string };
      const target = new URL(a.url);
      if (target.origin !== new URL(cloud.stub.httpBase).origin || refused.has(target.pathname)) throw new Error(refusal(a.url));
      const rid = next++;
      pending.set(rid, { url: a.url, method: a.method, headers: a.headers ?? [], body: a.body_base64 ? new Uint8Array(Buffer.from(a.body_base64, "base64")) : undefined });
      return rid;
    },
    "http:fetch_send": async (args) => {
      const rid = (args as { rid: number }).rid;
      const request = pending.get(rid)!;
      const target = new URL(request.url);
      requests.push(`${request.method} ${target.pathname}`);
      if (failing.has(target.pathname)) throw new Error("error sending request: operation timed out");
      const headers = new Headers(request.headers);
      if (jar.size > 0) headers.set("Cookie", Array.from(jar, ([k, v]) => `${k}=${v}`).join("; "));
      const answer = await fetch(`${cloud.stub.httpBase}${target.pathname}${target.search}`, { method: request.method, headers, body: request.body, redirect: "manual" });
      for (const cookie of answer.headers.getSetCookie()) {
        const [pair] = cookie.split(";");
        const at = pair.indexOf("=");
        const name = pair.slice(0, at).trim();
        const value = pair.slice(at + 1).trim();
        if (value === "") jar.delete(name);
        else jar.set(name, value);
      }
      bodies.set(rid, Buffer.from(await answer.arrayBuffer()).toString("base64"));
      const out: [string, string][] = [];
      answer.headers.forEach((value, name) => name !== "set-cookie" && out.push([name, value]));
      for (const cookie of answer.headers.getSetCookie()) out.push(["set-cookie", cookie]);
      return { status: answer.status, headers: out };
    },
    "http:fetch_read_body": (args) => ({ body_base64: bodies.get((args as { rid: number }).rid) ?? "" }),
  };
}

async function openSignIn(failing: string[] = [], refused: string[] = []): Promise<Opened> {
  const requests: string[] = [];
  const opened: string[] = [];
  const console: string[] = [];
  // The application lands on its first page before anything else is opened.
  const { page, shell } = await app.open({
    viewport: { width: 1100, height: 820 },
    settings: { parcelonApiBase: cloud.stub.httpBase },
    operations: { ...httpFacility(requests, new Set(failing), new Set(refused)), "opener:open_url": (a) => void opened.push(String((a as { url: string }).url)) },
    beforeLoad: (p) => p.on("console", (message) => console.push(message.text())),
  });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/signin"));
  await page.getByRole("heading", { name: "Sign in to Parcelon" }).waitFor({ timeout: 30000 });
  return { page, shell, requests, opened, console };
}

const submitButton = (page: Page, mode: keyof typeof MODE_TEXTS) => page.locator(".signin-box").getByRole("button", { name: MODE_TEXTS[mode].button, exact: true });

async function fill(page: Page, email: string, password?: string) {
  await page.getByLabel("Email").fill(email);
  if (password !== undefined) await page.getByLabel("Password").fill(password);
}

describe("the sign-in page", () => {
  it("shows its three modes", async () => {
    const { page } = await openSignIn();
    const box = page.locator(".signin-box");
    await box.getByRole("button", { name: "Use a passkey" }).waitFor();
    expect(await submitButton(page, "signin").isDisabled()).toBe(true);
    expect(await page.getByText("Opens Parcelon in your browser.").count()).toBe(1);
    await keepScreenshot(page, "signin-mode-signin");

    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByRole("heading", { name: "Reset your password" }).waitFor();
    await page.getByText(MODE_TEXTS.forgot.blurb).waitFor();
    expect(await page.getByLabel("Password").count()).toBe(0);
    expect(await box.getByRole("button", { name: "Use a passkey" }).count()).toBe(0);
    await submitButton(page, "forgot").waitFor();
    await keepScreenshot(page, "signin-mode-forgot");

    await page.getByRole("button", { name: "← Back to sign in" }).click();
    await page.getByRole("button", { name: "Create an account" }).click();
    await page.getByRole("heading", { name: "Create your account" }).waitFor();
    await page.getByText(MODE_TEXTS.create.blurb).waitFor();
    await submitButton(page, "create").waitFor();
    await keepScreenshot(page, "signin-mode-create");
    await page.context().close();
  });

  it("signs in with email and password: five requests of the page, the service finishing the grant", async () => {
    const { page, requests, console } = await openSignIn();
    await fill(page, " ada@example.com ", PASSWORD);
    await submitButton(page, "signin").click();
    await page.waitForURL(/#\/account$/, { timeout: 30000 });
    expect(requests).toEqual(["POST /api/auth/sign-in/email", "GET /api/auth/get-session", "GET /api/v1/auth/authorize", "GET /api/v1/auth/authorize/lookup", "POST /api/v1/auth/authorize/approve"]);
    expect(await serviceSignedIn()).toBe(true);
    // The service exchanged the approved grant's code with its own verifier.
    const exchange = (await cloud.stub.journal()).filter((e) => e.method === "POST" && e.path === "/api/v1/auth/token").at(-1) as { pkce?: string } | undefined;
    expect(exchange?.pkce).toBe("ok");
    expect(console.filter((line) => line.includes(PASSWORD))).toEqual([]);
    await page.context().close();
  });

  it("refuses a sign-in whose web session belongs to another account, and the service stays signed out", async () => {
    await cloud.stub.script("GET", "/api/auth/get-session", [{ status: 200, json: { session: { id: "s-other" }, user: { id: "user-2", email: "grace@example.com" } } }]);
    const { page, requests, console } = await openSignIn();
    await fill(page, "ada@example.com", PASSWORD);
    await submitButton(page, "signin").click();
    await page.getByRole("alert").getByText("Another sign-in changed accounts while this one was finishing. Try again.").waitFor({ timeout: 30000 });
    expect(requests).toEqual(["POST /api/auth/sign-in/email", "GET /api/auth/get-session"]);
    expect(await serviceSignedIn()).toBe(false);
    expect(page.url()).toMatch(/#\/signin$/);
    expect(await submitButton(page, "signin").isDisabled()).toBe(false);
    expect(console.filter((line) => line.includes(PASSWORD))).toEqual([]);
    await page.context().close();
  });

  it("starts the browser sign-in through the service, opens its address, and lands on the account when the browser comes back", async () => {
    const { page, opened } = await openSignIn();
    await page.getByRole("button", { name: "Use a passkey" }).click();
    await page.getByText("Waiting for your browser…").waitFor({ timeout: 30000 });
    expect(opened).toHaveLength(1);
    const address = new URL(opened[0]);
    expect(`${address.origin}${address.pathname}`).toBe(`${cloud.stub.httpBase}/api/v1/auth/authorize`);
    expect(address.searchParams.get("code_challenge_method")).toBe("S256");
    await keepScreenshot(page, "signin-waiting");
    // The system browser: the stand-in approves at once and sends it back to the service.
    await cloud.stub.setState({ browser_answer: "approve" });
    expect((await fetch(opened[0])).status).toBe(200);
    await page.waitForURL(/#\/account$/, { timeout: 30000 });
    expect(await serviceSignedIn()).toBe(true);
    await page.context().close();
  });

  // name, mode, scripted answer, paths that time out, expected text, paths the shell's scope refuses
  type Case = [string, "signin" | "forgot" | "create", { method: string; path: string; status: number; json: unknown } | null, string[], string, string[]?];
  it.each<Case>([
    ["400", "signin", { method: "POST", path: "/api/auth/sign-in/email", status: 400, json: { error: "bad_request" } }, [], "Incorrect email or password."],
    ["401 (a wrong password)", "signin", null, [], "Incorrect email or password."],
    [
      "403 not verified",
      "signin",
      { method: "POST", path: "/api/auth/sign-in/email", status: 403, json: { code: "EMAIL_NOT_VERIFIED", message: "verify" } },
      [],
      "This email address isn’t verified. A new verification link has been sent. Open it, then sign in again.",
    ],
    ["403 with a detail", "signin", { method: "POST", path: "/api/auth/sign-in/email", status: 403, json: { message: "Account locked" } }, [], "Parcelon refused the sign-in: Account locked"],
    ["403 bare", "signin", { method: "POST", path: "/api/auth/sign-in/email", status: 403, json: {} }, [], "Parcelon refused the sign-in (HTTP 403)."],
    ["404 on reset", "forgot", { method: "POST", path: "/qvd/v1/reset-password/", status: 404, json: { detail: "no such user" } }, [], "No Parcelon account uses that email address."],
    ["409 on creation", "create", { method: "POST", path: "/api/v1/auth/register", status: 409, json: { error: "exists" } }, [], "An account with this email already exists. Sign in instead."],
    ["429", "signin", { method: "POST", path: "/api/auth/sign-in/email", status: 429, json: {} }, [], "Too many sign-in attempts — please wait a minute and try again."],
    ["500", "signin", { method: "POST", path: "/api/auth/sign-in/email", status: 500, json: { message: "boom" } }, [], UNAVAILABLE],
    ["503 on reset", "forgot", { method: "POST", path: "/qvd/v1/reset-password/", status: 503, json: {} }, [], UNAVAILABLE],
    ["a time-out", "signin", null, ["/api/auth/sign-in/email"], TIMED_OUT],
    ["a time-out on reset", "forgot", null, ["/qvd/v1/reset-password/"], TIMED_OUT],
    ["a refusal of the shell's HTTP scope", "signin", null, [], NO_ANSWER, ["/api/auth/sign-in/email"]],
    ["a refusal of the shell's HTTP scope on reset", "forgot", null, [], NO_ANSWER, ["/qvd/v1/reset-password/"]],
  ])("a failure (%s) shows its text and leaves the form usable", async (_name, mode, scripted, failing, expected, refused = []) => {
    if (scripted) await cloud.stub.script(scripted.method, scripted.path, [{ status: scripted.status, json: scripted.json }]);
    const { page, console } = await openSignIn(failing, refused);
    if (mode === "forgot") await page.getByRole("button", { name: "Forgot password?" }).click();
    if (mode === "create") await page.getByRole("button", { name: "Create an account" }).click();
    const email = mode === "create" ? "new.writer@example.com" : "ada@example.com";
    const password = scripted === null && failing.length === 0 && refused.length === 0 ? "wrong password" : PASSWORD;
    await fill(page, email, mode === "signin" ? password : undefined);
    await submitButton(page, mode).click();
    const alert = page.locator(".signin-box [role=alert]");
    await alert.waitFor({ timeout: 30000 });
    expect(await alert.innerText()).toBe(expected);
    expect(await page.locator("body").innerText()).not.toContain("configured scope");
    expect(await submitButton(page, mode).isDisabled()).toBe(false);
    expect(await page.getByLabel("Email").inputValue()).toBe(email);
    expect(await serviceSignedIn()).toBe(false);
    expect(console.filter((line) => line.includes(PASSWORD) || line.includes("wrong password"))).toEqual([]);
    await page.context().close();
  });

  it("sends the reset link and locks the email field", async () => {
    await cloud.stub.script("POST", "/qvd/v1/reset-password/", [{ status: 200, json: { ok: true } }]);
    const { page, requests } = await openSignIn();
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await fill(page, " ada@example.com ");
    await submitButton(page, "forgot").click();
    await page.getByText("Check your email — we sent a link to reset your password.").waitFor({ timeout: 30000 });
    expect(await page.getByLabel("Email").isDisabled()).toBe(true);
    expect(await submitButton(page, "forgot").isDisabled()).toBe(true);
    expect(requests).toEqual(["POST /qvd/v1/reset-password/"]);
    const sent = (await cloud.stub.journal()).filter((e) => e.path === "/qvd/v1/reset-password/").at(-1) as { body?: string } | undefined;
    expect(JSON.parse(sent?.body ?? "null")).toEqual({ email: "ada@example.com" });
    await page.context().close();
  });
});
