// The Profile page's rules: pen-name and profile-address checks, photo refusals, the crop square,
// the moves of published works and the order they send, and the answers' readers.
import { describe, expect, it } from "vitest";
import {
  clampSquare,
  cornerSquare,
  cropEncoding,
  dropItem,
  initialSquare,
  keyedSquare,
  moveBy,
  normalisePenName,
  orderOf,
  PEN_NAME_REQUIRED,
  photoRefusal,
  PHOTO_TOO_LARGE,
  PHOTO_WRONG_TYPE,
  PROFILE_ERRORS,
  readPublications,
  slugError,
  validatePenName,
  type Publication,
} from "../../src/lib/account/profile";
import { avatarAddress, challengeTitle, profileBody, readWriterProfile, workBody } from "../../src/pages/account/profile_model";

const E = PROFILE_ERRORS;

describe("pen names", () => {
  it.each<[string, string, boolean, string | undefined]>([
    ["plain", "Ada Quill", false, undefined],
    ["blanks around and inside, curly apostrophe", "  Ada   O’Quill  ", true, undefined],
    ["periods and hyphens", "J. R. Tolk-Ien", false, undefined],
    ["another script", "Лев Толстой", false, undefined],
    ["starts with a digit", "7 Ada", false, E.pen_name_invalid_format],
    ["starts with a period", ".Ada", false, E.pen_name_invalid_format],
    ["a comma", "Quill, Ada", false, E.pen_name_invalid_format],
    ["120 letters", "a".repeat(120), false, undefined],
    ["121 letters", "a".repeat(121), false, E.pen_name_too_long],
    ["121 once the blanks are trimmed is 120", ` ${"a".repeat(120)} `, false, undefined],
    ["empty and private", "", false, undefined],
    ["empty and public", "", true, PEN_NAME_REQUIRED],
    ["blanks only and public", "   ", true, PEN_NAME_REQUIRED],
  ])("%s", (_name, penName, isPublic, error) => {
    expect(validatePenName(penName, isPublic)).toBe(error);
  });

  it("checks the normalised form and sends the name as typed", () => {
    const typed = "  Ada   O’Quill ";
    expect(normalisePenName(typed)).toBe("Ada O'Quill");
    const body = profileBody({ pen_name: typed, bio: "", location: " ", facebook_handle: "ada", twitter_handle: "", linkedin_handle: "" }, true);
    expect(body).toEqual({ pen_name: typed, bio: "", is_public: true, location: null, facebook: "ada", twitter: null, linkedin: null });
  });
});

describe("profile addresses", () => {
  it.each<[string, string | undefined]>([
    ["ada", undefined],
    [" ada-quill_2 ", undefined],
    ["ad", E.slug_too_short],
    ["a".repeat(50), undefined],
    ["a".repeat(51), E.slug_too_long],
    ["ada.quill", E.slug_invalid_charset],
    ["ada quill", E.slug_invalid_charset],
    ["ädä", E.slug_invalid_charset],
    ["2ada", E.slug_invalid_initial],
    ["_ada", E.slug_invalid_initial],
  ])("%j", (slug, error) => {
    expect(slugError(slug)).toBe(error);
  });
});

describe("photos", () => {
  const MB = 1024 * 1024;
  it.each<[string, string, number, string | undefined]>([
    ["a small PNG", "image/png", 200_000, undefined],
    ["a JPEG of exactly 3 MB", "image/jpeg", 3 * MB, undefined],
    ["a WEBP", "image/webp", 10, undefined],
    ["an AVIF", "image/avif", 10, undefined],
    ["a 4 MB PNG", "image/png", 4 * MB, PHOTO_TOO_LARGE],
    ["one byte over 3 MB", "image/avif", 3 * MB + 1, PHOTO_TOO_LARGE],
    ["a GIF", "image/gif", 10, PHOTO_WRONG_TYPE],
    ["an SVG", "image/svg+xml", 10, PHOTO_WRONG_TYPE],
    ["no type", "", 10, PHOTO_WRONG_TYPE],
  ])("%s", (_name, type, size, refusal) => {
    expect(photoRefusal({ type, size })).toBe(refusal);
  });

  it.each([
    ["image/jpeg", { type: "image/jpeg", quality: 0.9 }],
    ["image/png", { type: "image/png" }],
    ["image/webp", { type: "image/png" }],
    ["image/avif", { type: "image/png" }],
  ])("a crop of %s is encoded as %j", (source, encoding) => {
    expect(cropEncoding(source)).toEqual(encoding);
  });
});

describe("the crop square", () => {
  it.each([
    ["a large picture", 600, 400, { size: 280, x: 160, y: 60 }],
    ["a picture shorter than the start", 300, 200, { size: 200, x: 50, y: 0 }],
    ["a tiny picture", 50, 40, { size: 40, x: 5, y: 0 }],
  ])("starts centred on %s", (_name, w, h, square) => {
    expect(initialSquare(w, h)).toEqual(square);
  });

  it.each<[string, boolean, { x: number; y: number; size: number } | null]>([
    ["ArrowRight", false, { x: 108, y: 100, size: 200 }],
    ["ArrowLeft", true, { x: 68, y: 100, size: 200 }],
    ["ArrowDown", true, { x: 100, y: 132, size: 200 }],
    ["+", false, { x: 96, y: 96, size: 208 }],
    ["=", true, { x: 84, y: 84, size: 232 }],
    ["-", false, { x: 104, y: 104, size: 192 }],
    ["_", true, { x: 116, y: 116, size: 168 }],
    ["a", false, null],
  ])("key %j (shift %j)", (key, shift, square) => {
    expect(keyedSquare({ x: 100, y: 100, size: 200 }, key, shift, 600, 400)).toEqual(square);
  });

  it("stays inside the picture and never below 64 pixels", () => {
    expect(keyedSquare({ x: 395, y: 0, size: 200 }, "ArrowRight", true, 600, 400)).toEqual({ x: 400, y: 0, size: 200 });
    expect(keyedSquare({ x: 0, y: 0, size: 64 }, "-", false, 600, 400)).toEqual({ x: 0, y: 0, size: 64 });
    expect(clampSquare({ x: 500, y: 300, size: 900 }, 600, 400)).toEqual({ x: 200, y: 0, size: 400 });
    expect(cornerSquare({ x: 100, y: 100, size: 200 }, "se", 500, 20, 600, 400)).toEqual({ x: 100, y: 100, size: 300 });
    expect(cornerSquare({ x: 100, y: 100, size: 200 }, "nw", 50, 10, 600, 400)).toEqual({ x: 110, y: 110, size: 190 });
    expect(cornerSquare({ x: 100, y: 100, size: 200 }, "nw", 300, 300, 600, 400)).toEqual({ x: 236, y: 236, size: 64 });
  });
});

const work = (id: string, group: string | null = null) => ({ id, type: "book" as const, title: id, publisher: null, publish_year: null, publish_month: null, publication_group_id: group });
const sample = (): Publication[] => [work("a"), { id: "g", type: "group", title: "g", publications: [work("g1", "g"), work("g2", "g")] }, work("b")];
const flat = (list: Publication[]) =>
  orderOf(list)
    .map((o) => (o.group_id ? `${o.group_id}/${o.id}` : o.id))
    .join(" ");

describe("the order of published works", () => {
  it.each<[string, (l: Publication[]) => Publication[], string]>([
    ["as listed", (l) => l, "a g g/g1 g/g2 b"],
    ["a moved down past a group", (l) => moveBy(l, "a", 1), "g g/g1 g/g2 a b"],
    ["the first up (no move)", (l) => moveBy(l, "a", -1), "a g g/g1 g/g2 b"],
    ["a grouped work down inside its group", (l) => moveBy(l, "g1", 1), "a g g/g2 g/g1 b"],
    ["the last grouped work down (no move)", (l) => moveBy(l, "g2", 1), "a g g/g1 g/g2 b"],
    ["a work dropped on a group joins it at its end", (l) => dropItem(l, "b", { into: "g" }), "a g g/g1 g/g2 g/b"],
    ["a grouped work dropped before a top-level one leaves the group", (l) => dropItem(l, "g2", { before: "a" }), "g2 a g g/g1 b"],
    ["a work dropped before a grouped one joins that group there", (l) => dropItem(l, "a", { before: "g2" }), "g g/g1 g/a g/g2 b"],
    ["a group dropped before a grouped work lands before the group", (l) => dropItem(l, "g", { before: "g1" }), "a g g/g1 g/g2 b"],
    ["a group dropped on a group stays", (l) => dropItem(l, "g", { into: "g" }), "a g g/g1 g/g2 b"],
    ["a grouped work dropped at the end", (l) => dropItem(l, "g1", { end: true }), "a g g/g2 b g1"],
  ])("%s", (_name, change, order) => {
    expect(flat(change(sample()))).toBe(order);
  });

  it("keeps the moved work's group in the list it changes and leaves the original alone", () => {
    const before = sample();
    const after = dropItem(before, "a", { into: "g" });
    expect(flat(before)).toBe("a g g/g1 g/g2 b");
    const group = after.find((p) => p.id === "g");
    expect(group?.type === "group" && group.publications.at(-1)?.publication_group_id).toBe("g");
  });
});

describe("answers", () => {
  it("reads publications and leaves out mistyped entries", () => {
    const list = readPublications({
      publications: [
        { id: 1, type: "article", title: "On Ink", publisher: "", publish_year: 2024, publish_month: 13, publication_group_id: null },
        { id: "x", type: "poem", title: "no" },
        { id: "g", type: "group", title: "Series", publications: [{ id: "w", type: "book", title: "One", publish_month: 4, publish_year: 2020 }, { type: "book" }] },
        { type: "group", title: "no id" },
        "junk",
      ],
    });
    expect(list).toEqual([
      { id: "1", type: "article", title: "On Ink", publisher: null, publish_year: 2024, publish_month: null, publication_group_id: null },
      { id: "g", type: "group", title: "Series", publications: [{ id: "w", type: "book", title: "One", publisher: null, publish_year: 2020, publish_month: 4, publication_group_id: "g" }] },
    ]);
    expect(readPublications({ publications: "none" })).toEqual([]);
    expect(readPublications(null)).toEqual([]);
  });

  it("reads the profile with empty texts for missing or mistyped fields and an absolute photo address", () => {
    expect(readWriterProfile({ pen_name: "Ada", bio: 7, is_public: "yes", avatar_url: "/media/a.png", slug: "ada" })).toEqual({
      pen_name: "Ada",
      bio: "",
      location: "",
      slug: "ada",
      is_public: false,
      avatar_url: "https://parcelon.com/media/a.png",
      facebook: "",
      twitter: "",
      linkedin: "",
    });
    expect(avatarAddress("https://cdn.example/a.png")).toBe("https://cdn.example/a.png");
    expect(avatarAddress(null)).toBeNull();
  });

  it.each([
    [[{ name: "Spring Sprint" }], "Go private and leave Spring Sprint?"],
    [[{ name: "" }], "Go private and leave this challenge?"],
    [[{ name: "A" }, { name: "B" }], "Go private and leave 2 challenges?"],
  ])("titles the confirmation for %j", (list, title) => {
    expect(challengeTitle(list)).toBe(title);
  });

  const sent = { title: "T", publisher: null, publish_year: 2021, publish_month: 3, publication_group_id: "g" };
  it.each([
    ["a new work sends its type", undefined, { ...sent, type: "article" }],
    ["an edit changing the type sends it", work("w"), { ...sent, type: "article" }],
    ["an edit keeping the type leaves it out", { ...work("w"), type: "article" as const }, sent],
  ])("%s", (_name, before, body) => {
    expect(workBody({ type: "article", title: " T ", publisher: " ", year: "2021", month: "3" }, "g", before)).toEqual(body);
  });

  // A year is sent only as the whole number typed: grouped digits read, a stray letter never gives
  // the part before it.
  it.each([
    ["2,021", 2021],
    ["", null],
    ["20x21", null],
  ])("sends the year %j as %s", (year, sentYear) => {
    expect(workBody({ type: "article", title: "T", publisher: "", year, month: "" }, null).publish_year).toBe(sentYear);
  });
});
