// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { applyTheme, keepTheme, normalizeTheme, readStoredTheme, themeCookie, themeFromCookie } from "../../src/theme";

afterEach(() => {
  localStorage.clear();
  document.cookie = "parcelon-theme=; path=/; max-age=0";
  document.documentElement.removeAttribute("data-theme");
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["Dark", "system"],
    ["", "system"],
    [null, "system"],
    [3, "system"],
  ])("reads %j as %s", (stored, choice) => {
    expect(normalizeTheme(stored)).toBe(choice);
  });

  it.each([
    [false, "parcelon-theme=dark; path=/; max-age=31536000; SameSite=Lax"],
    [true, "parcelon-theme=dark; path=/; max-age=31536000; SameSite=Lax; Secure"],
  ])("keeps the cookie (secure %s) as %s", (secure, text) => {
    expect(themeCookie("dark", secure)).toBe(text);
  });

  it.each([
    ["a=1; parcelon-theme=light; b=2", "light"],
    ["parcelon-theme=blue", "system"],
    ["other=dark", undefined],
  ])("finds the theme in the cookie %j", (cookie, choice) => {
    expect(themeFromCookie(cookie)).toBe(choice);
  });

  it("prefers local storage, then the cookie, then the system", () => {
    expect(readStoredTheme()).toBe("system");
    document.cookie = themeCookie("dark", false);
    expect(readStoredTheme()).toBe("dark");
    localStorage.setItem("plexo:theme", "light");
    expect(readStoredTheme()).toBe("light");
    localStorage.setItem("plexo:theme", "purple");
    expect(readStoredTheme()).toBe("system");
  });

  it("sets data-theme for light and dark and leaves it off for the system", () => {
    const root = document.documentElement;
    applyTheme("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
    applyTheme("system");
    expect(root.hasAttribute("data-theme")).toBe(false);
    keepTheme("light");
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("plexo:theme")).toBe("light");
    expect(themeFromCookie(document.cookie)).toBe("light");
  });
});
