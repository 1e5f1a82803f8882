import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { BootScreen } from "./frame/BootScreen";
import { chooseRoot, installShellCapture } from "./frame/entry";

installShellCapture();
const App = chooseRoot();

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={<BootScreen />}>
        <App />
      </Suspense>
    </StrictMode>,
  );
