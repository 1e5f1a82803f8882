// The entry module: the theme before the first frame, the root chosen by the path, and the
// application module loaded behind a boot screen.
import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";
import { documentRole } from "./root";
import { applyTheme, readStoredTheme } from "./theme";
import "./styles/index.css";
import { installShellCapture } from "./frame/shell_capture";

installShellCapture();

applyTheme(readStoredTheme());

const role = documentRole();
const AppMain = lazy(() => import("./appMain"));

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={<p data-testid="boot">Starting Plexo…</p>}>
        <AppMain role={role} />
      </Suspense>
    </StrictMode>,
  );
