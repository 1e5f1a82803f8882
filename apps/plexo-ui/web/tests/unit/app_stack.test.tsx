// @vitest-environment jsdom
// The unit tests' provider stack: nested as the main window nests its providers, each layer
// holding what the test gave it, and a layer the test leaves out absent.
import { readFileSync } from "node:fs";
import path from "node:path";
import { useContext } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountLayerContext } from "../../src/frame/AccountFamilies";
import { FrameContext } from "../../src/frame/frame_services";
import { ReleaseNotesContext } from "../../src/frame/release_notes";
import { ReportServiceContext } from "../../src/frame/report_service";
import { useOptionalRouter } from "../../src/frame/router";
import { useOptionalAccount } from "../../src/lib/account/AccountProvider";
import { useBenchClients, type BenchClients } from "../../src/pages/bench/bench_clients";
import { accountRig, proxyAnswer } from "./account_rig";
import { appStack, pageStack, STACK_ORDER } from "./app_stack";
import { FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";

const web = path.resolve(__dirname, "../..");
const source = (file: string) => readFileSync(path.join(web, file), "utf8");

// The providers a source opens, in the order its text opens them.
function opened(text: string): string[] {
  const names = new Set<string>(STACK_ORDER);
  return Array.from(text.matchAll(/<([A-Za-z.]+)[\s>]/g), (m) => m[1].replace(/\.Provider$/, "")).filter((name) => names.has(name));
}

describe("the provider order", () => {
  it("is the main window's, from the application's outer providers to its root's", () => {
    // MainApp renders the release notes and report service around AppRoot, which holds the rest.
    const main = source("src/frame/app_main.tsx");
    const app = opened(main.slice(main.indexOf("export function MainApp"))).concat(opened(source("src/frame/AppRoot.tsx")));
    expect(app).toEqual(STACK_ORDER.filter((name) => name !== "BenchClientsProvider"));
  });
});

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  location.hash = "";
});
afterEach(() => m.unmount());

describe("the stack", () => {
  const clients = { factory: {}, power: {} } as unknown as BenchClients;
  const notes = { base: "https://notes.test", supportBase: "https://support.test", fetch: async () => ({ status: 404, json: async () => null }) };
  const reports = { base: "https://reports.test", post: async () => ({ status: 201, text: "" }) };
  let seen: Record<string, unknown> = {};
  function Probe() {
    seen = {
      frame: useContext(FrameContext),
      layer: useContext(AccountLayerContext),
      account: useOptionalAccount() !== null,
      path: useOptionalRouter()?.location.path ?? null,
      clients: useBenchClients(),
      notes: useContext(ReleaseNotesContext),
      reports: useContext(ReportServiceContext),
    };
    return null;
  }

  it("gives every layer what the test handed it, and starts the router on the test's route", async () => {
    const frame = new FakeFrame();
    const rig = accountRig(false, () => proxyAnswer(404, {}));
    m.render(appStack(<Probe />, pageStack(frame, { account: rig.account, route: "/device/add", clients, releaseNotes: notes, reportService: reports })));
    await settle();
    expect(seen).toEqual({ frame: frame.services, layer: rig.account.layer, account: true, path: "/device/add", clients, notes, reports });
    expect(m.host.querySelector("section.toasts")).not.toBeNull();
  });

  it.each<[string, Parameters<typeof appStack>[1], Record<string, unknown>]>([
    ["a bare frame", { frame: new FakeFrame().services }, { account: false, path: null, layer: null }],
    ["an empty frame", { frame: null }, { frame: null, path: null }],
    ["the account layer alone", { account: { layer: { families: "families" } as never } }, { frame: null, layer: { families: "families" }, account: false }],
  ])("renders only the layers named: %s", (_name, stack, expected) => {
    m.render(appStack(<Probe />, stack));
    expect(seen).toMatchObject(expected);
    expect(m.host.querySelector("section.toasts")).toBeNull();
  });
});
