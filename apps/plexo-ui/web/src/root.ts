// Which root a document renders, chosen by its path: a path under /widget/ is the typing-speed
// widget window's (the shell opens it on /widget/typing-speed), every other path the main window.
export type DocumentRole = "main" | "widget";

export function documentRole(path = globalThis.location?.pathname ?? "/"): DocumentRole {
  return path.startsWith("/widget/") ? "widget" : "main";
}
