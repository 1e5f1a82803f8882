// The logs page in chromium against the real service: the service's and the application's lines
// in one viewer, and a problem report sent through the shell's HTTP client to a loopback stub of
// the report service.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { appSuite, expectOffWithReason, keepScreenshot, progressTold, shellHttpTo, watchProgress } from "../harness";

const app = appSuite();
let stub: Server;
let stubOrigin = "";
const received: { method: string; path: string; headers: Record<string, unknown>; body: string }[] = [];
let holding = false;
const held: (() => void)[] = [];
const release = () => {
  holding = false;
  for (const answer of held.splice(0)) answer();
};

beforeAll(async () => {
  stub = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      received.push({ method: req.method ?? "", path: req.url ?? "", headers: req.headers, body });
      const answer = () => {
        res.writeHead(201, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ ticket_number: 42 }));
      };
      // While `holding`, the answer waits until the test releases it: the report is still being sent.
      if (holding) held.push(answer);
      else answer();
    });
  });
  await new Promise<void>((resolve) => stub.listen(0, "127.0.0.1", resolve));
  stubOrigin = `http://127.0.0.1:${(stub.address() as AddressInfo).port}`;
});
afterAll(async () => {
  await new Promise((resolve) => stub?.close(resolve));
});
// A test, and a retry of one, starts with the stub having received nothing and holding nothing.
beforeEach(() => {
  received.length = 0;
  release();
});

describe("the logs page on the real service", () => {
  it("shows service and app lines and sends a report that gets ticket 42", async () => {
    const appLine = { timestamp_ms: Date.now(), level: "warn", target: "plexo_ui::test", message: "app line from the test shell" };
    const { page, shell } = await app.open({
      viewport: { width: 1280, height: 1400 },
      handlers: { ui_logs_tail: () => [appLine], get_install_id: () => "install-7" },
      operations: shellHttpTo(() => stubOrigin),
    });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/troubleshooting/logs"));
    await page.getByRole("heading", { name: "Logs & report a problem" }).waitFor({ timeout: 30000 });

    const viewer = page.getByTestId("log-viewer");
    await expect.poll(() => viewer.getByTestId("log-pill").innerText(), { timeout: 30000 }).toBe("Live");
    await viewer.locator('.log-row[data-source="service"]').first().waitFor({ timeout: 30000 });
    await viewer.getByText("app line from the test shell").waitFor();
    expect(await viewer.locator('.log-row[data-source="app"]').count()).toBe(1);
    await keepScreenshot(page, "logs-page");
    // The source filter leaves the application's line alone.
    await viewer.locator("select").nth(1).selectOption("app");
    await expect.poll(() => viewer.locator(".log-row").count()).toBe(1);

    const card = page.getByTestId("report-card");
    // Off until the form holds what a report needs, saying what is missing, in the keyboard's reach.
    const send = card.getByRole("button", { name: "Send to support" });
    const missing = [
      { description: "", email: "", reason: "Describe what happened first." },
      { description: "The overview froze.", email: "", reason: "Enter a reply email first." },
      // A typed address that is not one: what is wrong with it.
      { description: "The overview froze.", email: "writer@example", reason: "The reply email’s domain needs a dot with text on both sides, as in example.com." },
      { description: "The overview froze.", email: "writer example@example.org", reason: "The reply email has a space in it. Remove it to send." },
      { description: "The overview froze.", email: "writer.example.org", reason: "The reply email needs an @ between the name and the domain, as in name@example.com." },
      { description: "The overview froze.", email: "writer@@example.org", reason: "The reply email has more than one @. Keep the one between the name and the domain." },
      { description: "The overview froze.", email: "@example.org", reason: "The reply email needs a name before the @, as in name@example.com." },
      { description: "The overview froze.", email: "writer@", reason: "The reply email needs a domain after the @, as in name@example.com." },
    ];
    for (const { description, email, reason } of missing) {
      await card.locator("textarea").fill(description);
      await card.locator('input[type="email"]').fill(email);
      await expectOffWithReason(page, send, reason);
      // Pressed from the keyboard and by the pointer (marked off, so without waiting for it to be
      // enabled), it neither sends nor starts sending.
      await send.focus();
      await page.keyboard.press("Enter");
      await send.click({ force: true });
      expect(await send.innerText()).toBe("Send to support");
      expect(shell.callsOf("http:fetch")).toHaveLength(0);
      expect(received).toHaveLength(0);
    }
    await keepScreenshot(page, "report-send-reason");
    await card.locator("textarea").fill("The overview froze.");
    await card.locator('input[type="email"]').fill("writer@example.org");
    expect(await send.getAttribute("aria-disabled")).toBe(null);
    await card.getByRole("button", { name: "Preview report" }).click();
    const preview = card.getByTestId("report-preview");
    await preview.waitFor({ timeout: 30000 });
    expect(await preview.locator("pre").innerText()).toContain("── Scrivanta Plexo problem report ──");
    // While the report is sent, Send is off, saying why, in the keyboard's reach: a second press
    // sends nothing more. "Sending…" in its place is told once to a screen reader.
    await watchProgress(page);
    holding = true;
    await send.click();
    const sending = card.getByRole("button", { name: "Sending…" });
    await sending.waitFor({ timeout: 30000 });
    await expect.poll(() => received.length, { timeout: 30000 }).toBe(1);
    await expectOffWithReason(page, sending, "The report is being sent. Wait until it has gone.");
    await sending.focus();
    await keepScreenshot(page, "report-sending-off");
    await page.keyboard.press("Enter");
    await sending.click({ force: true });
    await page.waitForTimeout(300);
    expect(shell.callsOf("http:fetch")).toHaveLength(1);
    release();
    await card.getByText("Report sent. Ticket #42.").waitFor({ timeout: 30000 });
    expect((await progressTold(page)).filter((t) => t === "Sending…")).toEqual(["Sending…"]);
    await card.getByText("Support replies to writer@example.org, usually within one business day.").waitFor();
    await keepScreenshot(page, "report-sent");

    expect(received).toHaveLength(1);
    const [request] = received;
    expect(request.method).toBe("POST");
    expect(request.path).toBe("/api/ingest/plexo-reports");
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers["accept"]).toBe("application/json");
    const body = JSON.parse(request.body) as Record<string, unknown>;
    expect(body).toMatchObject({ description: "The overview froze.", email: "writer@example.org", install_id: "install-7", os: "linux", app_version: "1.0.1" });
    expect(typeof body.daemon_version).toBe("string");
    expect(String(body.report_text)).toContain("[app] WARN plexo_ui::test: app line from the test shell");
    expect((body.devices as unknown[]).length).toBeGreaterThan(0);
    expect(shell.callsOf("http:fetch").map((c) => (c.args as { url: string }).url)).toEqual(["https://tolvane.kestrovia.com/api/ingest/plexo-reports"]);
    await page.context().close();
  });

  it("shows the versions on the about page and the doctor on the diagnostics page", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 900 }, operations: { "app:version": () => "1.0.1" } });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/about"));
    await page.getByTestId("about-page").waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByTestId("about-version").innerText(), { timeout: 30000 }).toBe("1.0.1");
    expect(await page.getByTestId("about-service").innerText()).toMatch(/^\d+\.\d+\.\d+/);
    await keepScreenshot(page, "about-page");
    await page.evaluate(() => (location.hash = "#/diagnostics"));
    await page.getByRole("heading", { name: "Diagnostics", exact: true }).waitFor({ timeout: 30000 });
    await page.getByTestId("diagnostics-page").getByTestId("report-card").waitFor();
    await page.getByTestId("diagnostics-page").getByTestId("log-viewer").waitFor();
    await page.context().close();
  });
});
