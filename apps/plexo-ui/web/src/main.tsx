// The entry module: the theme before the first frame, then the root chosen by the path before
// anything else loads: the main window's application module, or the widget window's own, which
// reaches nothing of the main window's frame.
import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import { documentRole } from "./root";
import { applyTheme, readStoredTheme } from "./theme";
import "./styles/index.css";
import { installShellCapture } from "./frame/shell_capture";

installShellCapture();

applyTheme(readStoredTheme());

const role = documentRole();
// The widget's window is transparent around its card from the first frame on: no page
// background, and no boot line, shows before the card.
if (role === "widget") for (const el of [document.documentElement, document.body]) el.style.background = "transparent";
const Root = role === "widget" ? lazy(() => import("./widgetMain")) : lazy(() => import("./appMain"));

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={role === "widget" ? null : <p data-testid="boot">Starting Plexo…</p>}>
        <Root />
      </Suspense>
    </StrictMode>,
  );
