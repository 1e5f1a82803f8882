// Which root a document renders, chosen by its path: the typing-speed widget window opens
// /widget/typing-speed, every other path is the main window.
export type DocumentRole = "main" | "widget";

export function documentRole(path = globalThis.location?.pathname ?? "/"): DocumentRole {
  return path.replace(/\/+$/, "") === "/widget/typing-speed" ? "widget" : "main";
}
