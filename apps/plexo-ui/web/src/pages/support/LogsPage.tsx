// The logs page: what the application and its service have been doing, and the problem report.
import type { PageProps } from "../../frame/page_props";
import { TestScreen } from "../../components/TestScreen";
import { LogViewer } from "./LogViewer";
import { ReportCard } from "./ReportCard";
import "./support.css";

export function LogsPage(_props: Partial<PageProps>) {
  return (
    <TestScreen
      title="Logs & report a problem"
      description="What Plexo and its background service have been doing, and a one-click support report. Logs stay on this computer — a report leaves it only when you copy it or send it to support yourself."
    >
      <LogViewer />
      <ReportCard />
    </TestScreen>
  );
}

export default LogsPage;
