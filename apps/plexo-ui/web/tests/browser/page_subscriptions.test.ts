// The pages' subscriptions against the real service: the developer keyboard reports its state
// every 3 s, each report changes the device list and so the frame, and no page may answer that by
// ending its subscriptions and asking again; on the overview a held key stays drawn meanwhile.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, ServiceSocket, type SocketMark, type SocketMessage } from "../harness";

const app = appSuite();

// Long enough for three of the keyboard's state reports.
const WINDOW_MS = 10000;

type Counts = Record<string, number>;

// What the frame around every page follows, with the number of its parts that follow each: the
// service's toasts reach the window's toast line and the banner's toasts, the replica status the
// top bar's chip and the conflict prompt.
const FRAME_TOPICS: Counts = {
  "system.toast.subscribe": 2,
  "devices.usbAccess.subscribe": 1,
  "devices.outdated.subscribe": 1,
  "parcelon.replica.subscribe": 2,
  "parcelon.sync.subscribe": 1,
};
// Calls the frame makes on a new connection, never on a device update.
const PER_CONNECTION: Counts = { "parcelon.sync.now": 0, "host.account.set": 0, "system.accessibility.status": 0 };

// Each page with what it follows itself, counted from the moment it is entered. The overview is
// where the boot lands, so the rail's typing speed counts there too: it follows the key presses
// beside the page's held keys.
const PAGES: { name: string; hash: string; shown: string; topics: Counts }[] = [
  { name: "overview", hash: "/overview", shown: "overview", topics: { "device.keyPresses.subscribe": 2, "device.auxButton.subscribe": 1, "tallyglass.subscribe": 1 } },
  { name: "troubleshooting", hash: "/troubleshooting", shown: "connection-card", topics: { "device.slots.subscribe": 1 } },
  { name: "knob test", hash: "/troubleshooting/knob", shown: "knob-test", topics: { "device.auxButton.subscribe": 1 } },
  { name: "timer drum test", hash: "/troubleshooting/timer", shown: "drum-buttons", topics: { "device.auxButton.subscribe": 1 } },
];

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const counted = (socket: ServiceSocket, expected: Counts, since?: SocketMark): Counts => Object.fromEntries(Object.keys(expected).map((m) => [m, socket.sentCount(m, since)]));

// The boot lands on the keyboard's overview; another page is entered from there.
async function openWatched(hash: string, shown: string): Promise<{ page: Page; socket: ServiceSocket; entered?: SocketMark }> {
  let socket: ServiceSocket | undefined;
  const { page } = await app.open({ viewport: { width: 1280, height: 900 }, beforeLoad: (p) => (socket = ServiceSocket.watch(p)) });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  let entered: SocketMark | undefined;
  if (hash !== "/overview") {
    entered = socket!.mark();
    await page.evaluate((to) => void (location.hash = to), `#${hash}`);
  }
  await page.getByTestId(shown).waitFor({ timeout: 30000 });
  return { page, socket: socket!, entered };
}

describe("subscriptions across the keyboard's state reports", () => {
  it("each page and the frame around it subscribe once and keep their subscriptions", async () => {
    const opened = await Promise.all(PAGES.map(async (p) => ({ ...p, ...(await openWatched(p.hash, p.shown)) })));
    try {
      // Every subscription asked for before the window opens.
      const asked = (counts: Counts) => Object.values(counts).every((n) => n > 0);
      for (const o of opened) await eventually(`${o.name}'s subscriptions`, () => asked(counted(o.socket, FRAME_TOPICS)) && asked(counted(o.socket, o.topics, o.entered)));
      await pause(1500);
      const marks = opened.map((o) => o.socket.mark());
      await pause(WINDOW_MS);
      opened.forEach((o, i) => {
        // The frame did change meanwhile: the device list took the keyboard's reports.
        expect(o.socket.receivedCount("devices.event", marks[i]), o.name).toBeGreaterThanOrEqual(2);
        expect({ page: o.name, requests: o.socket.subscriptionRequests(marks[i]) }).toEqual({ page: o.name, requests: [] });
        expect({ page: o.name, calls: counted(o.socket, PER_CONNECTION, marks[i]) }).toEqual({ page: o.name, calls: PER_CONNECTION });
        expect({ page: o.name, frame: counted(o.socket, FRAME_TOPICS) }).toEqual({ page: o.name, frame: FRAME_TOPICS });
        expect({ page: o.name, own: counted(o.socket, o.topics, o.entered) }).toEqual({ page: o.name, own: o.topics });
      });
    } finally {
      await Promise.all(opened.map((o) => o.page.context().close()));
    }
  });
});

// A key press or release as the service sends it.
function keyPress(frame: SocketMessage): { key: string; pressed: boolean } | null {
  if (frame.method !== "device.keyPresses.event") return null;
  const p = (frame.params ?? {}) as { value?: unknown };
  const e = (p.value && typeof p.value === "object" ? p.value : p) as { row?: unknown; col?: unknown; pressed?: unknown };
  return typeof e.row === "number" && typeof e.col === "number" ? { key: `${e.row},${e.col}`, pressed: e.pressed === true } : null;
}

describe("the overview's held keys", () => {
  it("keeps a held key drawn across the keyboard's state reports", async () => {
    // The developer keyboard taps its keys in turn; the test keeps back the releases of one of
    // them (not the first, which a new stream would press again at once), so it stays held.
    let presses = 0;
    let kept: string | null = null;
    let socket: ServiceSocket | undefined;
    const { page } = await app.open({
      viewport: { width: 1280, height: 900 },
      path: "/#/overview",
      beforeLoad: async (p) => {
        socket = await ServiceSocket.relay(p, (frame) => {
          const press = keyPress(frame);
          if (!press) return false;
          if (press.pressed && kept === null && ++presses === 5) kept = press.key;
          return !press.pressed && press.key === kept;
        });
      },
    });
    const drawing = page.getByTestId("overview-drawing");
    await drawing.waitFor({ timeout: 30000 });
    const heldIds = () => drawing.locator("[data-held]").evaluateAll((nodes) => nodes.map((n) => n.getAttribute("data-held")));
    // A tapped key is drawn for 90 ms and comes round again only after 4 s: a key drawn in two
    // looks 300 ms apart is the kept one.
    let always = new Set<string | null>();
    await eventually("the kept key drawn", async () => {
      const first = await heldIds();
      await pause(300);
      const second = new Set(await heldIds());
      always = new Set(first.filter((id) => second.has(id)));
      return kept !== null && always.size === 1;
    });
    const mark = socket!.mark();
    // Sampled often enough to see the key vanish and come back with its next press.
    const end = Date.now() + WINDOW_MS;
    while (Date.now() < end) {
      const now = new Set(await heldIds());
      always = new Set([...always].filter((id) => now.has(id)));
      await pause(150);
    }
    expect(socket!.receivedCount("devices.event", mark)).toBeGreaterThanOrEqual(2);
    expect(always.size).toBe(1);
    expect(socket!.subscriptionRequests(mark)).toEqual([]);
    await page.context().close();
  });
});
