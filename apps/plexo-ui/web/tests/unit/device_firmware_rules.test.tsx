// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { channelId, channelLabel, channelPhrase, selectedChoice } from "../../src/pages/device/channels";
import {
  applyInstallEvent,
  checkFromAnswer,
  elapsedText,
  firstParagraph,
  headline,
  IDLE,
  overallPercent,
  preflightFromAnswer,
  stageRows,
  staleReason,
  startedInstall,
  startFailureText,
  statePercent,
  type InstallState,
} from "../../src/pages/device/firmware_model";
import { Markdown, parseInline, safeHref } from "../../src/components/Markdown";
import { cachedReleaseNotes, clearReleaseNotesCache, defaultExpanded, loadReleaseNotes, releaseNotesProduct, type FetchJson } from "../../src/components/VersionHistory";
import { bareVersion, displayVersion, sameVersion } from "../../src/components/versions";

describe("install percentages", () => {
  it.each<[string, string, string, number | null, boolean, number]>([
    ["primary writing half way, no motor", "writing", "primary", 50, false, 47],
    ["primary writing half way, with motor", "writing", "primary", 50, true, 64],
    ["verify start, no motor", "verifying", "primary", 0, false, 0],
    ["verify done, no motor", "verifying", "primary", 100, false, 6],
    ["verify without a percentage, motor", "verifying", "motor", null, true, 2],
    ["motor erasing without a percentage", "erasing", "motor", null, true, 5],
    ["motor writing at 25", "writing", "motor", 25, true, 12],
    ["motor activating at 100", "activating", "motor", 100, true, 38],
    ["primary erasing without a percentage, motor", "erasing", "primary", null, true, 40],
    ["primary erasing at 100, no motor", "erasing", "primary", 100, false, 12],
    ["restart without a percentage, no motor", "activating", "primary", null, false, 90],
    ["restart at 0 with motor", "activating", "primary", 0, true, 86],
    ["an unknown primary step", "settling", "primary", 40, false, 0],
    ["a motor event before the motor was seen", "writing", "motor", 50, false, 0],
    ["a percentage above 100 is held at the end", "writing", "primary", 140, false, 82],
  ])("%s", (_what, step, chip, percent, motor, expected) => {
    expect(overallPercent(step, chip, percent, motor)).toBe(expected);
  });

  it("reads a done install as 100 and a failed one at the middle of its last step", () => {
    expect(statePercent({ kind: "done", message: "", motorSeen: true })).toBe(100);
    expect(statePercent({ kind: "failed", message: "x", chip: "primary", lastStep: "writing", motorSeen: false })).toBe(47);
    expect(statePercent({ kind: "failed", message: "x", chip: "primary", lastStep: null, motorSeen: false })).toBe(3);
  });
});

describe("install state from events", () => {
  const at = (events: object[], from: InstallState = startedInstall(1000)) => events.reduce<InstallState>((s, e, i) => applyInstallEvent(s, e, 2000 + i), from);

  it("keeps the start time and turns motor seen on for good", () => {
    const state = at([
      { mcu: "motor", step: "writing", progress_percent: 10, message: "motor" },
      { mcu: "primary", step: "writing", progress_percent: 20, message: "keyboard" },
    ]);
    expect(state).toEqual({ kind: "running", step: "writing", chip: "primary", percent: 20, message: "keyboard", motorSeen: true, startedAt: 1000 });
  });

  it("ends failed with the step it was in and a default message", () => {
    expect(at([{ mcu: "primary", step: "erasing" }, { step: "failed" }])).toEqual({ kind: "failed", message: "install failed", chip: "primary", lastStep: "erasing", motorSeen: false });
  });

  it("starts a running state from the first event when none was running", () => {
    expect(at([{ mcu: "primary", step: "writing", progress_percent: 5 }], IDLE)).toMatchObject({ kind: "running", startedAt: 2000 });
  });

  it.each<[string, object, string]>([
    ["verifying", { mcu: "primary", step: "verifying" }, "Verifying signed bundle…"],
    ["motor erasing", { mcu: "motor", step: "erasing" }, "Erasing motor staging partition…"],
    ["keyboard erasing", { mcu: "primary", step: "erasing" }, "Erasing keyboard staging partition…"],
    ["motor writing", { mcu: "motor", step: "writing" }, "Writing motor firmware…"],
    ["keyboard writing", { mcu: "primary", step: "writing" }, "Writing keyboard firmware…"],
    ["motor activating", { mcu: "motor", step: "activating" }, "Restarting motor MCU…"],
    ["keyboard activating", { mcu: "primary", step: "activating" }, "Restarting Korrin…"],
    ["something else", { mcu: "primary", step: "preparing" }, "Installing…"],
    ["done", { step: "done" }, "Installed 1.4.0"],
    ["failed", { step: "failed", message: "x" }, "Install failed"],
  ])("headline while %s", (_what, event, text) => {
    expect(headline(applyInstallEvent(startedInstall(0), event, 0), "1.4.0")).toBe(text);
  });

  it("lists stages by progress, the motor only once seen", () => {
    const primary = stageRows(applyInstallEvent(startedInstall(0), { mcu: "primary", step: "writing", progress_percent: 50 }, 0));
    expect(primary.map((r) => [r.stage, r.status, r.description])).toEqual([
      ["verify", "done", "Signature and image hashes verified"],
      ["primary", "active", "Streaming the keyboard image (50%)"],
      ["restart", "pending", "Reboot, version check, settings restore"],
    ]);
    const motor = stageRows(applyInstallEvent(startedInstall(0), { mcu: "motor", step: "activating" }, 0));
    expect(motor.map((r) => [r.stage, r.status])).toEqual([
      ["verify", "done"],
      ["motor", "active"],
      ["primary", "pending"],
      ["restart", "pending"],
    ]);
    expect(motor[1].description).toBe("Motor MCU rebooting onto the new image (up to 30 s)");
    const failed = stageRows({ kind: "failed", message: "x", chip: "primary", lastStep: "activating", motorSeen: false });
    expect(failed.map((r) => r.status)).toEqual(["done", "done", "failed"]);
    expect(stageRows({ kind: "done", message: "", motorSeen: true }).every((r) => r.status === "done")).toBe(true);
  });

  it.each([
    [0, "0s"],
    [59999, "59s"],
    [60000, "1m 00s"],
    [125000, "2m 05s"],
    [3600000, "60m 00s"],
  ])("%s ms elapsed reads %s", (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });

  it.each([
    [new Error("firmware.update refused: the keyboard is busy"), "the keyboard is busy"],
    [new Error("firmware.update: no bundle on the channel"), "no bundle on the channel"],
    [new Error("firmware.update: "), "The update couldn’t be started. See the log for details."],
    [{ message: "RpcError: boom" }, "RpcError: boom"],
  ])("a start failure %s reads %s", (error, text) => {
    expect(startFailureText(error)).toBe(text);
  });
});

describe("check and pre-flight answers", () => {
  it.each<[string, unknown, object]>([
    ["nothing published", { update_available: false, nothing_published_on: "beta" }, { kind: "nothing-published", channel: "beta" }],
    [
      "available",
      { update_available: true, manifest: { latest_version: "v1.4.0", channel: "beta", release_notes: "  Faster.\n\nMore.  " } },
      { kind: "available", release: { version: "1.4.0", channel: "beta", released: "Available now", notes: "Faster.\n\nMore." } },
    ],
    [
      "available on an unknown channel without notes",
      { update_available: true, manifest: { latest_version: "1.4.0", channel: "nightly", release_notes: " " } },
      { kind: "available", release: { version: "1.4.0", channel: "release", released: "Available now", notes: "See release notes on the update page." } },
    ],
    ["available without a manifest", { update_available: true }, { kind: "up-to-date" }],
    ["up to date", { update_available: false, manifest: null }, { kind: "up-to-date" }],
  ])("%s", (_what, answer, expected) => {
    expect(checkFromAnswer(answer)).toEqual(expected);
  });

  it("labels checks from the table, failed ones with their reason, unknown names readably", () => {
    const checks = preflightFromAnswer({
      all_ok: false,
      checks: [
        { name: "usb_connected", status: { kind: "ok" } },
        { name: "battery_over_50", status: { kind: "failed", reason: "battery at 31%" } },
        { name: "radio_quiet_enough", status: { kind: "ok" } },
        { name: "version_compatible", status: { kind: "ok" } },
      ],
    });
    expect(checks).toEqual([
      { name: "usb_connected", passes: true, label: "USB or Bluetooth connected", hint: "Signed-bundle flashing works over either link" },
      { name: "battery_over_50", passes: false, label: "Battery above 50%", hint: "battery at 31%" },
      { name: "radio_quiet_enough", passes: true, label: "Radio quiet enough", hint: "" },
      // The service's name for the manifest's version range.
      { name: "version_compatible", passes: true, label: "Settings compatible", hint: "Manifest version range allows this update" },
    ]);
    expect(staleReason(checks)).toBe("Can’t install: battery above 50% no longer passes.");
    expect(staleReason([])).toBe("Can’t install: a pre-flight check no longer passes.");
    expect(() => preflightFromAnswer({ all_ok: true })).toThrow();
  });

  it("takes the first paragraph of the notes", () => {
    expect(firstParagraph("One\nline.\n \nTwo.")).toBe("One\nline.");
  });
});

describe("channels and versions", () => {
  it.each<[unknown, string, string, string, string | null]>([
    ["release", "release", "Release", "the release channel", "release"],
    ["beta", "beta", "Beta", "the beta channel", "beta"],
    ["alpha", "alpha", "Alpha", "the alpha channel", null],
    ["nightly", "release", "Release", "the release channel", "release"],
    [undefined, "release", "Release", "the release channel", "release"],
  ])("%s", (value, id, label, phrase, choice) => {
    expect([channelId(value), channelLabel(value), channelPhrase(value), selectedChoice(value)]).toEqual([id, label, phrase, choice]);
  });

  it("compares versions by their bare form", () => {
    expect([bareVersion("v1.2.3"), bareVersion("1.2.3"), displayVersion("1.2.3"), displayVersion("v1.2.3")]).toEqual(["1.2.3", "1.2.3", "v1.2.3", "v1.2.3"]);
    expect([sameVersion("v1.2", "1.2"), sameVersion("1.2", "1.3"), sameVersion(undefined, "1.2")]).toEqual([true, false, false]);
  });
});

describe("release notes", () => {
  const entry = (version: string) => ({ version, title: `T${version}`, body_md: "b", date: "2026-01-01" });

  function fetcher(answers: Record<string, { status: number; body?: unknown } | Error>) {
    const urls: string[] = [];
    const fetchJson: FetchJson = async (url) => {
      urls.push(url);
      const a = answers[url];
      if (!a) throw new Error(`unexpected ${url}`);
      if (a instanceof Error) throw a;
      return { status: a.status, json: async () => a.body };
    };
    return { urls, fetchJson };
  }

  it.each<[string, { status: number; body?: unknown }, unknown]>([
    ["a 404 is an empty list", { status: 404 }, []],
    ["entries with a missing field are dropped", { status: 200, body: { entries: [entry("1.0"), { version: "2.0", title: "x", date: "d" }, 7] } }, [entry("1.0")]],
    ["a body without entries is empty", { status: 200, body: { other: 1 } }, []],
  ])("%s", async (_what, answer, expected) => {
    const f = fetcher({ "https://notes.test/api/public/release-notes/korrin?channel=beta": answer });
    expect(await loadReleaseNotes(f.fetchJson, "https://notes.test/", "korrin", "beta")).toEqual(expected);
  });

  it("fails on another status and forgets a failed load", async () => {
    const f = fetcher({ "https://notes.test/api/public/release-notes/korrin": { status: 503 } });
    const settings = { base: "https://notes.test", supportBase: "https://support.test", fetch: f.fetchJson };
    clearReleaseNotesCache();
    await expect(cachedReleaseNotes(settings, "korrin")).rejects.toThrow("release-notes list failed: 503");
    await expect(cachedReleaseNotes(settings, "korrin")).rejects.toThrow();
    expect(f.urls).toHaveLength(2);
    const ok = fetcher({ "https://notes.test/api/public/release-notes/korrin?channel=release": { status: 200, body: { entries: [entry("1.0")] } } });
    const okSettings = { ...settings, fetch: ok.fetchJson };
    await cachedReleaseNotes(okSettings, "korrin", "release");
    await cachedReleaseNotes(okSettings, "korrin", "release");
    expect(ok.urls).toHaveLength(1);
  });

  it("names products by family and opens the installed entry first", () => {
    expect([releaseNotesProduct("korrin"), releaseNotesProduct("wendal"), releaseNotesProduct("pen"), releaseNotesProduct(null)]).toEqual(["korrin", "wendal", null, null]);
    const entries = [entry("1.2"), entry("1.1")];
    expect([defaultExpanded(entries, "v1.1"), defaultExpanded(entries, "9.9"), defaultExpanded([], "1.1")]).toEqual(["1.1", "1.2", null]);
  });
});

describe("release-note Markdown", () => {
  const html = (source: string) => renderToStaticMarkup(<Markdown source={source} openUrl={() => undefined} />);

  it.each([
    ["raw HTML stays text", "<img src=x onerror=alert(1)> <b>bold</b>", "<p>&lt;img src=x onerror=alert(1)&gt; &lt;b&gt;bold&lt;/b&gt;</p>"],
    ["emphasis and code", "**New** _knob_ `dfu`", "<p><strong>New</strong> <em>knob</em> <code>dfu</code></p>"],
    ["a list after a paragraph", "Changes:\n- one\n- two", "<p>Changes:</p><ul><li>one</li><li>two</li></ul>"],
    ["a numbered list", "1. first\n2. second", "<ol><li>first</li><li>second</li></ol>"],
    ["a heading", "## Fixes", "<h4>Fixes</h4>"],
    ["a script link stays text", "[click](javascript:alert(1))", "<p><span>click</span></p>"],
    ["a fenced block keeps its text", "```\n<script>x</script>\n```", "<pre><code>&lt;script&gt;x&lt;/script&gt;</code></pre>"],
  ])("%s", (_what, source, inner) => {
    expect(html(source)).toBe(`<div class="markdown">${inner}</div>`);
  });

  it("makes a web link a button for the opener, never an anchor", () => {
    const out = html("See [the notes](https://support.test/n).");
    expect(out).not.toContain("<a");
    expect(out).toContain('<button type="button" class="link-button" title="https://support.test/n">the notes</button>');
  });

  it.each([
    ["https://x.test/a", "https://x.test/a"],
    ["http://x.test/", "http://x.test/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["/relative", null],
    ["https://x.test/a\nb", null],
  ])("link %j opens %j", (href, expected) => {
    expect(safeHref(href)).toBe(expected);
  });

  it("bounds nesting", () => {
    const deep = "*".repeat(200) + "x" + "*".repeat(200);
    expect(() => parseInline(deep)).not.toThrow();
  });
});
