// The onboarding gate in chromium against the real service: on a Linux host that has not finished
// set-up, the developer keyboard's arrival opens the wizard, and "Skip setup" ends it and tells the
// shell that onboarding is complete; the host step's systems are chosen with the arrow keys alone
// and each choice reaches the keyboard's slot through the service.
import { describe, expect, it } from "vitest";
import { appSuite, eventually, expectOffWithReason, keepScreenshot, rawCall } from "../harness";

const app = appSuite();

describe("onboarding on the real service", () => {
  it("shows the five Linux steps for the developer keyboard and Skip setup completes it", async () => {
    const { page, shell } = await app.open({ viewport: { width: 1280, height: 1000 }, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
    await page.getByTestId("onboarding").waitFor({ timeout: 30000 });
    const progress = page.getByTestId("onboarding-progress");
    expect(await progress.getAttribute("aria-label")).toBe("3 steps");
    expect(await progress.locator("span").count()).toBe(3);
    await page.getByText("Setup takes about a minute: choose its keycaps and tell it which computers it types into. Any step can be skipped and completed later.").waitFor();
    await keepScreenshot(page, "onboarding-welcome");

    // The slots step reads the keyboard's host slots from the service.
    await page.getByRole("button", { name: "Get started" }).click();
    expect(await progress.getAttribute("aria-label")).toBe("Step 1 of 3");
    await page.getByText("Skip for now →").click();
    await page.getByTestId("onboarding-slots").waitFor({ timeout: 30000 });
    expect(await page.getByTestId("onboarding-slots").textContent()).toContain("Wired · Function + `");

    expect(shell.callsOf("set_onboarding_complete")).toEqual([]);
    await page.getByRole("button", { name: "Skip setup" }).click();
    await expect.poll(() => shell.callsOf("set_onboarding_complete").map((c) => c.args), { timeout: 30000 }).toEqual([{ complete: true }]);
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    expect(await page.getByTestId("onboarding").count()).toBe(0);
    await page.context().close();
  });

  // On a Mac host, walked step by step with "Skip for now →": each step's control that is off is
  // reached with Tab, gives its reason as its description, and a press of it changes nothing.
  it("keeps each step's off controls in the keyboard's reach with their reasons, a press changing nothing", async () => {
    const { page, shell } = await app.open({ viewport: { width: 1280, height: 1000 }, handlers: { get_onboarding_complete: () => false, host_os: () => "macos" } });
    await page.getByTestId("onboarding").waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Get started" }).click();
    const step = () => page.getByTestId("onboarding").getAttribute("data-step");
    const heading = () => page.getByRole("heading", { level: 1 }).innerText();
    // The keycaps step's Continue is off only until the keyboard's profile is read.
    await eventually("the keycaps step", async () => (await step()) === "keycaps");
    await page.getByText("Skip for now →").click();
    const cases = [
      {
        // The developer keyboard's second Bluetooth slot is not paired: its systems are off, and
        // Tab reaches the group's one stop.
        step: "slots",
        ready: () => page.getByTestId("onboarding-slots").waitFor({ timeout: 30000 }),
        control: () => page.getByRole("radiogroup", { name: "OS for slot 2" }).locator('[role="radio"][tabindex="0"]'),
        reason: "Pair a host with this slot first. It asks for its OS when it pairs.",
      },
      {
        // The service on this host cannot say where the permission is set: nothing to open.
        step: "accessibility",
        ready: () => page.getByText("Waiting for permission").waitFor({ timeout: 30000 }),
        control: () => page.getByRole("button", { name: "Open Accessibility settings" }),
        reason: "Open System Settings → Privacy & Security → Accessibility yourself.",
      },
      {
        step: "verify",
        ready: () => page.getByRole("heading", { name: "Press any key on your Korrin." }).waitFor({ timeout: 30000 }),
        control: () => page.getByRole("button", { name: "Continue" }),
        reason: "Press any key on your Korrin first.",
      },
    ];
    for (const c of cases) {
      await eventually(`the ${c.step} step`, async () => (await step()) === c.step);
      await c.ready();
      const control = c.control();
      await expectOffWithReason(page, control, c.reason);
      await control.focus();
      await keepScreenshot(page, `onboarding-off-${c.step}`);
      const before = [await heading(), await control.getAttribute("aria-checked"), await page.getByRole("button").allInnerTexts()];
      await page.keyboard.press("Space");
      await page.keyboard.press("Enter");
      await page.waitForTimeout(300);
      expect([await step(), await heading(), await control.getAttribute("aria-checked"), await page.getByRole("button").allInnerTexts()]).toEqual([c.step, ...before]);
      await page.getByText("Skip for now →").click();
    }
    expect(shell.callsOf("ipc_open_settings_url")).toEqual([]);
    await page.context().close();
  });

  it("chooses a host's system with the arrow keys, each move checking the system it lands on", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 1000 }, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
    await page.getByTestId("onboarding").waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByText("Skip for now →").click();
    await page.getByTestId("onboarding-slots").waitFor({ timeout: 30000 });
    const devices = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
    const keyboard = devices.devices.find((d) => d.family === "korrin")!.device_id;
    const stored = async () => {
      const answer = (await rawCall(app.browser, app.server, app.service, "device.slots.list", { device_id: keyboard })).result as { slots: { slot_index: number; os_profile: string }[] };
      return answer.slots.find((s) => s.slot_index === 0)?.os_profile;
    };

    const group = page.getByRole("radiogroup", { name: "OS for USB" });
    const radios = group.getByRole("radio");
    const values = ["macos", "windows", "linux", "ios", "android", "unset"];
    expect(await radios.allInnerTexts()).toEqual(["macOS", "Windows", "Linux", "iOS", "Android", "Unset"]);
    const state = async () => ({
      checked: await radios.evaluateAll((all) => all.map((r) => r.getAttribute("aria-checked"))),
      stops: await radios.evaluateAll((all) => all.map((r) => (r as HTMLElement).tabIndex)),
      focused: await page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid ?? null),
    });
    const at = (i: number) => ({ checked: values.map((_, j) => String(j === i)), stops: values.map((_, j) => (j === i ? 0 : -1)), focused: `slot-0-os-${values[i]}` });
    // One Tab stop, on the checked system (or the first when none is).
    const before = await state();
    const start = Math.max(0, before.checked.indexOf("true"));
    expect(before.stops).toEqual(values.map((_, j) => (j === start ? 0 : -1)));
    await radios.nth(start).focus();
    const roads: [string, number][] = [
      ["ArrowRight", (start + 1) % values.length],
      ["ArrowDown", (start + 2) % values.length],
      ["ArrowLeft", (start + 1) % values.length],
      ["End", values.length - 1],
      ["ArrowRight", 0],
      ["Home", 0],
      ["ArrowUp", values.length - 1],
    ];
    for (const [key, landing] of roads) {
      await page.keyboard.press(key);
      await eventually(`${key} checks ${values[landing]}`, async () => JSON.stringify(await state()) === JSON.stringify(at(landing)));
      await eventually(`${values[landing]} stored for slot 0`, async () => (await stored()) === values[landing]);
    }
    // Back to the first, then on to Linux, this computer's system.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await eventually("Linux checked", async () => JSON.stringify(await state()) === JSON.stringify(at(2)));
    await eventually("Linux stored for slot 0", async () => (await stored()) === "linux");
    await page.context().close();
  });
});
