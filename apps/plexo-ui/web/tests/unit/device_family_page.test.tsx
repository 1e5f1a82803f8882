// @vitest-environment jsdom
// The device family page over the account layer of a fake service: the registered devices as the
// account's list comes and goes, and the notice when the settings cannot be read.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DeviceFamilyPage } from "../../src/pages/device/DeviceFamilyPage";
import { FamilySettingsForm } from "../../src/pages/drafting/software/FamilySoftwareSection";
import { DEVICES_POLL_MS } from "../../src/pages/device/family_settings";
import { accountRig, proxyAnswer, type Proxied } from "./account_rig";
import { FakeFrame, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  window.location.hash = "#/device/ostrel";
});
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
});

function render(proxied: Proxied) {
  const rig = accountRig(true, proxied);
  m.render(appStack(<DeviceFamilyPage params={{ family: "ostrel" }} search={{}} />, pageStack(new FakeFrame(), { account: rig.account })));
  return rig;
}

const text = () => (m.host.textContent ?? "").replace(/\s+/g, " ");
const rows = () => Array.from(m.host.querySelectorAll("[data-testid=family-device]")).map((row) => Array.from(row.children, (c) => c.textContent).join(" "));
const device = { udid: "OS-7", family: "ostrel", nickname: "Kitchen", last_seen_at: null, firmware_version: "1.2" };
const UNKNOWN = "Couldn’t load the devices on your account right now, so this list is unknown — not necessarily empty.";
const STALE = "Couldn’t refresh this list — showing the last loaded state.";

async function nextRead() {
  await act(async () => {
    vi.advanceTimersByTime(DEVICES_POLL_MS);
  });
  await settle(20);
}

describe("the registered devices", () => {
  it("keeps the last loaded devices through a failed read and reads again every 15 s", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const answers = [proxyAnswer(200, [device]), proxyAnswer(503, {}), proxyAnswer(200, { devices: [device] })];
    let reads = 0;
    render((r) => (r.path === "/api/v2/devices" ? answers[Math.min(reads++, answers.length - 1)] : proxyAnswer(200, { values: {} })));
    await until("the first list", () => rows().length === 1);
    expect(rows()).toEqual(["Kitchen OS-7 Never synced Firmware 1.2"]);
    expect(text()).not.toContain(STALE);
    await nextRead();
    expect(reads).toBe(2);
    expect(rows()).toEqual(["Kitchen OS-7 Never synced Firmware 1.2"]);
    expect(text()).toContain(STALE);
    await nextRead();
    expect(reads).toBe(3);
    expect(text()).not.toContain(STALE);
  });

  it.each([
    ["a failure before any list", proxyAnswer(500, {}), UNKNOWN],
    ["an empty list", proxyAnswer(200, []), "No Ostrel is registered to your account yet. Devices appear here after they first sync with Parcelon."],
    ["only other families", proxyAnswer(200, [{ ...device, family: "wendal" }]), "No Ostrel is registered to your account yet."],
  ])("%s", async (_, answer, expected) => {
    render((r) => (r.path === "/api/v2/devices" ? answer : proxyAnswer(200, { values: {} })));
    await until(expected, () => text().includes(expected));
    expect(m.host.querySelector("[aria-label='Your registered Ostrel devices'] h2")?.textContent).toBe("Your Ostrels");
  });
});

describe("the settings notice", () => {
  it("asks for a password sign-in when the read failed for want of one", async () => {
    const rig = render((r) => (r.path === "/api/v2/devices" ? proxyAnswer(200, []) : proxyAnswer(500, {})));
    await until("the failed read", () => text().includes("Saved settings unavailable"));
    act(() => rig.session.markPasswordSignInNeeded());
    await until("the password notice", () =>
      text().includes("Your Ostrel settings are stored on your Scrivanta account, and reading them needs a sign-in with your email and password. The defaults below are read-only until then."),
    );
    expect(text()).toContain("Sign in with email and password");
    expect(text()).not.toContain("Saved settings unavailable");
    // The read-only form's controls are off; its help marks are not, for the keyboard or for
    // assistive technology.
    const form = m.host.querySelector<HTMLFieldSetElement>('[data-testid="family-settings-form"]')!;
    const radios = Array.from(form.querySelectorAll<HTMLButtonElement>('[role="radio"]'));
    expect(radios.length).toBeGreaterThan(0);
    expect(radios.map(offReason)).toEqual(radios.map(() => "Your saved settings couldn’t be loaded."));
    const marks = Array.from(form.querySelectorAll<HTMLButtonElement>('button[aria-label$=" - Help"]'));
    expect(marks.length).toBeGreaterThan(0);
    expect(marks.filter((b) => b.matches(":disabled") || b.closest('[aria-disabled="true"]') !== null).map((b) => b.getAttribute("aria-label"))).toEqual([]);
  });
});

describe("a number setting", () => {
  const field = { key: "dim_after", label: "Dim after", control: { kind: "number", min: 1, max: 60 } } as const;
  const type = (input: HTMLInputElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });

  // One engine keeps a stray letter in a number field and hands over an empty value: the setting
  // keeps its value, the text stays as typed and the field says what is wrong until it reads.
  it.each(["12a", "1O", "", "90", "1,5"])("keeps the setting for %j and says the text is no number in its range", async (typed) => {
    const saved: [string, unknown][] = [];
    m.render(
      appStack(
        <FamilySettingsForm family="ostrel" fields={[field]} initial={{ dim_after: 5 }} readOnly={null} onChange={async (key, value) => void saved.push([key, value])} />,
        pageStack(new FakeFrame(), { toasts: true }),
      ),
    );
    const input = m.host.querySelector<HTMLInputElement>('[aria-labelledby="family-field-dim_after"]')!;
    type(input, typed);
    await settle();
    expect(saved).toEqual([]);
    expect([input.value, input.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    expect(document.getElementById(input.getAttribute("aria-describedby")!)?.textContent).toBe("Enter a number from 1 to 60.");
    type(input, "15");
    await settle();
    expect(saved).toEqual([["dim_after", 15]]);
    expect(input.hasAttribute("aria-invalid")).toBe(false);
  });
});
