// The main window's application module: everything the main root renders once the entry has
// chosen it. The widget window never loads it (src/widgetMain.tsx is that window's).
import { DaemonProvider } from "./lib/daemon/provider";
import { frontEndBuildId } from "./lib/daemon";
import { followServiceTheme } from "./lib/daemon/theme_follow";
import { MainApp } from "./frame/app_main";
import { RecoveryFuse } from "./frame/update/recovery";
import { hasShell, shellCommand, shellListen, shellOperation } from "./lib/shell/commands";
import { ConnectionLine, ToastLine } from "./diagnostic_lines";

// Inside the shell the main window's provider runs the update recovery.
const recovery = () =>
  new RecoveryFuse({
    invoke: (command, args) => shellCommand(command, args),
    listen: shellListen,
    relaunch: async () => void (await shellOperation("process:restart")),
  });

followServiceTheme();

export default function AppMain() {
  return (
    <DaemonProvider role="main" recovery={hasShell() ? recovery : undefined}>
      <MainApp />
      <main data-root="main" data-build-id={frontEndBuildId ?? ""} hidden>
        <h1>Scrivanta Plexo</h1>
        <ConnectionLine />
        <ToastLine />
      </main>
    </DaemonProvider>
  );
}
