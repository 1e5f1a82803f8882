// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AccountClient } from "../../src/lib/account/account_client";
import { FamiliesStore } from "../../src/lib/account/account_state";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { AccountFamilies } from "../../src/frame/AccountFamilies";
import { appStack } from "./app_stack";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});
const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
};

function mount(families: () => Promise<unknown>, devices: () => Promise<unknown>, connected: string[] = []) {
  const session = new SessionStore(memoryStore());
  session.adopt();
  const client = { getDevices: devices } as unknown as AccountClient;
  const layer = { session, client, families: new FamiliesStore(session, families) };
  act(() => root.render(appStack(<AccountFamilies connectedFamilies={connected} />, { account: { layer } })));
}

const lines = () => Array.from(host.querySelectorAll("li")).map((li) => li.textContent);

describe("account families in the rail", () => {
  it("lists the families not connected here with their presence", async () => {
    const now = Date.now();
    mount(
      async () => ({ families: ["ostrel", "wendal", "scrivanta"] }),
      async () => [
        { family: "ostrel", lastSeen: new Date(now - 5000).toISOString() },
        { family: "wendal", lastSeen: new Date(now - 3_600_000).toISOString() },
      ],
      ["scrivanta"],
    );
    await settle();
    expect(lines()).toEqual(["ostrel Online", "wendal Offline"]);
    expect(host.querySelector("a")!.getAttribute("href")).toBe("#/device/ostrel");
  });

  it("says when presence cannot be read", async () => {
    mount(
      async () => ({ families: ["ostrel"] }),
      () => Promise.reject(new Error("down")),
    );
    await settle();
    expect(lines()).toEqual(["ostrel Status unavailable"]);
  });

  it("offers a retry when the families cannot be read", async () => {
    let fail = true;
    mount(
      async () => {
        if (fail) throw new Error("down");
        return { families: ["wendal"] };
      },
      async () => [],
    );
    await settle();
    expect(host.textContent).toBe("Account devices unavailable. Retry");
    fail = false;
    await act(async () => host.querySelector("button")!.click());
    await settle();
    expect(lines()).toEqual(["wendal Offline"]);
  });
});
