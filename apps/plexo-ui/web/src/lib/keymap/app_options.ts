// Installed applications offered to launcher steps, read once from the service.
import { useEffect, useState } from "react";
import { useKeyboardService } from "./service";

export interface Option {
  value: string;
  label: string;
}

export function appOptionsFrom(answer: unknown): Option[] {
  const apps = (answer as { apps?: unknown } | null)?.apps;
  if (!Array.isArray(apps)) return [];
  const out: Option[] = [];
  for (const app of apps) {
    const { id, name } = (app ?? {}) as { id?: unknown; name?: unknown };
    if (typeof id !== "string" || id === "") continue;
    out.push({ value: id, label: typeof name === "string" && name !== "" ? name : id });
  }
  return out;
}

export function useAppOptions(): Option[] {
  const service = useKeyboardService();
  const [options, setOptions] = useState<Option[]>([]);
  useEffect(() => {
    if (!service) return;
    let live = true;
    service.invoke("ipc_apps_list").then(
      (answer) => live && setOptions(appOptionsFrom(answer)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [service]);
  return options;
}
