// Profile in chromium against the real service, its proxy and the loopback stand-in of the cloud
// web API: saving the form (the pen name sent as typed, a too-long one refused first), going
// private while in challenges, the photo refused or cropped and uploaded, and the published works
// reordered by button and by dragging.
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { eventually, keepScreenshot, type FakeShell, type OpenAppOptions } from "../harness";
import { accountFixtures } from "../harness/account_pages";
import { cloudAccountSuite } from "../harness/cloud_stub";

const cloud = cloudAccountSuite("plexo-web-profile-");
const app = cloud.app;

const PROFILE = "/api/v2/account/profile";
const WORKS = "/api/v2/users/me/publications";
const profile = accountFixtures.profile;
const book = (id: string, title: string, group: string | null = null) => ({ id, type: "book", title, publisher: "Quill Press", publish_year: 2023, publish_month: 5, publication_group_id: group });
const publications = { publications: [book("w1", "Night Letters"), { id: "g1", type: "group", title: "Harbour Series", publications: [book("w2", "Harbour One", "g1")] }, book("w3", "Lantern")] };

afterEach(async () => {
  for (const p of [PROFILE, WORKS]) await cloud.stub.drain("GET", p);
});

async function sent(method: string, path: string): Promise<{ body?: string; headers: [string, string][] }[]> {
  return (await cloud.stub.journal()).filter((e) => e.method === method && e.path === path);
}

async function openProfile(viewport = { width: 1280, height: 1600 }, shell: OpenAppOptions = {}): Promise<Page> {
  await cloud.stub.script("GET", PROFILE, Array(8).fill({ status: 200, json: profile }));
  await cloud.stub.script("GET", WORKS, Array(8).fill({ status: 200, json: publications }));
  const { page } = await app.open({ viewport, ...shell });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/account/profile"));
  await page.locator('input[name="pen_name"]').waitFor({ timeout: 30000 });
  await page.getByText("Night Letters").waitFor({ timeout: 30000 });
  return page;
}

describe("the Profile page", () => {
  // The editor opens below the list, which may end below the window's edge: it comes into view
  // whole with the focus on its first field, whichever way it is opened.
  for (const size of [
    { width: 900, height: 600 },
    { width: 1600, height: 1000 },
  ])
    it(`opens a published work's editor in view with the focus in it at ${size.width}x${size.height}`, async () => {
      const page = await openProfile(size);
      for (const opener of ["Add Work", "Add Group", "Edit Night Letters", "Edit Harbour Series", "Add work to Harbour Series"]) {
        await page.getByRole("button", { name: opener, exact: true }).click();
        const editor = page.locator("form.publication-form");
        await editor.waitFor();
        // Once a smooth scroll would have ended: the box against the window (scrolled by whole
        // pixels, within one of its edges), and where the focus is.
        await page.waitForTimeout(400);
        const seen = await editor.evaluate((form) => {
          const box = form.getBoundingClientRect();
          return { top: box.top >= -1, bottom: box.bottom <= window.innerHeight + 1, focused: form.contains(document.activeElement) && document.activeElement!.matches("input, select") };
        });
        expect([opener, seen]).toEqual([opener, { top: true, bottom: true, focused: true }]);
        await keepScreenshot(page, `profile-editor-${size.width}x${size.height}-${opener.replaceAll(" ", "-").toLowerCase()}`);
        await editor.getByRole("button", { name: "Cancel", exact: true }).click();
        await editor.waitFor({ state: "detached" });
      }
      await page.context().close();
    });

  it("saves the pen name as typed, refuses a too-long one before sending, and keeps a screenshot", async () => {
    const page = await openProfile();
    expect(await page.locator("[aria-current=page]").innerText()).toBe("Profile");
    expect(await page.locator(".profile-address").innerText()).toBe("https://parcelon.com/ada-quill");
    expect(await page.getByText("16/1000").count()).toBe(1);
    const save = page.getByRole("button", { name: "Save", exact: true });
    expect(await save.isDisabled()).toBe(true);
    const penName = page.locator('input[name="pen_name"]');
    const patchesBefore = (await sent("PATCH", PROFILE)).length;

    await penName.fill("a".repeat(121));
    await penName.blur();
    await page.getByText("Pen names are limited to 120 characters.").waitFor({ timeout: 10000 });
    await save.click();
    expect((await sent("PATCH", PROFILE)).length).toBe(patchesBefore);

    const typed = "  Ada   O’Quill ";
    await cloud.stub.script("PATCH", PROFILE, [{ status: 200, json: { ...profile, pen_name: typed, slug: "ada-oquill" } }]);
    await penName.fill(typed);
    await penName.blur();
    expect(await page.locator(".field-error").count()).toBe(0);
    await save.click();
    await page.getByText("Profile updated.").waitFor({ timeout: 30000 });
    const body = JSON.parse((await sent("PATCH", PROFILE)).at(-1)?.body ?? "null");
    expect(body).toEqual({ pen_name: typed, bio: "Writes at night.", is_public: true, location: "Turin", facebook: "ada", twitter: null, linkedin: null });
    expect(await page.locator(".profile-address").innerText()).toBe("https://parcelon.com/ada-oquill");
    await eventually("the form saved", async () => (await save.isDisabled()) === true);
    await keepScreenshot(page, "profile");
    await page.context().close();
  });

  it("asks before going private while in two challenges, and stays public on refusal", async () => {
    const page = await openProfile();
    const challenges = [
      { slug: "spring-sprint", name: "Spring Sprint", end_at: "2027-04-01T00:00:00Z", end_date: "April 1, 2027", consequence: "Your entry is withdrawn." },
      { slug: "novel-month", name: "Novel Month", end_at: "2027-05-01T00:00:00Z", end_date: "May 1, 2027", consequence: "You leave the leaderboard." },
    ];
    await cloud.stub.script("PATCH", PROFILE, [{ status: 409, json: { code: "challenge_withdrawal_required", challenges } }]);
    // The radio switches back at once on the refusal, so a click, not a check.
    await page.getByRole("radio", { name: "Private" }).click();
    const dialog = page.getByRole("dialog", { name: "Go private and leave 2 challenges?" });
    await dialog.waitFor({ timeout: 30000 });
    expect(await dialog.getByText("Ends April 1, 2027").count()).toBe(1);
    expect(await dialog.getByRole("link", { name: "Novel Month" }).getAttribute("href")).toBe("https://parcelon.com/challenges/novel-month");
    expect(JSON.parse((await sent("PATCH", PROFILE)).at(-1)?.body ?? "null")).toEqual({ is_public: false });
    await dialog.getByRole("button", { name: "Stay public" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    expect(await page.getByRole("radio", { name: "Everyone (public)" }).isChecked()).toBe(true);

    // Confirming sends the acknowledgement.
    await cloud.stub.script("PATCH", PROFILE, [
      { status: 409, json: { code: "challenge_withdrawal_required", challenges } },
      { status: 200, json: { ...profile, is_public: false } },
    ]);
    // The radio switches back at once on the refusal, so a click, not a check.
    await page.getByRole("radio", { name: "Private" }).click();
    await dialog.getByRole("button", { name: "Go private and leave" }).click();
    await page.getByText("Profile privacy changed.").waitFor({ timeout: 30000 });
    expect(JSON.parse((await sent("PATCH", PROFILE)).at(-1)?.body ?? "null")).toEqual({ is_public: false, ack_challenge_withdrawal: true });
    expect(await page.getByRole("radio", { name: "Private" }).isChecked()).toBe(true);
    await page.context().close();
  });

  it("refuses a 4 MB PNG and a GIF, and uploads a cropped photo through the service's proxy", async () => {
    const page = await openProfile();
    const file = page.getByLabel("Profile photo file");
    await file.setInputFiles({ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(4 * 1024 * 1024, 1) });
    await page.getByText("File too large. Max size is 3MB.").waitFor({ timeout: 10000 });
    await file.setInputFiles({ name: "moving.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") });
    await page.getByText("Unsupported file type. Use PNG, JPEG, WEBP, AVIF.").waitFor({ timeout: 10000 });
    expect(await page.getByRole("dialog", { name: "Crop profile photo" }).count()).toBe(0);

    const png = await page.evaluate(() => {
      const canvas = document.createElement("canvas");
      canvas.width = 400;
      canvas.height = 300;
      const c = canvas.getContext("2d")!;
      c.fillStyle = "#3a6";
      c.fillRect(0, 0, 400, 300);
      return canvas.toDataURL("image/png").split(",")[1];
    });
    await cloud.stub.script("POST", "/api/v2/account/avatar", [{ status: 200, json: { ...profile, avatar_url: "/media/avatars/ada.png" } }]);
    await file.setInputFiles({ name: "ada.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
    const crop = page.getByRole("dialog", { name: "Crop profile photo" });
    await crop.waitFor({ timeout: 10000 });
    const square = crop.getByRole("slider", { name: "Crop region" });
    await square.waitFor({ timeout: 10000 });
    // The picture shows at its own 400 × 300: the square starts at the shorter side, centred.
    expect(await square.getAttribute("aria-valuenow")).toBe("280");
    await square.focus();
    await page.keyboard.press("-");
    expect(await square.getAttribute("aria-valuenow")).toBe("272");
    await crop.getByRole("button", { name: "Save" }).click();
    await page.getByText("Profile photo updated.").waitFor({ timeout: 30000 });
    expect(await page.getByRole("img", { name: "Profile photo" }).getAttribute("src")).toBe("https://parcelon.com/media/avatars/ada.png");
    const upload = (await sent("POST", "/api/v2/account/avatar")).at(-1);
    const type = upload?.headers.find(([k]) => k.toLowerCase() === "content-type")?.[1] ?? "";
    expect(type).toMatch(/^multipart\/form-data; boundary=/);
    expect(upload?.body).toContain('name="file"; filename="ada.png"');
    expect(upload?.body).toContain("Content-Type: image/png");
    await page.context().close();
  });

  it("sends the whole order after a move and after a work is dropped on a group", async () => {
    const page = await openProfile();
    await cloud.stub.script("PATCH", `${WORKS}/reorder`, [
      { status: 200, json: {} },
      { status: 200, json: {} },
    ]);
    await page.getByRole("button", { name: "Move Night Letters down" }).click();
    await eventually("the first reorder", async () => (await sent("PATCH", `${WORKS}/reorder`)).length >= 1);
    expect(JSON.parse((await sent("PATCH", `${WORKS}/reorder`))[0]?.body ?? "null")).toEqual({
      order: [
        { id: "g1", group_id: null },
        { id: "w2", group_id: "g1" },
        { id: "w1", group_id: null },
        { id: "w3", group_id: null },
      ],
    });
    // The list comes back from the stand-in as it was; the drag works on that.
    await eventually("the buttons back", async () => !(await page.getByRole("button", { name: "Move Lantern up" }).isDisabled()));
    await page.getByLabel("Drag Lantern").dragTo(page.locator('.publication-row.group[data-id="g1"] > .publication-line'));
    await eventually("the second reorder", async () => (await sent("PATCH", `${WORKS}/reorder`)).length >= 2);
    expect(JSON.parse((await sent("PATCH", `${WORKS}/reorder`))[1]?.body ?? "null")).toEqual({
      order: [
        { id: "w1", group_id: null },
        { id: "g1", group_id: null },
        { id: "w2", group_id: "g1" },
        { id: "w3", group_id: "g1" },
      ],
    });
    await page.context().close();
  });

  // A year typed with a stray letter is kept in the field and said to be no year; nothing is sent
  // until it reads as one.
  it("keeps a year that is no whole number in the form, says so and sends the work once it reads", async () => {
    const page = await openProfile();
    await page.getByRole("button", { name: "Add Work", exact: true }).first().click();
    const form = page.locator("form.publication-form");
    await form.getByLabel("Publication Title").fill("Dawn Pages");
    const year = form.getByLabel("Year");
    await year.pressSequentially("2024x");
    await form.getByRole("button", { name: "Add", exact: true }).click();
    await form.getByText("Enter the year as a whole number.").waitFor({ timeout: 10000 });
    expect([await year.inputValue(), await year.getAttribute("aria-invalid")]).toEqual(["2024x", "true"]);
    expect(await sent("POST", WORKS)).toEqual([]);
    await cloud.stub.script("POST", WORKS, [{ status: 200, json: book("w4", "Dawn Pages") }]);
    await year.fill("2024");
    await form.getByRole("button", { name: "Add", exact: true }).click();
    await eventually("the work sent", async () => (await sent("POST", WORKS)).length === 1);
    expect(JSON.parse((await sent("POST", WORKS))[0].body ?? "null")).toMatchObject({ title: "Dawn Pages", publish_year: 2024 });
    await page.context().close();
  });

  // The Year of a work being edited is a spin button standing for the year the work has, without a
  // range: the arrows step it, Home and End leave it; a stray letter is said as typed beside the
  // year it still stands for, which a step starts from, and nothing is sent.
  it("gives the Year the role and value of a number field that the arrows step, and keeps a stray letter", async () => {
    const page = await openProfile();
    await page.getByRole("button", { name: "Edit Night Letters", exact: true }).click();
    const form = page.locator("form.publication-form");
    const year = form.getByLabel("Year");
    await year.waitFor({ timeout: 10000 });
    const told = async () => [await year.getAttribute("role"), await year.inputValue(), await year.getAttribute("aria-valuenow"), await year.getAttribute("aria-valuetext")];
    expect([await told(), await year.getAttribute("aria-valuemin"), await year.getAttribute("aria-valuemax")]).toEqual([["spinbutton", "2023", "2023", null], null, null]);
    await year.focus();
    const stepsTo = async (key: string) => (await page.keyboard.press(key), (await told()).slice(1, 3));
    expect([await stepsTo("ArrowUp"), await stepsTo("ArrowUp"), await stepsTo("ArrowDown"), await stepsTo("Home"), await stepsTo("End"), await stepsTo("PageDown")]).toEqual([
      ["2024", "2024"],
      ["2025", "2025"],
      ["2024", "2024"],
      ["2024", "2024"],
      ["2024", "2024"],
      ["2014", "2014"],
    ]);
    await year.fill("");
    await year.pressSequentially("2019y");
    await form.getByRole("button", { name: "Save", exact: true }).click();
    const alert = form.getByRole("alert");
    await alert.getByText("Enter the year as a whole number.").waitFor({ timeout: 10000 });
    expect([await told(), await year.getAttribute("aria-invalid"), await year.getAttribute("aria-describedby")]).toEqual([
      ["spinbutton", "2019y", "2023", "2019y"],
      "true",
      await alert.getAttribute("id"),
    ]);
    await year.focus();
    expect(await stepsTo("ArrowUp")).toEqual(["2024", "2024"]);
    expect(await sent("PATCH", `${WORKS}/w1`)).toEqual([]);
    await page.context().close();
  });

  // A save on a slow line, the address changed while it runs: the save's answer, which still names
  // the old address, does not put it back; Copy copies the address that is.
  it("keeps an address changed while a save runs when the save answers, and copies that one", async () => {
    // The shell's clipboard, which the page writes through.
    let shell: FakeShell | undefined;
    const page = await openProfile(undefined, { operations: { "clipboard:write_text": () => null }, beforeLoad: (_, s) => void (shell = s) });
    await cloud.stub.script("PATCH", PROFILE, [
      { status: 200, json: { ...profile, location: "Genoa" }, hold: "slow-save" },
      { status: 200, json: { ...profile, slug: "quill-nights" } },
    ]);
    const address = page.locator(".profile-address");
    await page.locator('input[name="location"]').fill("Genoa");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await eventually("the save held", async () => (await cloud.stub.held()).includes("slow-save"));
    await page.getByRole("button", { name: "Edit address", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Profile address" });
    await dialog.locator('input[name="slug"]').fill("quill-nights");
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 30000 });
    expect(await address.innerText()).toBe("https://parcelon.com/quill-nights");
    await cloud.stub.release("slow-save");
    await page.getByText("Profile updated.").waitFor({ timeout: 30000 });
    // Well after the answer has been taken in.
    await page.waitForTimeout(500);
    expect([await address.innerText(), await page.locator('input[name="location"]').inputValue()]).toEqual(["https://parcelon.com/quill-nights", "Genoa"]);
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.getByText("Your profile link has been copied to clipboard.").waitFor({ timeout: 10000 });
    expect(shell!.callsOf("clipboard:write_text").map((c) => c.args.text)).toEqual(["https://parcelon.com/quill-nights"]);
    await page.context().close();
  });

  // The same for the visibility: a refusal of an earlier choice, answered after later choices were
  // made and saved, does not switch back to what was shown before that earlier one.
  it("keeps the visibility chosen last when an earlier choice is refused after it", async () => {
    const page = await openProfile();
    await cloud.stub.script("PATCH", PROFILE, [
      { status: 500, json: { code: "internal" }, hold: "slow-private" },
      { status: 200, json: profile },
      { status: 200, json: { ...profile, is_public: false } },
    ]);
    const [everyone, only] = [page.getByRole("radio", { name: "Everyone (public)" }), page.getByRole("radio", { name: "Private" })];
    const before = (await sent("PATCH", PROFILE)).length;
    await only.click();
    await eventually("the first choice held", async () => (await cloud.stub.held()).includes("slow-private"));
    for (const [choice, sends] of [
      [everyone, 2],
      [only, 3],
    ] as const) {
      await choice.click();
      await eventually(`choice ${sends} sent`, async () => (await sent("PATCH", PROFILE)).length >= before + sends);
    }
    await eventually("the later choices saved", async () => (await page.getByText("Profile privacy changed.").count()) > 0);
    await cloud.stub.release("slow-private");
    await eventually("the first choice answered", async () => (await cloud.stub.held()).length === 0);
    await page.waitForTimeout(500);
    expect([await everyone.getAttribute("aria-checked"), await only.getAttribute("aria-checked")]).toEqual(["false", "true"]);
    await page.context().close();
  });
});
