// Installed applications offered to launcher steps, read once from the service.
import { useContext, useEffect, useState } from "react";
import { FrameContext } from "../../frame/frame_services";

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
  const frame = useContext(FrameContext);
  const call = frame?.call;
  const [options, setOptions] = useState<Option[]>([]);
  useEffect(() => {
    if (!call) return;
    let live = true;
    call("apps.list").then(
      (answer) => live && setOptions(appOptionsFrom(answer)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [call]);
  return options;
}
