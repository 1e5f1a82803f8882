// The active keyboard between the page and the real service with the developer keyboard: the
// page reads the service's document on every connection and follows its events, a click on the
// rail's entry stores the choice through the service, and another client's choice reaches the
// page's own subscription. What the page sent and received is read off its socket.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

interface Frame {
  id?: number;
  method?: string;
  params?: Record<string, unknown>;
  subscription?: unknown;
  result?: unknown;
}

interface Doc {
  version: number;
  value: { chosen: string | null; active: string | null };
}

const app = appSuite();
let keyboard: { device_id: string; display_name: string };

const call = async (method: string, params: unknown) => {
  const answer = await rawCall(app.browser, app.server, app.service, method, params);
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
};

beforeAll(async () => {
  keyboard = await eventually("the developer keyboard in the device list", async () => {
    const listed = (await call("devices.list", {})) as { devices: { device_id: string; family: string; display_name: string }[] };
    return listed.devices.find((d) => d.family === "korrin");
  });
  // The tracker names the developer keyboard active once it has registered.
  await eventually("the developer keyboard active", async () => ((await call("devices.activeKeyboard.get", {})) as Doc).value.active === keyboard.device_id);
});

// The page in the fake shell, with every JSON frame it sent and received.
async function openRecorded(): Promise<{ page: Page; sent: Frame[]; received: Frame[] }> {
  const sent: Frame[] = [];
  const received: Frame[] = [];
  const read = (payload: string | Buffer, into: Frame[]) => {
    try {
      into.push(JSON.parse(String(payload)) as Frame);
    } catch {
      /* not JSON: not ours */
    }
  };
  const record = (page: Page) =>
    page.on("websocket", (ws) => {
      ws.on("framesent", (f) => read(f.payload, sent));
      ws.on("framereceived", (f) => read(f.payload, received));
    });
  const { page } = await app.open({ viewport: { width: 1280, height: 900 }, path: "/#/", beforeLoad: record });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  return { page, sent, received };
}

// The events of the page's own active-keyboard subscriptions.
function eventsOf(sent: Frame[], received: Frame[]): Doc[] {
  const asked = new Set(sent.filter((f) => f.method === "devices.activeKeyboard.subscribe").map((f) => f.id));
  const ids = new Set(received.filter((f) => asked.has(f.id)).map((f) => (f.result as { subscription_id?: unknown } | undefined)?.subscription_id));
  return received
    .filter((f) => f.method === "devices.activeKeyboard.event" && ids.has(f.subscription ?? f.params?.subscription))
    .map((f) => ({ version: f.params!.version as number, value: f.params!.value as Doc["value"] }));
}

function storedChoice(): unknown {
  const file = (readdirSync(app.service.root, { recursive: true }) as string[]).find((f) => path.basename(f) === "active-keyboard.json");
  return file ? (JSON.parse(readFileSync(path.join(app.service.root, file), "utf8")) as { chosen?: unknown }).chosen : undefined;
}

const railEntry = (page: Page) => page.getByRole("navigation", { name: "Devices and pages" }).locator(".rail-entry").first();

describe("the active keyboard on the real service", () => {
  it("is read at connect and followed; a click on the rail's entry stores the developer keyboard as the choice", async () => {
    const { page, sent, received } = await openRecorded();
    await eventually("the page's read and subscription", () => ["devices.activeKeyboard.get", "devices.activeKeyboard.subscribe"].every((m) => sent.some((f) => f.method === m)));
    const before = (await call("devices.activeKeyboard.get", {})) as Doc;
    expect(before.value).toEqual({ chosen: null, active: keyboard.device_id });
    // The subscription's relay starts with the current document.
    await eventually("the current document on the page's subscription", () => eventsOf(sent, received).some((d) => d.version === before.version));

    expect((await railEntry(page).locator(".rail-entry-name").innerText()).trim()).toBe(keyboard.display_name);
    await railEntry(page).click();
    const set = await eventually("the page's choice", () => sent.find((f) => f.method === "devices.activeKeyboard.set"));
    expect(set.params).toEqual({ device_id: keyboard.device_id });
    const answer = await eventually("the answer to the page's choice", () => received.find((f) => f.id === set.id));
    expect(answer.result).toEqual({ version: before.version + 1, value: { chosen: keyboard.device_id, active: keyboard.device_id } });
    await eventually("the new document on the page's subscription", () => eventsOf(sent, received).some((d) => d.version === before.version + 1));
    expect(((await call("devices.activeKeyboard.get", {})) as Doc).value.chosen).toBe(keyboard.device_id);
    await eventually("the choice stored by the service", () => storedChoice() === keyboard.device_id);
    // The page stays on the keyboard it chose.
    await page.waitForURL(/#\/overview$/);
    expect(await railEntry(page).getAttribute("aria-current")).toBe("true");
    await keepScreenshot(page, "active-keyboard-chosen");
    await page.context().close();
  });

  it("another client's choice reaches the page, which stays on the attached keyboard while the chosen one is away", async () => {
    const { page, sent, received } = await openRecorded();
    await eventually("the page's subscription", () => eventsOf(sent, received).length > 0);
    const elsewhere = "korrin:KX-NOT-HERE";
    const changed = (await call("devices.activeKeyboard.set", { device_id: elsewhere })) as Doc;
    expect(changed.value).toEqual({ chosen: elsewhere, active: keyboard.device_id });
    const seen = await eventually("the other client's choice on the page's subscription", () => eventsOf(sent, received).find((d) => d.version === changed.version));
    expect(seen.value).toEqual(changed.value);
    // The page's pages still address the developer keyboard: the choice is not attached.
    expect(await railEntry(page).getAttribute("aria-current")).toBe("true");
    expect(page.url()).toMatch(/#\/overview$/);

    const cleared = (await call("devices.activeKeyboard.set", { device_id: null })) as Doc;
    expect(cleared.value).toEqual({ chosen: null, active: keyboard.device_id });
    await eventually("the cleared choice on the page's subscription", () => eventsOf(sent, received).some((d) => d.version === cleared.version));
    await eventually("the cleared choice stored", () => storedChoice() === null);
    await keepScreenshot(page, "active-keyboard-followed");
    await page.context().close();
  });

  it("after a service restart the stored choice is back, the page reads it again and follows the new service", async () => {
    const { page, sent, received } = await openRecorded();
    await railEntry(page).click();
    await eventually("the choice stored by the service", () => storedChoice() === keyboard.device_id);
    const readsBefore = sent.filter((f) => f.method === "devices.activeKeyboard.get").length;
    const subscribesBefore = sent.filter((f) => f.method === "devices.activeKeyboard.subscribe").length;
    await app.service.restart();
    const restarted = (await call("devices.activeKeyboard.get", {})) as Doc;
    expect(restarted.value.chosen).toBe(keyboard.device_id);
    await eventually(
      "the page's read and subscription on the new connection",
      () => sent.filter((f) => f.method === "devices.activeKeyboard.get").length > readsBefore && sent.filter((f) => f.method === "devices.activeKeyboard.subscribe").length > subscribesBefore,
    );
    const changed = (await call("devices.activeKeyboard.set", { device_id: null })) as Doc;
    await eventually("the new service's change on the page's subscription", () => eventsOf(sent, received).some((d) => d.version === changed.version && d.value.chosen === null));
    await page
      .getByRole("navigation", { name: "Devices and pages" })
      .locator(".rail-entry-status")
      .filter({ hasText: /^Active on / })
      .waitFor({ timeout: 30000 });
    await keepScreenshot(page, "active-keyboard-after-restart");
    await page.context().close();
  });
});
