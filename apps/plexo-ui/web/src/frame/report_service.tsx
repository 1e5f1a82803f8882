// Where problem reports go and how they get there: the maker's report service, reached through
// the shell's HTTP client inside the application (the document's own policy reaches no remote
// host) and the document's fetch outside it; tests point it at their own stub.
import { createContext, useContext } from "react";
import { RELEASE_NOTES_BASE } from "./release_notes";

export interface ReportService {
  base: string;
  // Posts a JSON body; answers the status and the body's text.
  post(url: string, body: string): Promise<{ status: number; text: string }>;
}

const browserPost: ReportService["post"] = async (url, body) => {
  const answer = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" }, body });
  return { status: answer.status, text: await answer.text() };
};

export const ReportServiceContext = createContext<ReportService>({ base: RELEASE_NOTES_BASE, post: browserPost });

export const useReportService = () => useContext(ReportServiceContext);
