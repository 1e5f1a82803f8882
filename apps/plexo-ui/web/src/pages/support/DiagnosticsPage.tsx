// The diagnostics page: the connection doctor for any device, then the problem report and the logs.
import type { PageProps } from "../../frame/page_props";
import { ConnectionDoctor } from "../../components/ConnectionDoctor";
import { LogViewer } from "./LogViewer";
import { ReportCard } from "./ReportCard";
import "./support.css";

export function DiagnosticsPage(_props: Partial<PageProps>) {
  return (
    <div className="device-page diagnostics-page" data-testid="diagnostics-page">
      <h1>Diagnostics</h1>
      <p className="page-subtitle">
        Check Plexo’s background service and your devices, read the logs, or send a problem report to Scrivanta support. Logs stay on this computer; a report leaves it only when you send or copy it.
      </p>
      <ConnectionDoctor scope="any" />
      <ReportCard />
      <LogViewer />
    </div>
  );
}

export default DiagnosticsPage;
