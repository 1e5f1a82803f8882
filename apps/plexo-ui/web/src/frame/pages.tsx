// The route table. Every page module loads lazily on first use: a route's page comes from the
// module its row names (the page's own name when the row names none), so pages sharing a module
// load it once. A module can be asked for before its page is shown (a pointer over a link to it),
// and showing the page then needs no second load. Pages not built yet show a slot with the
// page's name.
import { lazy, type ComponentType } from "react";
import { matchPath } from "./router";
import { searchRules } from "./navigation";
import type { PageProps } from "./page_props";

type Page = ComponentType<PageProps>;
type Loader = () => Promise<{ default: Page }>;
type ModuleLoader = () => Promise<Record<string, unknown>>;

// A module's load, started at most once; a failed load may be started again.
interface ModuleLoad {
  load: ModuleLoader;
  pending?: Promise<Record<string, unknown>>;
  loaded?: Record<string, unknown>;
}

const modules = new Map<string, ModuleLoad>();
const loaders = new Map<string, ModuleLoad>();
const cache = new Map<string, PreloadablePage>();

function start(entry: ModuleLoad): Promise<Record<string, unknown>> {
  entry.pending ??= entry.load().then(
    (loaded) => (entry.loaded = loaded),
    (error: unknown) => {
      entry.pending = undefined;
      throw error;
    },
  );
  return entry.pending;
}

function slotPage(name: string): Page {
  return () => (
    <section className="page-slot" data-page={name}>
      <h1>{name}</h1>
    </section>
  );
}

// A page module by its name; its pages are its exports by page name, and a module named after
// its page may give it as its default export.
export function registerModule(name: string, loader: ModuleLoader): void {
  modules.set(name, { load: loader });
  cache.clear();
}

// A page loaded on its own, whatever module the table names for it.
export function registerPage(name: string, loader: Loader): void {
  loaders.set(name, { load: loader });
  cache.delete(name);
}

export function moduleOf(page: string): string {
  return ROUTES.find((row) => row.page === page)?.module ?? page;
}

// Where a page comes from, and how it is picked out of what that loads.
function sourceOf(name: string): { entry: ModuleLoad; pick: (loaded: Record<string, unknown>) => Page } | null {
  const own = loaders.get(name);
  if (own) return { entry: own, pick: (loaded) => loaded.default as Page };
  const moduleName = moduleOf(name);
  const entry = modules.get(moduleName);
  if (!entry) return null;
  return { entry, pick: (loaded) => ((loaded[name] ?? (moduleName === name ? loaded.default : undefined)) as Page | undefined) ?? slotPage(name) };
}

export function pageLoader(name: string): Loader {
  const source = sourceOf(name);
  if (!source) return async () => ({ default: slotPage(name) });
  return async () => ({ default: source.pick(await start(source.entry)) });
}

// Starts loading a page's module; resolves when it is there, and never rejects (a failed load
// shows when the page is opened).
export function preloadPage(name: string): Promise<void> {
  const source = sourceOf(name);
  if (!source) return Promise.resolve();
  return start(source.entry).then(
    () => undefined,
    () => undefined,
  );
}

// The module of the page a route path leads to, its query aside.
export function preloadRoute(to: string): Promise<void> {
  const found = findRoute(to.split(/[?#]/, 1)[0] || "/");
  return found ? preloadPage(found.row.page) : Promise.resolve();
}

export type PreloadablePage = Page & { preload(): Promise<void> };

// A page's component, the same one every time. Rendered once its module is there, it shows the
// page at once rather than a loading screen for a module already loaded.
export function pageComponent(name: string): PreloadablePage {
  let component = cache.get(name);
  if (!component) {
    const source = sourceOf(name);
    const load = pageLoader(name);
    const lazyPage = lazy(() => {
      const loaded = source?.entry.loaded;
      if (!loaded) return load();
      const page = { default: source.pick(loaded) };
      // A thenable that calls back at once: the lazy component resolves while rendering.
      return { then: (resolve: (value: { default: Page }) => void) => resolve(page) } as unknown as Promise<{ default: Page }>;
    });
    component = Object.assign(lazyPage as unknown as Page, { preload: () => preloadPage(name) });
    cache.set(name, component);
  }
  return component;
}

export interface RouteRow {
  path: string;
  page: string;
  module?: string;
  shell: boolean;
  search?: (s: URLSearchParams) => Record<string, unknown>;
}

const text = (name: string) => (s: URLSearchParams) => ({ [name]: searchRules.text(s.get(name) ?? undefined) });

export const ROUTES: RouteRow[] = [
  { path: "/developer", page: "App", shell: false },
  { path: "/factory", page: "FactoryModePage", shell: false },
  { path: "/debug", page: "DebugPage", shell: false },
  { path: "/power", page: "PowerPage", shell: false },
  { path: "/dev/import-review", page: "ImportReviewHarness", shell: false },
  { path: "/dev/onboarding", page: "OnboardingHarness", shell: false, search: text("os") },
  { path: "/dev/onboarding-fixture", page: "OnboardingHarness", shell: false, search: (s) => ({ os: searchRules.text(s.get("os") ?? undefined), fixture: true }) },
  { path: "/home", page: "HomePage", shell: true },
  { path: "/overview", page: "OverviewPage", shell: true },
  { path: "/connections", page: "ConnectionsPage", shell: true, search: (s) => ({ slot: searchRules.slot(s.get("slot") ?? undefined) }) },
  { path: "/keymap", page: "KeymapPage", shell: true, search: (s) => ({ ...text("key")(s), ...text("layer")(s) }) },
  { path: "/macros", page: "MacrosPage", shell: true, search: text("macro") },
  { path: "/writer-actions", page: "WriterActionsPage", shell: true },
  { path: "/focus", page: "FocusPage", shell: true },
  { path: "/typing-test", page: "TypingTestPage", shell: true },
  { path: "/typing-speed", page: "TypingSpeedPage", shell: true },
  { path: "/preferences", page: "PreferencesPage", shell: true },
  { path: "/firmware", page: "FirmwarePage", shell: true },
  { path: "/troubleshooting", page: "TroubleshootingPage", shell: true },
  { path: "/troubleshooting/keyswitch", page: "KeyswitchTestPage", shell: true },
  { path: "/troubleshooting/knob", page: "KnobTestPage", shell: true },
  { path: "/troubleshooting/backlight", page: "KeyboardBacklightTestPage", shell: true },
  { path: "/troubleshooting/timer", page: "TimerTestPage", module: "DrumTestPage", shell: true },
  { path: "/troubleshooting/tallyglass", page: "TallyglassTestPage", module: "DrumTestPage", shell: true },
  { path: "/troubleshooting/logs", page: "LogsPage", shell: true },
  { path: "/account", page: "MyAccountPage", shell: true },
  { path: "/account/profile", page: "ProfilePage", shell: true },
  { path: "/account/plus", page: "BillingPage", shell: true },
  { path: "/account/stats", page: "WritingStatsPage", shell: true },
  { path: "/account/cloud", page: "CloudServicesPage", shell: true },
  { path: "/device/add", page: "AddDevicePage", shell: true },
  { path: "/device/$family", page: "DeviceFamilyPage", shell: true },
  { path: "/device-live/$deviceId", page: "ConnectedDevicePage", shell: true },
  { path: "/device-live/$deviceId/drafts", page: "ConnectedDeviceDraftsPage", module: "ConnectedDevicePage", shell: true },
  { path: "/device-live/$deviceId/drafts/$slug", page: "DraftReaderPage", shell: true },
  { path: "/device-live/$deviceId/keymaps", page: "CustomKeymapsPage", shell: true, search: (s) => ({ initialKey: searchRules.positive(s.get("key") ?? undefined) }) },
  { path: "/device-live/$deviceId/firmware", page: "ConnectedDeviceFirmwarePage", module: "ConnectedDevicePage", shell: true },
  { path: "/signin", page: "SignInPage", shell: true, search: (s) => ({ mode: searchRules.signinMode(s.get("mode") ?? undefined) }) },
  { path: "/diagnostics", page: "DiagnosticsPage", shell: true },
  { path: "/about", page: "AboutPage", shell: true },
];

export function findRoute(path: string): { row: RouteRow; params: Record<string, string> } | null {
  for (const row of ROUTES) {
    const params = matchPath(row.path, path);
    if (params) return { row, params };
  }
  return null;
}

// Device pages.
registerModule("HomePage", () => import("../pages/device/HomePage"));
registerModule("AddDevicePage", () => import("../pages/device/AddDevicePage"));
registerModule("ConnectionsPage", () => import("../pages/device/ConnectionsPage"));
registerModule("TroubleshootingPage", () => import("../pages/device/TroubleshootingPage"));
registerModule("KeyswitchTestPage", () => import("../pages/device/KeyswitchTestPage"));
registerModule("KeyboardBacklightTestPage", () => import("../pages/device/KeyboardBacklightTestPage"));
registerModule("KnobTestPage", () => import("../pages/device/KnobTestPage"));
registerModule("DrumTestPage", () => import("../pages/device/DrumTestPage"));
registerModule("CustomKeymapsPage", () => import("../pages/drafting/CustomKeymapsPage"));
registerModule("OverviewPage", () => import("../pages/device/OverviewPage"));
registerModule("FirmwarePage", () => import("../pages/device/FirmwarePage"));
registerModule("DeviceFamilyPage", () => import("../pages/device/DeviceFamilyPage"));

// Keymap pages.
registerModule("KeymapPage", () => import("../pages/keymap/KeymapPage"));
registerModule("MacrosPage", () => import("../pages/keymap/MacrosPage"));
registerModule("WriterActionsPage", () => import("../pages/keymap/WriterActionsPage"));

// Internal pages.
registerModule("App", () => import("../pages/developer/App"));
registerModule("ImportReviewHarness", () => import("../pages/developer/ImportReviewHarness"));

// Focus and preferences pages.
registerModule("FocusPage", () => import("../pages/focus/FocusPage"));
registerModule("PreferencesPage", () => import("../pages/preferences/PreferencesPage"));

// Typing pages.
registerModule("TypingSpeedPage", () => import("../pages/typing/TypingSpeedPage"));
registerModule("TypingTestPage", () => import("../pages/typing/TypingTestPage"));

// Onboarding.
registerModule("OnboardingHarness", () => import("../pages/onboarding/OnboardingHarness"));

// Bench pages, closed in every build but the bench and factory ones.
registerModule("PowerPage", () => import("../pages/bench/PowerPage"));
registerModule("FactoryModePage", () => import("../pages/bench/FactoryModePage"));
registerModule("DebugPage", () => import("../pages/debug/DebugPage"));

// Support pages.
registerModule("LogsPage", () => import("../pages/support/LogsPage"));
registerModule("AboutPage", () => import("../pages/support/AboutPage"));
registerModule("DiagnosticsPage", () => import("../pages/support/DiagnosticsPage"));

// Account pages.
registerModule("SignInPage", () => import("../pages/account/SignInRoute"));
registerModule("MyAccountPage", () => import("../pages/account/MyAccountPage"));
registerModule("ProfilePage", () => import("../pages/account/ProfilePage"));
registerModule("WritingStatsPage", () => import("../pages/account/WritingStatsPage"));
registerModule("CloudServicesPage", () => import("../pages/account/CloudServicesPage"));
registerModule("BillingPage", () => import("../pages/account/BillingPage"));

// Drafting device pages.
registerModule("ConnectedDevicePage", () => import("../pages/drafting/ConnectedDevicePage"));
registerModule("DraftReaderPage", () => import("../pages/drafting/DraftReaderPage"));
