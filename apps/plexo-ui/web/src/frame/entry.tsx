// The root of a document chosen by its path: the typing-speed widget window under "/widget/",
// the application everywhere else (the kiosk paths included).
import { lazy, type ComponentType } from "react";

export { installShellCapture, reportBoundaryError } from "./shell_capture";

export function isWidgetWindow(pathname: string = window.location.pathname): boolean {
  return pathname.startsWith("/widget/");
}

const AppRootModule = lazy(() => import("./app_main").then((m) => ({ default: m.MainApp })));
// The widget's content comes with the typing-speed widget; until then its root is empty.
const WidgetRootModule = lazy(async () => ({ default: (() => null) as ComponentType }));

export function chooseRoot(pathname: string = window.location.pathname): ComponentType {
  if (isWidgetWindow(pathname)) {
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    return WidgetRootModule;
  }
  return AppRootModule;
}
