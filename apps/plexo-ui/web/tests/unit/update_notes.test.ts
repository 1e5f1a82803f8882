import { describe, expect, it } from "vitest";
import { notesSummary, updateTitle } from "../../src/frame/update/notes";

describe("notes summary", () => {
  it.each<[string, string | undefined, string]>([
    ["empty notes", "", ""],
    ["no notes", undefined, ""],
    ["paragraph before a heading", "Faster sync and fixes.\n\n## Fixes\n- a", "Faster sync and fixes."],
    ["notes beginning with a heading use every block", "## Fixes\n- a", "Fixes a"],
    ["bullets joined with a dot", "- one\n- two\n* three", "one · two · three"],
    ["continued bullet", "- one\n  more of one\n- two", "one more of one · two"],
    ["bold and code marks removed", "Use **bold** and `code` here", "Use bold and code here"],
    ["paragraph lines joined", "line one\nline two\n\nnext   para", "line one line two next para"],
    ["level three heading ends too", "Intro\n### Details\nhidden", "Intro"],
    ["a single hash is text", "# Not a heading\nbody", "# Not a heading body"],
    ["own title removed with dashes", "Scrivanta Plexo 2.1.0 — Quick fix", "Quick fix"],
    ["own title in any case, with colon", "SCRIVANTA PLEXO 2.1.0: - Quick fix", "Quick fix"],
    ["longer than 160 cut to 159 and an ellipsis", "w".repeat(200), "w".repeat(159) + "…"],
    ["exactly 160 kept", "w".repeat(160), "w".repeat(160)],
  ])("%s", (_n, notes, expected) => {
    expect(notesSummary(notes, "2.1.0")).toBe(expected);
  });

  it.each<[string | undefined, string]>([
    [undefined, "Scrivanta Plexo 2.1.0"],
    ["", "Scrivanta Plexo 2.1.0"],
    ["Scrivanta Plexo 2.1.0", "Scrivanta Plexo 2.1.0"],
    ["- Better pairing", "Scrivanta Plexo 2.1.0 — Better pairing"],
  ])("title of notes %j", (notes, title) => {
    expect(updateTitle("2.1.0", notes)).toBe(title);
  });
});
