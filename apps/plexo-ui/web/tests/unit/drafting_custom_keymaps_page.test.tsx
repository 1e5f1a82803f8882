// @vitest-environment jsdom
// The custom keymaps page over the account layer of a fake service: what the gate says for each
// reason the editor stays shut, the save bar as the working list changes, and the conflict box
// when the account's list changed after it was loaded.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { CustomKeymapsPage } from "../../src/pages/drafting/CustomKeymapsPage";
import { accountRig, proxyAnswer, type Proxied } from "./account_rig";
import { buttonNamed, click, FakeFrame, held, mountRoot, settle, until, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  window.location.hash = "#/device-live/sar-1/keymaps";
});
afterEach(() => m.unmount());

const sarnetor: FrameDevice = { device_id: "sar-1", family: "sarnetor", display_name: "Desk", firmware_version: "2026.7.11", capabilities: ["custom-keymaps"] };
const SETTINGS = "/api/v2/users/me/device-families/scrivanta/settings";
const CAPS = "/api/v1/system/capabilities";
const open = { status: 200, body: { features: { device_settings_firmware: true, keymaps: true } } };
const stored = [{ code: "custom_1", base: "de", overrides: [{ keycode: 24, level: 0, keysym: "a" }] }];

type Direct = { status: number; body?: unknown };

function render([proxied, caps]: [Proxied, Direct], { devices = [sarnetor], signedIn = true, frame = new FakeFrame() }: { devices?: FrameDevice[]; signedIn?: boolean; frame?: FakeFrame } = {}) {
  const rig = accountRig(signedIn, proxied, (call) => (call.url.endsWith(CAPS) ? caps : { status: 404 }));
  m.render(appStack(<CustomKeymapsPage params={{ deviceId: "sar-1" }} search={{}} />, pageStack({ ...frame.services, devices }, { account: rig.account })));
  return rig;
}

// Answers the feature question and the settings reads in turn (the last one repeats); a PATCH
// stores what was sent and answers it back.
function account(reads: unknown[], caps: Direct = open): [Proxied, Direct] {
  let n = 0;
  const proxied: Proxied = (r) => {
    if (r.path === SETTINGS && r.method === "GET") return reads[Math.min(n++, reads.length - 1)];
    if (r.path === SETTINGS && r.method === "PATCH") return proxyAnswer(200, { values: r.body });
    return proxyAnswer(404, {});
  };
  return [proxied, caps];
}

const text = () => (m.host.textContent ?? "").replace(/\s+/g, " ");
const shown = async (what: string, condition: () => boolean) => until(what, condition, 3000).catch((e: Error) => Promise.reject(new Error(`${e.message}; page: ${text()}`)));
const patches = (rig: ReturnType<typeof render>) => rig.requests.filter((r) => r.method === "PATCH");

async function type(label: string, value: string, key: "Enter" | "blur" = "Enter") {
  const input = m.host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
  await act(async () => {
    input.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => {
    if (key === "Enter") input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    else input.blur();
  });
}

describe("the gate", () => {
  it.each([
    ["a device that is gone", { devices: [] }, "This device is no longer attached. Reconnect it to edit its keymaps."],
    ["a family without an editor", { devices: [{ ...sarnetor, family: "korrin" }] }, "This device doesn’t support custom keymaps."],
    [
      "an Ostrel on older firmware",
      { devices: [{ ...sarnetor, family: "ostrel", firmware_version: "1.4.2", capabilities: [] }] },
      "This Ostrel's firmware (v1.4.2) predates custom keymaps, which require v2.0.0 or newer. Update the firmware on the device.",
    ],
    [
      "a Sarnetor of unknown firmware",
      { devices: [{ ...sarnetor, firmware_version: undefined, capabilities: [] }] },
      "This Sarnetor's firmware (unknown version) predates custom keymaps, which require the 2026.7.11 image or newer.",
    ],
    ["a signed-out user", { signedIn: false }, "they follow you to every Sarnetor you sign in on. Sign in to Plexo to view and edit them.Sign in"],
  ])("%s", async (_, options, expected) => {
    const rig = render(account([proxyAnswer(200, { values: { custom_keymaps: stored } })]), options);
    await shown(expected, () => text().includes(expected));
    expect(rig.requests.filter((r) => r.path === SETTINGS)).toEqual([]);
  });

  it.each([
    ["the feature answer can't be read", { status: 503 }, "Couldn’t check whether custom keymaps are available, so editing is off and nothing stored is overwritten. Retry"],
    ["the feature is closed", { status: 200, body: { features: { device_settings_firmware: true, keymaps: false } } }, "Custom keymaps aren’t available yet."],
  ])("shows only the header when %s", async (_, caps, expected) => {
    const rig = render(account([proxyAnswer(200, { values: { custom_keymaps: stored } })], caps));
    await shown(expected, () => text().includes(expected));
    await settle();
    expect(text()).toContain("Custom keyboard layouts for the Sarnetor.");
    expect(text()).not.toContain("YOUR KEYMAPS");
    expect(rig.requests.filter((r) => r.path === SETTINGS)).toEqual([]);
  });

  it("offers Retry when the keymaps can't be read, and shows them once they can", async () => {
    render(account([proxyAnswer(500, { message: "Backend down" }), proxyAnswer(200, { values: { custom_keymaps: stored } })]));
    await shown("the load banner", () => text().includes("Couldn’t load your keymaps from your account, so editing is off and nothing stored is overwritten"));
    expect(text()).toMatch(/overwritten(: .+[.!?…]|\.) Retry/);
    click(buttonNamed(m.host, "Retry"));
    await shown("the list", () => text().includes("Custom 1 German · 1 key remapped"));
  });

  it("reads a list of shift-only remaps as no keymaps", async () => {
    render(account([proxyAnswer(200, { values: { custom_keymaps: [{ code: "custom_2", base: "fr", overrides: [{ keycode: 24, level: 1, keysym: "A" }] }] } })]));
    await shown("the empty list", () => text().includes("No custom keymaps yet."));
  });
});

// Loads one list, adds a remap, and finds another list on the account when saving.
async function openConflict() {
  const theirs = [{ code: "custom_3", base: "fr", overrides: [{ keycode: 38, level: 0, keysym: "q" }] }];
  const rig = render(account([proxyAnswer(200, { values: { custom_keymaps: stored } }), proxyAnswer(200, { values: { custom_keymaps: theirs } })]));
  await shown("the list", () => text().includes("Custom 1"));
  click(buttonNamed(m.host, "S"));
  await type("normal character", "z");
  click(buttonNamed(m.host, "Save keymaps"));
  await shown("the conflict box", () => text().includes("Your keymaps changed somewhere else (another machine or the web). Review before saving."));
  return rig;
}

describe("saving", () => {
  it("holds Save until the new keymap has a normal character, then writes it", async () => {
    const rig = render(account([proxyAnswer(200, { values: {} })]));
    await shown("the empty list", () => text().includes("No custom keymaps yet."));
    expect(m.host.querySelector("[aria-label='Save changes']")).toBeNull();
    click(buttonNamed(m.host, "New keymap"));
    await type("Base layout", "german");
    expect(text()).toContain("Custom 1 German · 0 keys remapped");
    expect(text()).toContain("Custom 1 doesn’t remap anything yet — click a key to give it a character, or delete the keymap.");
    expect(buttonNamed(m.host, "Save keymaps").getAttribute("aria-disabled")).toBe("true");

    click(buttonNamed(m.host, "Q"));
    await type("shift character", "Q");
    expect(text()).toContain("Give Q on Custom 1 a normal (unshifted) character first — the device ignores shift-only remaps.");
    expect(buttonNamed(m.host, "Save keymaps").getAttribute("aria-disabled")).toBe("true");

    await type("normal character", "é", "blur");
    expect(buttonNamed(m.host, "Save keymaps").getAttribute("aria-disabled")).toBe(null);
    click(buttonNamed(m.host, "Save keymaps"));
    await shown("the saved notice", () => text().includes("Keymaps saved."));
    expect(patches(rig).map((r) => r.body)).toEqual([
      {
        custom_keymaps: [
          {
            code: "custom_1",
            base: "de",
            overrides: [
              { keycode: 24, level: 1, keysym: "Q" },
              { keycode: 24, level: 0, keysym: "eacute" },
            ],
          },
        ],
      },
    ]);
    expect(m.host.querySelector("[aria-label='Save changes']")).toBeNull();
  });

  it("refuses a text that is no symbol the device supports", async () => {
    render(account([proxyAnswer(200, { values: { custom_keymaps: stored } })]));
    await shown("the list", () => text().includes("Custom 1"));
    click(buttonNamed(m.host, "W"));
    await type("normal character", "not-a-symbol", "blur");
    expect(text()).toContain("Not a symbol the device supports. Choose one from the suggestions.");
  });

  it("asks before clearing a stored list, then writes an empty one", async () => {
    const rig = render(account([proxyAnswer(200, { values: { custom_keymaps: stored } })]));
    await shown("the list", () => text().includes("Custom 1"));
    click(buttonNamed(m.host, "Delete Custom 1"));
    click(buttonNamed(m.host, "Save (clears all keymaps)"));
    await shown("the confirmation", () => text().includes("This clears every custom keymap on your account. Your Sarnetor’s built-in layouts stay untouched."));
    expect(patches(rig)).toEqual([]);
    click(buttonNamed(m.host, "Clear keymaps"));
    await shown("the cleared notice", () => text().includes("Custom keymaps cleared."));
    expect(patches(rig).map((r) => r.body)).toEqual([{ custom_keymaps: [] }]);
  });

  it("opens the conflict box instead of writing when the account's list changed, and loads theirs on request", async () => {
    const rig = await openConflict();
    expect(patches(rig)).toEqual([]);
    expect(buttonNamed(m.host, "Save keymaps").getAttribute("aria-disabled")).toBe("true");
    click(buttonNamed(m.host, "Load theirs (discard my changes)"));
    await shown("their list", () => text().includes("Custom 3 French · 1 key remapped"));
    expect(text()).not.toContain("Custom 1");
    expect(m.host.querySelector("[aria-label='Save changes']")).toBeNull();
  });

  it("overwrites with the pending list when the user keeps their own", async () => {
    const rig = await openConflict();
    click(buttonNamed(m.host, "Keep mine (overwrite)"));
    await shown("the saved notice", () => text().includes("Keymaps saved."));
    expect(patches(rig).map((r) => (r.body as { custom_keymaps: { overrides: unknown[] }[] }).custom_keymaps[0].overrides)).toEqual([
      [
        { keycode: 24, level: 0, keysym: "a" },
        { keycode: 39, level: 0, keysym: "z" },
      ],
    ]);
  });
});

describe("the Ostrel editor", () => {
  const ostrel: FrameDevice = { device_id: "sar-1", family: "ostrel", display_name: "Travel", firmware_version: "2.0.0", capabilities: ["custom-keymaps"] };
  const OSTREL_SETTINGS = "/api/v2/users/me/device-families/ostrel/settings";
  const capsAccount = (): [Proxied, Direct] => [(r) => (r.path === OSTREL_SETTINGS ? proxyAnswer(200, { values: { custom_keymaps: stored } }) : proxyAnswer(404, {})), open];
  const cap = (id: string) => m.host.querySelector(`[data-click-key="${id}"]`)!;

  it("draws the remaps as legends and opens the key panel for a remappable cap only", async () => {
    render(capsAccount(), { devices: [ostrel] });
    await shown("the list", () => text().includes("Custom 1 German"));
    expect(text()).toContain("Click a key on the Ostrel to choose what it prints.");
    click(cap("zxcv-shift-l"));
    expect(text()).toContain("This key can’t be remapped. Modifier, lock, and basic editing keys keep their printed roles.");
    expect(m.host.querySelector("[data-testid=key-panel]")).toBeNull();
    const [first] = Array.from(m.host.querySelectorAll("[data-click-key]")).filter((c) => c.getAttribute("aria-label") === "Q, types a");
    click(first);
    expect(m.host.querySelector("[data-testid=key-panel] h3")?.textContent).toBe("Key Q");
    expect(m.host.querySelector<HTMLInputElement>("input[aria-label='normal character']")?.value).toBe("a");
  });

  // The drawn keys are named as the printed key and, once remapped, with what they type on the
  // shown shift level; a key left as it is has its name only.
  it.each([
    ["Sarnetor", "[data-keycode]", (): [Proxied, Direct] => account([proxyAnswer(200, { values: { custom_keymaps: stored } })]), undefined],
    ["Ostrel", "[data-click-key]", capsAccount, { devices: [ostrel] }],
  ])("names the %s's keys with what a remapped one types", async (_, keys, proxied, options) => {
    render(proxied(), options);
    await shown("the list", () => text().includes("Custom 1 German"));
    const names = Array.from(m.host.querySelectorAll(keys)).map((k) => k.getAttribute("aria-label"));
    expect(names).toContain("Q, types a");
    expect(names).toContain("W");
    expect(names).not.toContain("Q");
  });
});

describe("use on device", () => {
  // The service names the device's settings among its capability names, not its feature codes.
  const withConfig = { ...sarnetor, capability_names: ["custom-keymaps", "device-config"] };
  const two = [...stored, { code: "custom_2", base: "fr", overrides: [{ keycode: 25, level: 0, keysym: "b" }] }];

  it.each([
    ["takes the switch", (value: string) => ({ keyboard_layouts: ["custom_1", "custom_2"], active_keyboard_layout: value }), "ACTIVE ON DESK", ""],
    ["declines it with a reason", () => ({ keyboard_layouts: ["custom_1", "custom_2"], active_keyboard_layout: "custom_1", refusal: "busy" }), "", "The device declined switching to Custom 2: busy."],
    ["declines it silently", () => ({ keyboard_layouts: ["custom_1", "custom_2"], active_keyboard_layout: "custom_1" }), "", "The device declined switching to Custom 2."],
  ])("tags the active keymap and switches when the device %s", async (_, answer, tag, warning) => {
    const frame = new FakeFrame();
    frame.handlers["device.config.get"] = () => ({ config: { keyboard_layouts: ["custom_1", "custom_2"], active_keyboard_layout: "custom_1" } });
    frame.handlers["device.config.set"] = (p) => ({ config: answer(p.value as string) });
    render(account([proxyAnswer(200, { values: { custom_keymaps: [...two, { code: "custom_3", base: "fr", overrides: [{ keycode: 26, level: 0, keysym: "c" }] }] } })]), {
      devices: [withConfig],
      frame,
    });
    await shown("the active tag", () => text().includes("Custom 1 German · 1 key remappedACTIVE ON DESK"));
    const uses = Array.from(m.host.querySelectorAll<HTMLButtonElement>("button")).filter((b) => b.textContent === "Use on device");
    expect(uses.map((b) => [b.getAttribute("aria-disabled"), b.title, document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null])).toEqual([
      [null, "", null],
      ["true", "", "Waiting for the device to sync. This keymap appears after the next Parcelon sync."],
    ]);
    click(uses[0]);
    await settle();
    expect(frame.calls.filter((c) => c.method === "device.config.set").map((c) => c.params)).toEqual([{ device_id: "sar-1", field: "active-keyboard-layout", value: "custom_2" }]);
    if (tag) await shown("the moved tag", () => text().includes(`Custom 2 French · 1 key remapped${tag}`));
    if (warning) await shown("the warning", () => text().includes(warning));
  });

  it("keeps every Use on device off, saying why, while a switch runs, and sends no second one", async () => {
    const frame = new FakeFrame();
    const offered = ["custom_1", "custom_2", "custom_3"];
    frame.handlers["device.config.get"] = () => ({ config: { keyboard_layouts: offered, active_keyboard_layout: "custom_1" } });
    const answer = held<unknown>();
    frame.handlers["device.config.set"] = () => answer.promise;
    render(account([proxyAnswer(200, { values: { custom_keymaps: [...two, { code: "custom_3", base: "fr", overrides: [{ keycode: 26, level: 0, keysym: "c" }] }] } })]), {
      devices: [withConfig],
      frame,
    });
    await shown("the active tag", () => text().includes("Custom 1 German · 1 key remappedACTIVE ON DESK"));
    const uses = () => Array.from(m.host.querySelectorAll<HTMLButtonElement>("button")).filter((b) => b.textContent === "Use on device");
    const states = () => uses().map((b) => [b.getAttribute("aria-disabled"), document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null]);
    expect(states()).toEqual([
      [null, null],
      [null, null],
    ]);
    click(uses()[0]);
    await settle();
    const switching = ["true", "The device is switching layouts. Wait until it has finished."];
    expect(states()).toEqual([switching, switching]);
    click(uses()[1]);
    click(uses()[0]);
    await settle();
    expect(frame.calls.filter((c) => c.method === "device.config.set").map((c) => c.params)).toEqual([{ device_id: "sar-1", field: "active-keyboard-layout", value: "custom_2" }]);
    answer.resolve({ config: { keyboard_layouts: offered, active_keyboard_layout: "custom_2" } });
    await shown("the moved tag", () => text().includes("Custom 2 French · 1 key remappedACTIVE ON DESK"));
    expect(states()).toEqual([
      [null, null],
      [null, null],
    ]);
  });
});
