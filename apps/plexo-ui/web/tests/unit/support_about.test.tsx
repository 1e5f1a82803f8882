// @vitest-environment jsdom
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ConnectionStatus } from "../../src/frame/frame_services";
import { provideManualCheck } from "../../src/frame/update/manual_check";
import { AboutPage } from "../../src/pages/support/AboutPage";
import { buttonNamed, byTestId, click, FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

describe("the about page", () => {
  it.each<[string, ConnectionStatus | null, () => Promise<unknown>, string, string, string | null]>([
    ["connected with a channel", { kind: "connected", daemonVersion: "0.9.1", transport: "ws", channel: "beta" }, async () => "1.4.0", "1.4.0", "0.9.1", "beta"],
    ["connected without a channel", { kind: "connected", daemonVersion: "0.9.1", transport: "ws" }, async () => "1.4.0", "1.4.0", "0.9.1", null],
    ["not connected, version unreadable", { kind: "disconnected", reason: "gone" }, async () => Promise.reject(new Error("no")), "dev", "not connected", null],
    ["before any status, empty version", null, async () => "", "dev", "not connected", null],
  ])("%s", async (_what, status, read, version, service, channel) => {
    const frame = new FakeFrame({ status });
    render(frame, <AboutPage readVersion={read} />);
    await settle();
    expect(byTestId(m.host, "about-version").textContent).toBe(version);
    expect(byTestId(m.host, "about-service").textContent).toBe(service);
    expect(m.host.querySelector('[data-testid="about-channel"]')?.textContent ?? null).toBe(channel);
  });

  it("offers set-up again only with a known Korrin and toasts a failure", async () => {
    const without = new FakeFrame({ knownKorrin: false });
    render(without, <AboutPage readVersion={async () => "1"} />);
    await settle();
    expect(m.host.textContent).not.toContain("Set up Korrin again…");

    const frame = new FakeFrame({ knownKorrin: true });
    frame.shellHandlers["set_onboarding_complete"] = () => Promise.reject(new Error("disk full"));
    render(frame, <AboutPage readVersion={async () => "1"} />);
    await settle();
    click(buttonNamed(m.host, "Set up Korrin again…"));
    await settle();
    expect(frame.shellCalls.filter((c) => c.method === "set_onboarding_complete").map((c) => c.params)).toEqual([{ complete: false }]);
    const toast = document.querySelector(".toast-error")!;
    expect(toast.textContent).toContain("Couldn’t restart setup. Try again.");
    expect(toast.querySelector('button[aria-label="Close"]')).not.toBeNull();
  });

  it("starts the frame's update check and opens the maker's links", async () => {
    let checks = 0;
    provideManualCheck(() => checks++);
    const opened: string[] = [];
    const frame = new FakeFrame({ openUrl: (url) => void opened.push(url) });
    render(frame, <AboutPage readVersion={async () => "1"} />);
    await settle();
    click(buttonNamed(m.host, "Check for Updates…"));
    expect(checks).toBe(1);
    provideManualCheck(null);
    const links = Array.from(m.host.querySelectorAll("a"));
    expect(links.map((a) => a.textContent)).toEqual(["kestrovia.com", "Support"]);
    links.forEach((a) => click(a));
    expect(opened).toEqual(["https://kestrovia.com", "https://support.kestrovia.com"]);
  });
});
