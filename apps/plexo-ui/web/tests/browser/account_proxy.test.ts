// The account layer's signed-in requests through the real service's parcelon.http.request to the
// loopback Parcelon stand-in (testing/stubs/parcelon_stub.py), with the real keyring on a private
// bus holding the session the service signed in through its browser road. What the page shows and
// what reached it over its socket come from the stand-in's answers, and the stand-in's journal
// shows what the service sent.
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { eventually, expectOffWithReason, keepScreenshot, shellHttpTo } from "../harness";
import { cloudAccountSuite, type JournalEntry } from "../harness/cloud_stub";
import { ApiError } from "../../src/lib/account/errors";
import { CloudRouter, type CloudInit } from "../../src/lib/account/routing";
import { routedApiClient } from "../../src/lib/account/web_client";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import type { ServiceCaller } from "../../src/lib/account/service_bridge";
import { RpcError, TransportError } from "../../src/lib/daemon/errors";

const cloud = cloudAccountSuite("plexo-web-cloud-");
const app = cloud.app;

// One JSON-RPC call of a plain client of the service, from a page of its own.
const rawCall = cloud.rawCall;

interface ProxyAnswer {
  status: number;
  headers: { name: string; value: string }[];
  body_base64: string;
  refresh?: unknown;
}

// The app inside the fake shell, with every answer of the service's proxy the page receives.
async function openWithAnswers(): Promise<{ page: Page; answers: ProxyAnswer[]; authEvents: unknown[] }> {
  const answers: ProxyAnswer[] = [];
  const authEvents: unknown[] = [];
  const asked = new Set<unknown>();
  const record = (page: Page) =>
    page.on("websocket", (ws) => {
      ws.on("framesent", (f) => {
        try {
          const frame = JSON.parse(String(f.payload));
          if (frame.method === "parcelon.http.request") asked.add(frame.id);
        } catch {
          /* not JSON: not ours */
        }
      });
      ws.on("framereceived", (f) => {
        try {
          const frame = JSON.parse(String(f.payload));
          if (asked.has(frame.id) && frame.result) answers.push(frame.result as ProxyAnswer);
          if (frame.method === "parcelon.auth.event") authEvents.push(frame.params);
        } catch {
          /* not JSON: not ours */
        }
      });
    });
  const { page } = await app.open({ beforeLoad: record });
  return { page, answers, authEvents };
}

const signedInMenu = (page: Page) => page.getByRole("button", { name: "Open account menu" });
const signInButton = (page: Page) => page.getByRole("button", { name: "Sign in", exact: true });

afterEach(() => cloud.stub.drain("GET", "/api/v2/account/profile"));

const profile = { email: "ada@example.com", pen_name: "Ada Quill", timezone: "Europe/Rome" };

// The account layer's routing itself, signed in, with the real service as its proxy: no page of
// this build posts as the account yet, so the requests are made from the test process, each call
// of the service over its real socket.
function signedInRouter() {
  const service: ServiceCaller = {
    async call(method, params) {
      const answer = await rawCall(method, params ?? {});
      if (answer.error) {
        const e = answer.error as { code: number; message: string; data?: unknown };
        throw new RpcError(e.message, e.code, e.data, "");
      }
      return answer.result;
    },
  };
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.adopt();
  const direct = () => Promise.reject(new Error("a signed-in request left the proxy road"));
  const router = new CloudRouter({ apiBase: cloud.stub.httpBase, session, service, direct, storage, warn: () => undefined });
  return { router, session, storage };
}

async function lastSent(method: string, pathname: string): Promise<JournalEntry & { body: string; query: string }> {
  const sent = (await cloud.stub.journal()).filter((e) => e.method === method && e.path === pathname).at(-1);
  if (!sent) throw new Error(`nothing reached the stub for ${method} ${pathname}`);
  return sent as JournalEntry & { body: string; query: string };
}

const headerOf = (entry: JournalEntry, name: string) => entry.headers.find(([n]) => n.toLowerCase() === name)?.[1];

describe("a POST of the account layer through the real service's proxy", () => {
  const result = {
    finished_at: "2026-12-20T17:00:00.000Z",
    duration_s: 60,
    average_wpm: 71,
    peak_wpm: 88,
    accuracy_pct: 97,
    words: 71,
    misses: 2,
    corrections: 3,
    device_family: "korrin",
    note: "Ünïcødé ✓",
  };

  it("carries the body, the allowed headers and the account's bearer, and answers the created record", async () => {
    const created = { show_on_profile: true, profile_url: "https://parcelon.example/ada", summary: { count: 3 } };
    await cloud.stub.script("POST", "/api/v1/typing-tests", [
      {
        status: 201,
        headers: [
          ["Location", "/api/v1/typing-tests/77"],
          ["Set-Cookie", "csrftoken=from-the-proxy"],
          ["X-Other", "x"],
        ],
        json: created,
      },
    ]);
    const { router, storage } = signedInRouter();
    expect(await router.request("POST", "/api/v1/typing-tests?source=plexo", result)).toEqual(created);
    const sent = await lastSent("POST", "/api/v1/typing-tests");
    expect(JSON.parse(sent.body)).toEqual(result);
    expect(sent.query).toBe("source=plexo");
    expect(headerOf(sent, "content-type")).toBe("application/json");
    expect(headerOf(sent, "accept")).toBe("application/json");
    expect(headerOf(sent, "authorization")).toMatch(/^Bearer access-/);
    // The proxy road adds no CSRF token and no cookie, and a cookie in its answer is not kept.
    expect(headerOf(sent, "x-csrftoken")).toBeUndefined();
    expect(headerOf(sent, "cookie")).toBeUndefined();
    expect(storage.getItem("scrivanta.parcelon.csrftoken")).toBeNull();
  });

  it("carries the account pages' web client: its query, a form upload with its boundary, progress to 100, and null for a missing resource", async () => {
    await cloud.stub.script("POST", "/api/v2/uploads", [{ status: 201, json: { id: "u1" } }]);
    await cloud.stub.script("GET", "/api/v2/missing", [{ status: 404, json: { code: "not_found" } }]);
    const { router } = signedInRouter();
    const client = routedApiClient(router, { cookies: null });
    const form = new FormData();
    form.append("note", "Ünïcødé ✓");
    // The stub journals bodies as UTF-8 text, so the file part is text too.
    form.append("file", new Blob(["first line\nsecond line\n"], { type: "text/plain" }), "notes.txt");
    const progress: number[] = [];
    const query = { kind: "draft", skip: undefined };
    expect(await client.request("POST", "/api/v2/uploads", { body: form, query, onUploadProgress: (p) => progress.push(p) })).toEqual({ id: "u1" });
    expect(progress).toEqual([100]);
    const sent = await lastSent("POST", "/api/v2/uploads");
    expect(sent.query).toBe("kind=draft");
    const type = headerOf(sent, "content-type") ?? "";
    expect(type).toMatch(/^multipart\/form-data; boundary=/);
    expect(sent.body).toContain(type.split("boundary=")[1]);
    expect(sent.body).toContain("Ünïcødé ✓");
    expect(sent.body).toContain('filename="notes.txt"');
    expect(sent.body).toContain("first line\nsecond line\n");
    expect(headerOf(sent, "authorization")).toMatch(/^Bearer access-/);
    expect(await client.optional(client.request("GET", "/api/v2/missing"))).toBeNull();
  });

  it("passes only the allowed request headers and keeps only the allowed answer headers", async () => {
    await cloud.stub.script("POST", "/api/v1/typing-tests", [
      {
        status: 201,
        headers: [
          ["Location", "/api/v1/typing-tests/78"],
          ["X-Other", "x"],
        ],
        body: "",
      },
    ]);
    const { router } = signedInRouter();
    const init: CloudInit = {
      method: "post",
      headers: { "Content-Type": "text/plain; charset=utf-8", "Accept-Language": "it", "If-Match": '"4"', "X-Trace": "t", Authorization: "Bearer page" },
      body: "one line ✓",
    };
    const answer = await router.route(router.url("/api/v1/typing-tests"), init);
    expect(answer.status).toBe(201);
    expect(answer.headers.map(([n]) => n).sort()).toEqual(["content-type", "location"]);
    expect(answer.header("location")).toBe("/api/v1/typing-tests/78");
    expect(answer.body).toEqual(new Uint8Array());
    const sent = await lastSent("POST", "/api/v1/typing-tests");
    expect(sent.body).toBe("one line ✓");
    expect(headerOf(sent, "content-type")).toBe("text/plain; charset=utf-8");
    expect(headerOf(sent, "accept-language")).toBe("it");
    expect(headerOf(sent, "if-match")).toBe('"4"');
    expect(headerOf(sent, "x-trace")).toBeUndefined();
    expect(headerOf(sent, "authorization")).toMatch(/^Bearer access-/);
  });

  it("gives a refusal of the cloud to the caller as it came, with its body", async () => {
    const refusal = { error: "invalid_body", error_description: "duration_s must be 30, 60 or 180" };
    await cloud.stub.script("POST", "/api/v1/typing-tests", [{ status: 400, json: refusal }]);
    const { router, session } = signedInRouter();
    const failure = await router.request("POST", "/api/v1/typing-tests", { ...result, duration_s: 45 }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ status: 400, body: refusal });
    expect(session.isSignedIn()).toBe(true);
  });

  it.each([
    ["a sign-in surface", "/api/v1/auth/token", "parcelon.http.request: path is on a surface the proxy does not serve"],
    ["an encoded slash", "/api/v2/devices/a%2Fb/notes", "parcelon.http.request: path contains an encoded %2f"],
  ])("a POST to %s is refused by the service and never reaches the cloud", async (_name, pathname, message) => {
    const { router, session } = signedInRouter();
    const before = (await cloud.stub.journal()).length;
    const failure = await router.request("POST", pathname, { any: 1 }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TransportError);
    expect((failure as Error).message).toBe(message);
    expect((await cloud.stub.journal()).length).toBe(before);
    expect(session.isSignedIn()).toBe(true);
  });

  it("a POST under /api/v2/ refused for a password sign-in sets the mark, and the next /api/v2/ success clears it", async () => {
    await cloud.stub.script("POST", "/api/v2/account/deletion", [
      { status: 403, json: { error: "password_signin_required" } },
      { status: 200, json: { delete_at: "2027-01-19T00:00:00Z" } },
    ]);
    const { router, session } = signedInRouter();
    const failure = await router.request("POST", "/api/v2/account/deletion", { confirmation: "DELETE", password: "pw" }).catch((e: unknown) => e);
    expect(failure).toMatchObject({ status: 403, body: { error: "password_signin_required" } });
    expect(session.needsPasswordSignIn()).toBe(true);
    expect(await router.request("POST", "/api/v2/account/deletion", { confirmation: "DELETE", password: "pw" })).toEqual({ delete_at: "2027-01-19T00:00:00Z" });
    expect(session.needsPasswordSignIn()).toBe(false);
  });
});

describe("posting a typing test from its page through the real service's proxy", () => {
  it("shows the cloud's plus_required refusal, and a retry the cloud takes is posted to the profile", async () => {
    // The cloud advertises posting besides what it already offers.
    const model = (await cloud.stub.setState({})) as { capabilities: string[] };
    await cloud.stub.setState({ capabilities: [...model.capabilities, "typing_tests.get", "typing_tests.post"] });
    await rawCall("preferences.set", { typing_test: { duration_s: 30, chime: false } });
    await cloud.stub.script("POST", "/api/v1/typing-tests", [
      { status: 403, json: { error: "plus_required" } },
      { status: 201, json: { show_on_profile: true, profile_url: "https://parcelon.example/@ada", summary: { count: 1 } } },
    ]);
    const postsBefore = await cloud.stub.count("POST", "/api/v1/typing-tests");
    // The page asks the cloud's capabilities directly, through the shell's HTTP client.
    const { page } = await app.open({ viewport: { width: 1280, height: 1600 }, operations: shellHttpTo(() => cloud.stub.httpBase) });
    await expect.poll(() => signedInMenu(page).count(), { timeout: 30000 }).toBe(1);
    await page.clock.install();
    await page.evaluate(() => (location.hash = "#/typing-test"));
    await page.getByTestId("typing-test").waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByTestId("typing-test-duration-30").getAttribute("aria-checked"), { timeout: 30000 }).toBe("true");

    // A few of the passage's words, then the rest of the half minute on the page's clock.
    const words = await page.getByTestId("typing-test-passage").locator(":scope > div > span").allTextContents();
    await page.getByLabel("Typing test input").focus();
    for (const w of words.slice(0, 8)) await page.keyboard.type(`${w} `);
    await page.clock.runFor(31000);
    await page.getByTestId("typing-test-scorecard").waitFor({ timeout: 30000 });

    const post = page.getByTestId("typing-test-save");
    await expect.poll(() => post.isEnabled(), { timeout: 30000 }).toBe(true);
    await post.click();
    await expect.poll(() => page.getByTestId("typing-test-post-error").textContent(), { timeout: 30000 }).toContain("Posting to your profile needs Scrivanta Plus.");
    await page.getByTestId("typing-test-post-error").getByRole("button", { name: "Retry" }).click();
    await page.getByText("Posted to your profile").waitFor({ timeout: 30000 });
    expect(await post.textContent()).toBe("Posted");
    expect(await page.getByTestId("typing-test-post-error").count()).toBe(0);
    // Posted, the button is off: in the keyboard's reach, saying why, and a press posts nothing.
    await expectOffWithReason(page, post, "This result is on your profile already.");
    await post.focus();
    await keepScreenshot(page, "typing-test-posted");
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);

    // Both posts went through the service, as the signed-in account, with the result's numbers.
    const sent = (await cloud.stub.journal()).filter((e) => e.method === "POST" && e.path === "/api/v1/typing-tests").slice(postsBefore);
    expect(sent).toHaveLength(2);
    for (const e of sent) expect(e.headers.find(([n]) => n.toLowerCase() === "authorization")?.[1]).toMatch(/^Bearer access-/);
    await page.close();
  });
});

describe("the account layer through the real service's proxy", () => {
  it("shows the profile the proxy answered, with the kept headers and the body reaching the page", async () => {
    const profilesBefore = await cloud.stub.count("GET", "/api/v2/account/profile");
    await cloud.stub.script(
      "GET",
      "/api/v2/account/profile",
      Array(4).fill({
        status: 200,
        headers: [
          ["ETag", '"9"'],
          ["Set-Cookie", "s=1"],
          ["X-Other", "x"],
        ],
        json: profile,
      }),
    );
    const { page, answers } = await openWithAnswers();
    await expect.poll(() => signedInMenu(page).textContent(), { timeout: 30000 }).toBe("Ada Quill");
    await keepScreenshot(page, "account-proxy-profile");
    const answer = answers.find((a) => a.status === 200 && a.headers.some((h) => h.name === "etag"));
    expect(answer).toBeDefined();
    expect(answer!.headers.map((h) => h.name).sort()).toEqual(["content-type", "etag"]);
    expect(answer!.headers.find((h) => h.name === "etag")!.value).toBe('"9"');
    expect(JSON.parse(Buffer.from(answer!.body_base64, "base64").toString("utf8"))).toEqual(profile);
    // The service added the session's bearer; the page never held it.
    const sent = (await cloud.stub.journal()).filter((e) => e.path === "/api/v2/account/profile").slice(profilesBefore);
    expect(sent.length).toBeGreaterThanOrEqual(1);
    for (const e of sent) expect(e.headers.find(([n]) => n.toLowerCase() === "authorization")?.[1]).toMatch(/^Bearer access-/);
    await page.close();
  });

  it("pays one refresh for an invalid_token answer and keeps the page signed in when the repeat succeeds", async () => {
    const refusal = { status: 401, headers: [["WWW-Authenticate", 'Bearer error="invalid_token"']], json: { error: "invalid_token" } };
    await cloud.stub.script("GET", "/api/v2/account/profile", [refusal, ...Array(4).fill({ status: 200, json: profile })]);
    const refreshesBefore = await cloud.stub.count("POST", "/api/v1/auth/token");
    const profilesBefore = await cloud.stub.count("GET", "/api/v2/account/profile");
    const { page, answers } = await openWithAnswers();
    await expect.poll(() => signedInMenu(page).textContent(), { timeout: 30000 }).toBe("Ada Quill");
    expect(await cloud.stub.count("POST", "/api/v1/auth/token")).toBe(refreshesBefore + 1);
    expect(await cloud.stub.count("GET", "/api/v2/account/profile")).toBeGreaterThanOrEqual(profilesBefore + 2);
    expect(answers.some((a) => a.status === 200 && a.refresh === "rotated")).toBe(true);
    await page.close();
  });

  it("signs the page out when the repeat after the one refresh is refused again", async () => {
    const refusal = { status: 401, headers: [["WWW-Authenticate", 'Bearer error="invalid_token"']], json: { error: "invalid_token" } };
    await cloud.stub.script("GET", "/api/v2/account/profile", [{ ...refusal, hold: "first-refusal" }, refusal]);
    const refreshesBefore = await cloud.stub.count("POST", "/api/v1/auth/token");
    const { page, answers, authEvents } = await openWithAnswers();
    // The page's auth subscription first reports the state the service holds (still signed in:
    // the service keeps its rotated session). On a slow machine that report could come after the
    // forced sign-out and sign the page in again, as a sign-in elsewhere does; so the refusal
    // waits until the report has reached the page.
    await eventually("the page's auth subscription reporting", () => authEvents.length > 0);
    await fetch(`${cloud.stub.httpBase}/__stub/release`, { method: "POST", body: JSON.stringify({ hold: "first-refusal" }) });
    // The page asked as the signed-in account, and the service's one refresh did not help.
    await eventually("a refusal reaching the page", () => answers.some((a) => a.status === 401)).catch((e) => {
      throw new Error(`${e.message}; answers: ${JSON.stringify(answers.map((a) => [a.status, a.refresh]))}`);
    });
    expect(answers.filter((a) => a.status === 401).map((a) => a.refresh)).toEqual(["rotated"]);
    await expect.poll(() => signInButton(page).count(), { timeout: 30000 }).toBe(1);
    expect(await signedInMenu(page).count()).toBe(0);
    expect(await cloud.stub.count("POST", "/api/v1/auth/token")).toBe(refreshesBefore + 1);
    await keepScreenshot(page, "account-proxy-signed-out");
    await page.close();
  });
  // Last, as it leaves the service signed out. The page's socket runs through the test: it holds
  // the page's first proxied requests until the service has signed out behind the page's back,
  // and keeps the service's sign-in events from the page, so only the proxy's answer can sign
  // the page out.
  it("signs the page out when the service answers that it is not signed in, as a 401 does", async () => {
    const endpoint = app.service.endpoint();
    if (!endpoint) throw new Error("the service is not up");
    const port = new URL(endpoint.url).port;
    const held: string[] = [];
    const errors: unknown[] = [];
    const asked = new Set<unknown>();
    let release: () => void = () => undefined;
    const released = new Promise<void>((resolve) => (release = resolve));
    const holding = (page: Page) =>
      page.routeWebSocket(
        (url) => url.port === port,
        (ws) => {
          const server = ws.connectToServer();
          let open = false;
          ws.onMessage((message) => {
            const text = String(message);
            if (text.includes('"parcelon.http.request"')) {
              asked.add(JSON.parse(text).id);
              if (!open) {
                held.push(text);
                return;
              }
            }
            server.send(message);
          });
          server.onMessage((message) => {
            const text = String(message);
            const frame = JSON.parse(text);
            if (frame.method === "parcelon.auth.event") return;
            if (asked.has(frame.id) && frame.error) errors.push(frame.error);
            ws.send(message);
          });
          void released.then(() => {
            open = true;
            for (const m of held.splice(0)) server.send(m);
          });
        },
      );
    const { page } = await app.open({ beforeLoad: holding });
    await expect.poll(() => signedInMenu(page).count(), { timeout: 30000 }).toBe(1);
    await eventually("the page's first proxied request", () => held.length > 0);
    const out = await rawCall("parcelon.auth.signOut", {});
    expect(out.error).toBeUndefined();
    release();
    await eventually("the proxy's refusal reaching the page", () => errors.length > 0);
    expect(errors[0]).toMatchObject({ code: -32020, message: "parcelon.http.request: not signed in to Parcelon" });
    await expect.poll(() => signInButton(page).count(), { timeout: 30000 }).toBe(1);
    expect(await signedInMenu(page).count()).toBe(0);
    await keepScreenshot(page, "account-proxy-not-signed-in");
    await page.close();
  });
});
