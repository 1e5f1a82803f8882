// The browser-test harness: the real service, the built front-end on 127.0.0.1 with the shell's
// policy, a fake shell around each page, and Debian's chromium.
export { launchChromium, keepScreenshot } from "./browser";
export { paths, requirePath } from "./paths";
export { PlexoService, type ServiceOptions, type ServiceEndpoint } from "./service";
export { FakeShell, defaultHandlers, type ShellCall, type ShellHandler } from "./shell";
export { serveFrontEnd, shellPolicy, type FrontEndServer } from "./static_server";
export { serveStub, type HttpStub } from "./http_stub";
export { eventually } from "./wait";
export { listedDevice, rawCall } from "./rpc";
export { ServiceSocket, type ScriptedAnswer, type ScriptedReply, type SocketMark, type SocketMessage } from "./service_socket";
export { appSuite, openApp, type AppSuite, type AppSuiteOptions, type OpenAppOptions, type OpenedApp } from "./app";
export { shellHttpTo } from "./shell_http";
export { catalogFolder } from "./catalog";
export { keepThemedScreenshots, setTheme, themes, windowSizes, type Theme } from "./themes";
export { busyRun, refuseMacroRuns, testAMacro } from "./macros";
export { focusIn, tabIntoGroup, tabOutAndBack, tabStops, walkGroup, type Focus } from "./keyboard";
export { ConfigChanges, relayConfigChanges } from "./config_changes";
export { expectNoteInReach, expectOffWithReason, nativelyOff, offWithoutReason, titleOnlyReasons } from "./reasons";
export { progressTold, watchProgress } from "./progress";
export { accessibleNode, type AccessibleNode } from "./accessible";
