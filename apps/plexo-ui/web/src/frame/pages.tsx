// The route table. Every page module loads lazily on first use; pages not built yet show a slot
// with the page's name, which the page's own module replaces when it is registered.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import { matchPath } from "./router";
import { searchRules } from "./navigation";

export interface PageProps {
  params: Record<string, string>;
  search: Record<string, unknown>;
}

type Loader = () => Promise<{ default: ComponentType<PageProps> }>;

const loaders = new Map<string, Loader>();
const cache = new Map<string, LazyExoticComponent<ComponentType<PageProps>>>();

function slot(name: string): Loader {
  return async () => ({
    default: () => (
      <section className="page-slot" data-page={name}>
        <h1>{name}</h1>
      </section>
    ),
  });
}

export function registerPage(name: string, loader: Loader): void {
  loaders.set(name, loader);
  cache.delete(name);
}

export function pageComponent(name: string): LazyExoticComponent<ComponentType<PageProps>> {
  let component = cache.get(name);
  if (!component) {
    component = lazy(loaders.get(name) ?? slot(name));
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
registerPage("HomePage", () => import("../pages/device/HomePage"));
registerPage("AddDevicePage", () => import("../pages/device/AddDevicePage"));
registerPage("ConnectionsPage", () => import("../pages/device/ConnectionsPage"));
registerPage("TroubleshootingPage", () => import("../pages/device/TroubleshootingPage"));
registerPage("KeyswitchTestPage", () => import("../pages/device/KeyswitchTestPage"));
registerPage("KeyboardBacklightTestPage", () => import("../pages/device/KeyboardBacklightTestPage"));
registerPage("KnobTestPage", () => import("../pages/device/KnobTestPage"));
registerPage("TimerTestPage", () => import("../pages/device/DrumTestPage").then((m) => ({ default: m.TimerTestPage })));
registerPage("TallyglassTestPage", () => import("../pages/device/DrumTestPage").then((m) => ({ default: m.TallyglassTestPage })));
registerPage("OverviewPage", () => import("../pages/device/OverviewPage"));
registerPage("FirmwarePage", () => import("../pages/device/FirmwarePage"));

// Keymap pages.
registerPage("KeymapPage", () => import("../pages/keymap/KeymapPage"));
registerPage("MacrosPage", () => import("../pages/keymap/MacrosPage"));
registerPage("WriterActionsPage", () => import("../pages/keymap/WriterActionsPage"));

// Internal pages.
registerPage("App", () => import("../pages/developer/App"));

// Focus and preferences pages.
registerPage("FocusPage", () => import("../pages/focus/FocusPage"));
registerPage("PreferencesPage", () => import("../pages/preferences/PreferencesPage"));

// Typing pages.
registerPage("TypingSpeedPage", () => import("../pages/typing/TypingSpeedPage"));
registerPage("TypingTestPage", () => import("../pages/typing/TypingTestPage"));

// Onboarding.
registerPage("OnboardingHarness", () => import("../pages/onboarding/OnboardingHarness"));

// Bench pages, closed in every build but the bench and factory ones.
registerPage("PowerPage", () => import("../pages/bench/PowerPage"));
registerPage("FactoryModePage", () => import("../pages/bench/FactoryModePage"));

// Support pages.
registerPage("LogsPage", () => import("../pages/support/LogsPage"));
registerPage("AboutPage", () => import("../pages/support/AboutPage"));
registerPage("DiagnosticsPage", () => import("../pages/support/DiagnosticsPage"));

// Drafting device pages.
registerPage("ConnectedDeviceFirmwarePage", () => import("../pages/drafting/software/ConnectedDeviceFirmwarePage"));
registerPage("ConnectedDeviceDraftsPage", () => import("../pages/drafting/ConnectedDeviceDraftsPage"));
registerPage("DraftReaderPage", () => import("../pages/drafting/DraftReaderPage"));
