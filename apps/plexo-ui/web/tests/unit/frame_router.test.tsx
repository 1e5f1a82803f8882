// @vitest-environment jsdom
// Hash-history routing: patterns with "$name" parameters, the route and its query kept after "#",
// navigation that pushes or replaces, the browser's own hash changes followed, and route modules
// loaded on the first sign that a link to them will be used.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { RoutedContent } from "../../src/frame/DeviceShell";
import { preloadRoute, registerModule, ROUTES } from "../../src/frame/pages";
import type { PageProps } from "../../src/frame/page_props";
import { HashRouter, matchPath, readHash, RouteLink, useOptionalRouter, useRouter } from "../../src/frame/router";
import { FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

describe("route patterns", () => {
  it.each<[string, string, Record<string, string> | null]>([
    ["/overview", "/overview", {}],
    ["/overview", "/overview/", {}],
    ["/overview", "/Overview", null],
    ["/overview", "/overview/x", null],
    ["/troubleshooting", "/troubleshooting/logs", null],
    ["/device/$family", "/device/sarnetor", { family: "sarnetor" }],
    ["/device/$family", "/device/", null],
    ["/device-live/$deviceId", "/device-live/dev%3A1", { deviceId: "dev:1" }],
    // Decoded once: an encoded "%" stays a "%".
    ["/device-live/$deviceId", "/device-live/a%2525b", { deviceId: "a%25b" }],
    ["/device-live/$deviceId", "/device-live/a%2Fb", { deviceId: "a/b" }],
    ["/device-live/$deviceId", "/device-live/%E0%A4%A", null],
    ["/device-live/$deviceId/drafts/$slug", "/device-live/d1/drafts/my%20draft", { deviceId: "d1", slug: "my draft" }],
    ["/device-live/$deviceId/drafts/$slug", "/device-live/d1/drafts", null],
  ])("%s against %s gives %j", (pattern, path, params) => {
    expect(matchPath(pattern, path)).toEqual(params);
  });

  it.each<[string, string, Record<string, string>]>([
    ["", "/", {}],
    ["#", "/", {}],
    ["#/keymap?layer=fn&key=a", "/keymap", { layer: "fn", key: "a" }],
    ["#keymap", "/keymap", {}],
    ["#/connections?slot=2", "/connections", { slot: "2" }],
    ["#?x=1", "/", { x: "1" }],
  ])("reads the hash %j as %s with %j", (hash, path, search) => {
    const location = readHash(hash);
    expect(location.path).toBe(path);
    expect(Object.fromEntries(location.search)).toEqual(search);
  });
});

type Router = NonNullable<ReturnType<typeof useOptionalRouter>>;

describe("the hash router", () => {
  let m: Mounted;
  let seen: Router | null;
  let renders: number;
  function Probe() {
    seen = useRouter();
    renders++;
    return <p data-path={seen.location.path}>{seen.location.search.toString()}</p>;
  }
  beforeEach(() => {
    window.history.replaceState(null, "", "/?bench#/overview");
    seen = null;
    renders = 0;
    m = mountRoot();
    m.render(
      <HashRouter>
        <Probe />
      </HashRouter>,
    );
  });
  afterEach(() => m.unmount());

  it("keeps the route's query inside the hash and the document's own query in place", () => {
    expect(seen!.location.path).toBe("/overview");
    const length = window.history.length;
    act(() => seen!.navigate("/keymap?layer=fn"));
    expect(window.location.hash).toBe("#/keymap?layer=fn");
    expect(window.location.search).toBe("?bench");
    expect(window.history.length).toBe(length + 1);
    expect(seen!.location.path).toBe("/keymap");
    expect(seen!.location.search.get("layer")).toBe("fn");
    expect(m.host.querySelector("p")!.dataset.path).toBe("/keymap");
  });

  it("replaces the current entry when asked, and keeps navigate and back the same functions", () => {
    const { navigate, back } = seen!;
    const length = window.history.length;
    act(() => navigate("/home", { replace: true }));
    expect(window.location.hash).toBe("#/home");
    expect(window.history.length).toBe(length);
    expect(seen!.navigate).toBe(navigate);
    expect(seen!.back).toBe(back);
  });

  it("follows a hash the browser changes, and renders only when the route changes", async () => {
    const before = renders;
    await act(async () => {
      window.location.hash = "#/macros?macro=m1";
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(seen!.location.path).toBe("/macros");
    expect(seen!.location.search.get("macro")).toBe("m1");
    const after = renders;
    expect(after).toBeGreaterThan(before);
    void act(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
    expect(renders).toBe(after);
  });

  it("is absent outside a hash router", () => {
    let outside: Router | null | undefined;
    function Outside() {
      outside = useOptionalRouter();
      return null;
    }
    m.render(<Outside />);
    expect(outside).toBeNull();
    expect(() => {
      function Strict() {
        useRouter();
        return null;
      }
      const other = mountRoot();
      try {
        other.render(<Strict />);
      } finally {
        other.unmount();
      }
    }).toThrow("useRouter must be used within <HashRouter>");
  });
});

describe("intent preloading", () => {
  let m: Mounted;
  let loads: number;
  let failNext: boolean;
  const intents: [string, (link: HTMLElement) => void][] = [
    ["the pointer entering", (link) => link.dispatchEvent(new Event("pointerover", { bubbles: true }))],
    ["the focus reaching", (link) => link.focus()],
    ["a touch starting on", (link) => link.dispatchEvent(new Event("touchstart", { bubbles: true }))],
  ];
  beforeEach(() => {
    loads = 0;
    failNext = false;
    registerModule("IntentTestPage", async () => {
      loads++;
      if (failNext) {
        failNext = false;
        throw new Error("chunk failed to load");
      }
      return { default: ({ params }: PageProps) => <p data-testid="intent-page">{params.name}</p> };
    });
    ROUTES.push({ path: "/test/intent/$name", page: "IntentTestPage", shell: true });
    window.history.replaceState(null, "", "/#/test/elsewhere");
    m = mountRoot();
    m.render(
      appStack(
        <>
          <RouteLink to="/test/intent/a%20b?from=rail">Open</RouteLink>
          <RoutedContent />
        </>,
        { frame: new FakeFrame(), router: (to) => void preloadRoute(to) },
      ),
    );
  });
  afterEach(() => {
    m.unmount();
    ROUTES.pop();
  });
  const link = () => m.host.querySelector("a")!;
  const page = () => m.host.querySelector('[data-testid="intent-page"]');

  it.each(intents)("%s a link loads its route's module once, and opening it then shows the page at once", async (_, intend) => {
    expect(link().getAttribute("href")).toBe("#/test/intent/a%20b?from=rail");
    await act(async () => intend(link()));
    expect(loads).toBe(1);
    // Every further sign of intent, of any kind, finds the module loading or loaded.
    for (const [, again] of intents) await act(async () => again(link()));
    expect(loads).toBe(1);
    // The browser follows the link; the route's page shows with no loading screen in between
    // and no second load.
    let loadingShown = false;
    const watch = new MutationObserver(() => (loadingShown ||= m.host.textContent.includes("Loading screen…")));
    watch.observe(m.host, { childList: true, subtree: true, characterData: true });
    const followed = new Promise<void>((resolve) => window.addEventListener("hashchange", () => resolve(), { once: true }));
    void act(() => link().dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    await act(async () => await followed);
    await settle();
    watch.disconnect();
    expect(window.location.hash).toBe("#/test/intent/a%20b?from=rail");
    expect(page()?.textContent).toBe("a b");
    expect(loadingShown).toBe(false);
    expect(loads).toBe(1);
  });

  it("loads again on opening after a preload that failed", async () => {
    failNext = true;
    await act(async () => intents[0][1](link()));
    expect(loads).toBe(1);
    const followed = new Promise<void>((resolve) => window.addEventListener("hashchange", () => resolve(), { once: true }));
    void act(() => link().dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    await act(async () => await followed);
    await settle();
    expect(page()?.textContent).toBe("a b");
    expect(loads).toBe(2);
  });

  it("does nothing for a path no route serves, or a router without a preloader", async () => {
    await expect(preloadRoute("/no/such/page")).resolves.toBeUndefined();
    let handlers: ReturnType<Router["intent"]> | null = null;
    function Probe() {
      handlers = useRouter().intent("/test/intent/x");
      return null;
    }
    const other = mountRoot();
    try {
      other.render(
        <HashRouter>
          <Probe />
        </HashRouter>,
      );
      act(() => handlers!.onPointerEnter());
    } finally {
      other.unmount();
    }
    expect(loads).toBe(0);
  });
});
