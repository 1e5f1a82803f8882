// The typing-speed widget window's module: its own service connection (in the widget role), the
// theme the service's preference gives, and the widget's root. It reaches nothing of the main
// window's frame (rail, router, account layer, update flow), which that window alone loads.
import { DaemonProvider } from "./lib/daemon/provider";
import { followServiceTheme } from "./lib/daemon/theme_follow";
import { WidgetRoot } from "./pages/typing/WidgetRoot";
import { ConnectionLine, ToastLine } from "./diagnostic_lines";

followServiceTheme();

export default function WidgetMain() {
  return (
    <DaemonProvider role="widget">
      <WidgetRoot>
        {/* The connection's plain reading, kept for diagnostics. */}
        <div hidden>
          <ConnectionLine />
          <ToastLine />
        </div>
      </WidgetRoot>
    </DaemonProvider>
  );
}
