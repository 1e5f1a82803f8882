// The keymap page in chromium against the real service and its developer keyboard: a binding saved
// on the page is what another client reads, and a save made after that client changed the keymap
// (before its change reached the page) is refused and reloads the keymap. The same road from the
// keyboard alone: Tab to the drawing, the arrow keys to a key, Enter, a new key combo, Save.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, ConfigChanges, eventually, expectOffWithReason, keepScreenshot, rawCall as serviceCall, relayConfigChanges } from "../harness";

const app = appSuite();

// An independent client of the service: its own page, its own socket, plain JSON-RPC.
async function rawCall(page: Page, method: string, params: unknown): Promise<unknown> {
  const endpoint = app.service.endpoint();
  if (!endpoint) throw new Error("the service is not up");
  return page.evaluate(
    ({ url, method, params }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        let id = 0;
        const send = (m: string, p: unknown) => ws.send(JSON.stringify({ jsonrpc: "2.0", id: ++id, method: m, params: p }));
        ws.onopen = () => send("system.handshake", { client_version: "1.0.1", client_kind: "plexo-ui", build_id: null });
        ws.onmessage = (ev) => {
          const frame = JSON.parse(String(ev.data));
          if (frame.id === 1) return send(method, params);
          if (frame.id === 2) {
            ws.close();
            if (frame.error) reject(new Error(JSON.stringify(frame.error)));
            else resolve(frame.result);
          }
        };
        ws.onerror = () => reject(new Error("socket error"));
      }),
    { url: `${endpoint.url}${endpoint.token ? `?token=${encodeURIComponent(endpoint.token)}` : ""}`, method, params },
  );
}

interface Keymap {
  version: number;
  layers: { index: number; bindings: { position: string; chain: { primary: unknown } }[] }[];
}
const primaryAt = (keymap: Keymap, position: string) => keymap.layers.find((l) => l.index === 0)?.bindings.find((b) => b.position === position)?.chain.primary;

describe("keymap road on the real service", () => {
  let page: Page;
  let other: Page;
  let deviceId: string;
  // While set, the page's socket does not pass the service's keymap events on.
  let holdKeymapEvents = false;

  it("saves a key's binding that another client then reads", async () => {
    const holdingEvents = (p: Page) =>
      p.routeWebSocket(/.*/, (ws) => {
        const upstream = ws.connectToServer();
        ws.onMessage((m) => upstream.send(m));
        upstream.onMessage((m) => {
          if (holdKeymapEvents && typeof m === "string" && m.includes('"keymap.event"')) return;
          ws.send(m);
        });
      });
    ({ page } = await app.open({ viewport: { width: 1280, height: 1000 }, path: null, beforeLoad: holdingEvents }));
    other = await (await app.browser.newContext()).newPage();
    await other.goto(`${app.server.origin}/`);

    const devices = (await eventually("the developer keyboard", async () => {
      const answer = (await rawCall(other, "devices.list", {})) as { devices: { device_id: string; family: string }[] };
      return answer.devices.find((d) => d.family === "korrin");
    })) as { device_id: string };
    deviceId = devices.device_id;

    await page.goto(`${app.server.origin}/`);
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/keymap"));
    await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });

    await page.getByTestId("key-home-a").click();
    const editor = page.getByTestId("keymap-editor");
    await editor.waitFor();
    expect(await page.getByTestId("keymap-editor-title").innerText()).toBe("A");
    await page.getByRole("textbox", { name: "Key combo" }).click();
    await page.keyboard.press("Control+k");
    expect(await page.getByRole("textbox", { name: "Key combo" }).innerText()).toBe("⌃ K");
    await keepScreenshot(page, "keymap-1-selected-key-editor");
    await page.getByTestId("keymap-save").click();
    await editor.waitFor({ state: "detached", timeout: 30000 });

    const stored = ((await rawCall(other, "keymap.get", { device_id: deviceId })) as { keymap: Keymap }).keymap;
    expect(primaryAt(stored, "a")).toEqual({ kind: "keycode", key: "k", modifiers: ["ctrl"] });
    expect(await page.locator('[data-legend="home-a"]').textContent()).toBe("⌃ K");
  });

  it("refuses a save over a change the page has not seen, reloads and says so", async () => {
    holdKeymapEvents = true;
    const current = ((await rawCall(other, "keymap.get", { device_id: deviceId })) as { keymap: Keymap }).keymap;
    const changed = structuredClone(current);
    changed.layers.find((l) => l.index === 0)!.bindings.find((b) => b.position === "a")!.chain.primary = { kind: "keycode", key: "q", modifiers: [] };
    await rawCall(other, "keymap.set", { device_id: deviceId, keymap: changed, expected_version: current.version });

    await page.getByTestId("key-home-a").click();
    await page.getByRole("textbox", { name: "Key combo" }).click();
    await page.keyboard.press("Shift+z");
    await page.getByTestId("keymap-save").click();
    const footer = page.getByTestId("keymap-editor-footer");
    await expect.poll(() => footer.innerText(), { timeout: 30000 }).toBe("This keymap changed on another machine. The latest version was reloaded. Re-apply the edit and save.");
    // Rebuilt from the keymap the refusal carried: the other client's binding.
    expect(await page.getByTestId("keymap-editor-line").innerText()).toBe("On Base layer · Currently: Types Q");
    await keepScreenshot(page, "keymap-2-conflict");
    const after = ((await rawCall(other, "keymap.get", { device_id: deviceId })) as { keymap: Keymap }).keymap;
    expect(primaryAt(after, "a")).toEqual({ kind: "keycode", key: "q", modifiers: [] });
    holdKeymapEvents = false;
  });

  it("walks the same road from the keyboard alone, and gives the focus back to the key on Escape", async () => {
    const { page: keys } = await app.open({ viewport: { width: 1600, height: 1000 } });
    await keys.waitForURL(/#\/overview$/, { timeout: 30000 });
    await keys.getByTestId("overview").waitFor({ timeout: 30000 });
    await keys.evaluate(() => (location.hash = "#/keymap"));
    await keys.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
    // What has the focus: its test id (a key's), its accessible name, whether it is in the drawing.
    const focused = () =>
      keys.evaluate(() => {
        const el = document.activeElement;
        return {
          id: el?.getAttribute("data-testid") ?? null,
          name: el?.getAttribute("aria-label") ?? null,
          inDrawing: !!el?.closest('[data-testid="korrin-device"]'),
          role: el?.getAttribute("role") ?? el?.tagName.toLowerCase(),
        };
      });
    const tabUntil = async (what: string, found: (f: Awaited<ReturnType<typeof focused>>) => boolean, key = "Tab") => {
      for (let i = 0; i < 40; i++) {
        await keys.keyboard.press(key);
        if (found(await focused())) return i + 1;
      }
      throw new Error(`${what}: not reached with ${key}`);
    };
    // Tab reaches the drawing once, on its first key, and the next Tab leaves it.
    await tabUntil("the drawing", (f) => f.inDrawing);
    expect(await focused()).toMatchObject({ id: "key-fn-escape", role: "button" });
    await keys.keyboard.press("Tab");
    expect((await focused()).inDrawing).toBe(false);
    await keys.keyboard.press("Shift+Tab");
    expect((await focused()).id).toBe("key-fn-escape");
    // The arrow keys go by rows and columns: down to the key nearest in x, Home and End to the
    // ends of the row. Each key is named with what it does.
    const walk: [string, string][] = [
      ["ArrowDown", "key-num-grave"],
      ["ArrowDown", "key-qwe-tab"],
      ["ArrowDown", "key-home-caps"],
      ["ArrowRight", "key-home-a"],
      ["ArrowUp", "key-qwe-q"],
      ["ArrowRight", "key-qwe-w"],
      ["ArrowDown", "key-home-s"],
      ["End", "key-home-return"],
      ["Home", "key-home-caps"],
      ["ArrowLeft", "key-home-caps"],
      ["ArrowRight", "key-home-a"],
    ];
    for (const [key, landing] of walk) {
      await keys.keyboard.press(key);
      expect([key, (await focused()).id]).toEqual([key, landing]);
    }
    expect((await focused()).name).toBe("A, Types Q");
    // Every key of the drawing but the focused one is out of the Tab order.
    expect(await keys.locator("[data-testid=korrin-device] [tabindex='0']").evaluateAll((all) => all.map((e) => e.getAttribute("data-testid")))).toEqual(["key-home-a"]);
    for (const theme of ["light", "dark"] as const) {
      await serviceCall(app.browser, app.server, app.service, "preferences.set", { theme });
      await eventually(`the ${theme} theme`, () => keys.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
      for (const size of [
        { width: 1600, height: 1000 },
        { width: 900, height: 600 },
      ]) {
        await keys.setViewportSize(size);
        await keepScreenshot(keys, `keymap-focused-key-${theme}-${size.width}x${size.height}`);
      }
    }
    await keys.setViewportSize({ width: 1600, height: 1000 });
    await serviceCall(app.browser, app.server, app.service, "preferences.set", { theme: "light" });
    // The ring is drawn on the focused key.
    expect(await keys.getByTestId("key-home-a").evaluate((el) => getComputedStyle(el).stroke)).not.toBe("none");

    // Enter opens the key's editor; Escape closes it and gives the focus back to the key.
    const editor = keys.getByTestId("keymap-editor");
    await keys.keyboard.press("Enter");
    await editor.waitFor();
    expect(await keys.getByTestId("keymap-editor-line").innerText()).toBe("On Base layer · Currently: Types Q");
    await tabUntil("the editor", () => true);
    expect(await editor.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await keys.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    expect((await focused()).id).toBe("key-home-a");

    // Space opens it too; in it, Enter on the key-combo field captures a new combo, and Save
    // stores it and gives the focus back to the key.
    await keys.keyboard.press("Space");
    await editor.waitFor();
    await tabUntil("the key-combo field", (f) => f.name === "Key combo");
    await keys.keyboard.press("Enter");
    await keys.keyboard.press("Control+j");
    expect(await keys.getByRole("textbox", { name: "Key combo" }).innerText()).toBe("⌃ J");
    await tabUntil("Save", (f) => f.id === "keymap-save");
    await keys.keyboard.press("Enter");
    await editor.waitFor({ state: "detached", timeout: 30000 });
    await eventually("the focus back on the key", async () => (await focused()).id === "key-home-a");
    const stored = ((await rawCall(other, "keymap.get", { device_id: deviceId })) as { keymap: Keymap }).keymap;
    expect(primaryAt(stored, "a")).toEqual({ kind: "keycode", key: "j", modifiers: ["ctrl"] });
    await eventually("the key named with its new action", async () => (await focused()).name?.startsWith("A, ") === true && (await focused()).name !== "A, Types Q");
  });

  // While the device stores the change (its answer and its event held back), Save says "Saving…",
  // keeps the focus, and is off with its reason in the keyboard's reach, and so is Cancel: a press
  // of either sends nothing more and closes nothing. Once stored, the editor closes.
  it("keeps Save off with its reason and the focus on it while the save runs", async () => {
    const saves = new ConfigChanges("keymap.set", ["keymap.event"]);
    const { page: p } = await app.open({ viewport: { width: 1600, height: 1000 }, beforeLoad: (pg) => relayConfigChanges(pg, saves) });
    await p.waitForURL(/#\/overview$/, { timeout: 30000 });
    await p.evaluate(() => (location.hash = "#/keymap"));
    await p.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
    await p.getByTestId("key-home-s").click();
    const editor = p.getByTestId("keymap-editor");
    await editor.waitFor();
    await p.getByRole("textbox", { name: "Key combo" }).click();
    await p.keyboard.press("Control+m");
    const save = p.getByTestId("keymap-save");
    saves.held = true;
    await save.focus();
    await p.keyboard.press("Enter");
    await expect.poll(() => saves.sent.length, { timeout: 15000 }).toBe(1);
    await expect.poll(() => save.innerText(), { timeout: 15000 }).toBe("Saving…");
    await p.waitForTimeout(300);
    expect(await save.evaluate((el) => el === document.activeElement)).toBe(true);
    await expectOffWithReason(p, save, "Saving this change. Wait until it has finished.");
    await save.focus();
    await keepScreenshot(p, "keymap-save-while-saving");
    await p.keyboard.press("Enter");
    await p.keyboard.press("Space");
    await save.click({ force: true });
    await p.waitForTimeout(300);
    expect(await save.evaluate((el) => el === document.activeElement)).toBe(true);
    // Cancel, which would drop the change being stored, is off for the same reason.
    const cancel = editor.getByRole("button", { name: "Cancel", exact: true });
    await expectOffWithReason(p, cancel, "Saving this change. Wait until it has finished.");
    await cancel.click({ force: true });
    await p.waitForTimeout(300);
    expect(saves.sent).toHaveLength(1);
    expect(await editor.count()).toBe(1);
    saves.release();
    await editor.waitFor({ state: "detached", timeout: 30000 });
    const stored = ((await rawCall(other, "keymap.get", { device_id: deviceId })) as { keymap: Keymap }).keymap;
    expect(primaryAt(stored, "s")).toEqual({ kind: "keycode", key: "m", modifiers: ["ctrl"] });
    await p.context().close();
  });

  // An import with a denied link and a link outside the allowlist: the denied one's Skip is off,
  // in the keyboard's reach, saying why, and a press leaves it ticked; the other one, skipped from
  // the keyboard, is drawn faded but its Skip box and its focus ring are not.
  it("keeps a blocked import item's Skip in reach with its reason, and fades a skipped item but not its Skip box", async () => {
    const { page: p } = await app.open({ viewport: { width: 1600, height: 1000 } });
    await p.waitForURL(/#\/overview$/, { timeout: 30000 });
    await p.evaluate(() => (location.hash = "#/keymap"));
    await p.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
    const devices = (await serviceCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
    const keyboard = devices.devices.find((d) => d.family === "korrin")!.device_id;
    const { keymap } = (await serviceCall(app.browser, app.server, app.service, "keymap.get", { device_id: keyboard })).result as { keymap: Keymap };
    const base = keymap.layers.find((l) => l.index === 0)!;
    const [denied, outside] = base.bindings;
    denied.chain.primary = { kind: "launcher-url", url: "javascript:alert(1)" };
    outside.chain.primary = { kind: "launcher-url", url: "ftp://example.com/notes" };

    await p.getByRole("button", { name: "Export / import keymap…" }).click();
    await p.getByRole("textbox", { name: "Keymap JSON to import" }).fill(JSON.stringify(keymap));
    await p.getByRole("button", { name: "Review import" }).click();
    const review = p.getByRole("dialog", { name: "Review keymap import" });
    await review.waitFor({ timeout: 30000 });
    const blocked = review.locator(".review-blocked input[type=checkbox]");
    await expectOffWithReason(p, blocked, "Blocked items are always left out of the import.");
    await blocked.focus();
    await keepScreenshot(p, "keymap-import-blocked-skip");
    await p.keyboard.press("Space");
    await p.waitForTimeout(300);
    expect(await blocked.isChecked()).toBe(true);

    const other = review.locator(".review-suspicious input[type=checkbox]");
    await other.focus();
    await p.keyboard.press("Space");
    await expect.poll(() => other.isChecked()).toBe(true);
    // Nothing around the focused Skip box fades it, and its words say it is skipped.
    const faded = await other.evaluate((el) => {
      const out: string[] = [];
      for (let at: Element | null = el; at && !at.matches('[role="dialog"]'); at = at.parentElement) if (Number(getComputedStyle(at).opacity) < 1) out.push(at.tagName);
      return { out, words: el.closest("label")?.textContent };
    });
    expect(faded).toEqual({ out: [], words: "Skipped" });
    await keepScreenshot(p, "keymap-import-skipped-item");
    expect(await review.getByRole("button", { name: /Apply import/ }).innerText()).toBe("Apply import (skipping 2)");
    await review.getByRole("button", { name: "Cancel import" }).click();
    await p.context().close();
  });
});
