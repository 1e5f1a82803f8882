// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AddDevicePage } from "../../src/pages/device/AddDevicePage";
import { accountFamilyOfDevice, deviceFamilyOf, familyCardBody, normalizeAccountFamily, offeredFamilies, ownedFromAnswer } from "../../src/pages/device/families";
import { HomePage, type OutdatedApi } from "../../src/pages/device/HomePage";
import { consumePairIntent, goPair } from "../../src/pages/device/pairIntent";
import { accountRig, proxyAnswer, type Proxied } from "./account_rig";
import { buttonNamed, byTestId, click, FakeFrame, held, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  location.hash = "#/device/add";
  consumePairIntent();
});
afterEach(() => m.unmount());

describe("family codes", () => {
  it.each([
    [" Ostrel-2 ", "ostrel"],
    ["WENDAL", "wendal"],
    ["sarnetor", "scrivanta"],
    ["Scrivanta-One", "scrivanta"],
    ["parcelon", "parcelon"],
    ["velsto", "velsto"],
  ])("account family %j normalises to %s", (code, normal) => expect(normalizeAccountFamily(code)).toBe(normal));

  it.each([
    ["sarnetor", "scrivanta"],
    ["wendal", "wendal"],
    ["ostrel", "ostrel"],
    ["korrin", "korrin"],
    ["dorvik-pad", "dorvik-pad"],
  ])("device family %s looks up account family %s", (family, account) => expect(accountFamilyOfDevice(family)).toBe(account));

  it.each([
    ["korrin", "korrin"],
    ["scrivanta", "sarnetor"],
    ["sarnetor", "sarnetor"],
    ["wendal", "wendal"],
    ["ostrel", "ostrel"],
    ["parcelon", null],
  ])("%s is device family %s", (family, device) => expect(deviceFamilyOf(family)).toBe(device));

  it("owns the families counted above 0, normalised, once each", () => {
    const answer = { families: [{ family: "Sarnetor", count: 2 }, { family: "wendal", count: 0 }, { family: "scrivanta", count: 1 }, { code: "ostrel", count: 1 }, "wendal", { family: "x" }, null] };
    expect(ownedFromAnswer(answer)).toEqual(["scrivanta", "ostrel"]);
    expect(ownedFromAnswer({ families: "no" })).toEqual([]);
    expect(ownedFromAnswer(null)).toEqual([]);
  });

  it("offers the drafting families in the table's order with their bodies", () => {
    expect(offeredFamilies(["parcelon", "wendal"])).toEqual(["ostrel", "scrivanta", "wendal"]);
    expect(familyCardBody("ostrel")).toMatch(/^Plug it in with a USB cable/);
    expect(familyCardBody("velsto")).toBe("Settings and drafts, synced through Parcelon.");
  });
});

describe("the pair intent", () => {
  it("is taken once", () => {
    const visited: string[] = [];
    goPair((to) => visited.push(to));
    expect(visited).toEqual(["/connections"]);
    expect(consumePairIntent()).toBe(true);
    expect(consumePairIntent()).toBe(false);
  });
});

function render(frame: FakeFrame, rig: ReturnType<typeof accountRig>, node: ReactNode) {
  m.render(appStack(node, pageStack(frame, { account: rig.account })));
}

const text = (id: string) => byTestId(m.host, id).textContent ?? "";

describe("the home page", () => {
  const outdated = (units: unknown[]): OutdatedApi => ({ watch: (listener) => (listener(units), () => undefined) });

  it.each<[string, boolean, "connected" | "disconnected", boolean | undefined, string[]]>([
    ["signed out, service starting, no Korrin seen", false, "disconnected", false, ["service’s still starting", "Sign in to Parcelon", "preorder"]],
    ["signed in with a Korrin seen", true, "connected", true, ["Plug it into this computer", "Signed in as ada@example.com.", "no preorder"]],
    ["before the known-devices answer", false, "connected", undefined, ["Plug it into this computer", "no preorder"]],
  ])("%s", async (_name, signedIn, statusKind, knownKorrin, expected) => {
    const frame = new FakeFrame({ status: { kind: statusKind } });
    const rig = accountRig(signedIn, () => proxyAnswer(404, {}));
    render(frame, rig, <HomePage outdatedApi={outdated(["ostrel", "sarnetor", "nobody"])} />);
    if (knownKorrin !== undefined) frame.push("devices.known.subscribe", { korrin: knownKorrin });
    await settle(20);
    const home = byTestId(m.host, "home");
    expect(home.querySelector("h1")!.textContent).toBe("Welcome to Plexo.");
    expect(Array.from(home.querySelectorAll(".notice-warning")).map((n) => n.getAttribute("data-family"))).toEqual(["ostrel", "wendal"]);
    for (const want of expected) {
      if (want === "preorder") expect(m.host.querySelector('[data-testid="korrin-preorder"]')).not.toBeNull();
      else if (want === "no preorder") expect(m.host.querySelector('[data-testid="korrin-preorder"]')).toBeNull();
      else if (want === "service’s still starting") expect(text("home-connect")).toContain("Plexo’s background service is still starting.");
      else expect(m.host.textContent).toContain(want);
    }
    click(buttonNamed(byTestId(m.host, "home-connect"), "Add a device →"));
    expect(location.hash).toBe("#/device/add");
  });
});

function familiesRig(signedIn: boolean, families: unknown, patch: Proxied = () => proxyAnswer(200, {})) {
  return accountRig(signedIn, (request) => {
    if (request.path === "/api/v2/users/me/device-families") return typeof families === "function" ? (families as () => unknown)() : proxyAnswer(200, families);
    if (request.path === "/api/v2/users/me/owned-device-model-families") return patch(request);
    return proxyAnswer(404, {});
  });
}

const actionOf = (code: string) => byTestId(m.host, `add-device-${code}`).querySelector<HTMLButtonElement>(".feature-card-foot button")!;
const noteOf = (code: string) => byTestId(m.host, `add-device-${code}`).querySelector(".feature-card-note")?.textContent ?? null;

describe("the add-device page", () => {
  it("signed out: disabled adds, no family request, and the Korrin card only once known", async () => {
    const frame = new FakeFrame();
    const rig = familiesRig(false, { families: [] });
    render(frame, rig, <AddDevicePage />);
    await settle(20);
    for (const code of ["ostrel", "scrivanta", "wendal"]) {
      expect(actionOf(code).textContent).toBe("Add →");
      // Off, its reason the note that stands beside it.
      expect(offReason(actionOf(code))).toBe("Sign in to add");
      expect(noteOf(code)).toBe("Sign in to add");
    }
    expect(rig.requests).toEqual([]);
    expect(m.host.querySelector('[data-testid="add-device-korrin"]')).toBeNull();
    frame.push("devices.known.subscribe", { korrin: false });
    await settle();
    expect(text("add-device-korrin")).toContain("Pre-order, or check your order →");
    frame.push("devices.known.subscribe", { korrin: true });
    await settle();
    expect(text("add-device-korrin")).toContain("Keymap, macros, focus profiles and firmware, over USB or Bluetooth.");
    click(buttonNamed(m.host, "Pair via Bluetooth →"));
    expect(location.hash).toBe("#/connections");
    expect(consumePairIntent()).toBe(true);
  });

  it("signed in: owned families open their settings, and one quick double add sends one request", async () => {
    const frame = new FakeFrame();
    const patch = held<unknown>();
    const rig = familiesRig(
      true,
      {
        families: [
          { family: "sarnetor", count: 2 },
          { family: "wendal", count: 0 },
        ],
      },
      () => patch.promise,
    );
    render(frame, rig, <AddDevicePage />);
    await settle(30);
    expect(actionOf("scrivanta").textContent).toBe("Open settings →");
    expect(noteOf("scrivanta")).toBe("On your account");
    expect(actionOf("wendal").textContent).toBe("Add →");
    expect(noteOf("wendal")).toBeNull();
    // Both clicks land before the page renders again.
    const add = actionOf("wendal");
    act(() => {
      add.click();
      add.click();
    });
    await settle(20);
    expect(actionOf("wendal").textContent).toBe("Open settings →");
    const patches = rig.requests.filter((r) => r.method === "PATCH");
    expect(patches).toEqual([{ method: "PATCH", path: "/api/v2/users/me/owned-device-model-families", body: { families: ["scrivanta", "wendal"] } }]);
    patch.resolve(proxyAnswer(200, {}));
    await settle(20);
    click(actionOf("scrivanta"));
    expect(location.hash).toBe("#/device/scrivanta");
  });

  it("a failed add takes back only its own family, even after another add went through", async () => {
    const frame = new FakeFrame();
    const answers = [held<unknown>(), held<unknown>()];
    let n = 0;
    const rig = familiesRig(true, { families: [] }, () => answers[n++].promise);
    render(frame, rig, <AddDevicePage />);
    await settle(30);
    click(actionOf("ostrel"));
    await settle(10);
    click(actionOf("wendal"));
    await settle(10);
    answers[1].resolve(proxyAnswer(200, {}));
    await settle(20);
    answers[0].resolve(proxyAnswer(500, {}));
    await settle(30);
    expect(actionOf("ostrel").textContent).toBe("Add →");
    expect(actionOf("wendal").textContent).toBe("Open settings →");
    expect(rig.requests.filter((r) => r.method === "PATCH").map((r) => r.body)).toEqual([{ families: ["ostrel"] }, { families: ["ostrel", "wendal"] }]);
    expect(document.querySelector(".toast")?.textContent ?? "").not.toBe("");
  });

  it("a failed family list shows the notice, no family owned, and Retry loads again", async () => {
    const frame = new FakeFrame();
    let fail = true;
    const rig = familiesRig(true, () => (fail ? proxyAnswer(500, {}) : proxyAnswer(200, { families: [{ family: "ostrel", count: 1 }] })));
    render(frame, rig, <AddDevicePage />);
    await settle(30);
    expect(m.host.querySelector('[role="alert"]')?.textContent).toContain("Couldn’t load the device families on your account.");
    expect(actionOf("ostrel").textContent).toBe("Add →");
    fail = false;
    click(buttonNamed(m.host, "Retry"));
    await settle(30);
    expect(m.host.querySelector('[role="alert"]')).toBeNull();
    expect(actionOf("ostrel").textContent).toBe("Open settings →");
  });

  it("declaring a Korrin goes to pairing, and a refusal shows the toast", async () => {
    const frame = new FakeFrame();
    const rig = familiesRig(false, { families: [] });
    frame.handlers["devices.known.declare"] = () => Promise.reject(new Error("devices.known.declare: the store is read-only"));
    render(frame, rig, <AddDevicePage />);
    frame.push("devices.known.subscribe", { korrin: false });
    await settle(20);
    click(buttonNamed(m.host, "I have a Korrin →"));
    await settle(10);
    expect(document.querySelector(".toast")?.textContent).toContain("Couldn’t add the Korrin: devices.known.declare: the store is read-only.");
    expect(location.hash).toBe("#/device/add");
    frame.handlers["devices.known.declare"] = () => ({ version: 2, value: { korrin: true } });
    click(buttonNamed(m.host, "I have a Korrin →"));
    await settle(10);
    expect(frame.callsOf("devices.known.declare")).toEqual([{ family: "korrin" }, { family: "korrin" }]);
    expect(location.hash).toBe("#/connections");
    expect(consumePairIntent()).toBe(true);
  });
});
