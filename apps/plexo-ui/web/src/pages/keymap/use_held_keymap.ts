// The active keyboard's keymap as a page holds it: read once, replaced by every event for that
// keyboard and by every save answer; Retry reads again.
import { useEffect, useMemo, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { createKeymapClient } from "../../lib/daemon/keymap";
import { resolveCommand } from "../../lib/daemon/dispatch";
import { snakeCaseKeys } from "../../lib/daemon/commands";
import type { Keymap } from "../../lib/keymap/types";

export type LoadState = "idle" | "loading" | "ready" | "error";

export function useKeymapClient() {
  const { call } = useFrame();
  return useMemo(
    () =>
      createKeymapClient((command, args) => {
        const method = resolveCommand(command);
        if (!method) return Promise.reject(new Error(`no method for ${command}`));
        return call(method, snakeCaseKeys(args ?? {}));
      }),
    [call],
  );
}

export function useHeldKeymap(deviceId: string | null) {
  const { follow } = useFrame();
  const client = useKeymapClient();
  const [keymap, setKeymap] = useState<Keymap | null>(null);
  const [load, setLoad] = useState<LoadState>("idle");
  const [attempt, setAttempt] = useState(0);
  const ref = useRef<Keymap | null>(null);
  ref.current = keymap;

  useEffect(() => {
    setKeymap(null);
    if (!deviceId) {
      setLoad("idle");
      return;
    }
    let live = true;
    setLoad("loading");
    client.get(deviceId).then(
      (value) => {
        if (!live) return;
        setKeymap(value as Keymap);
        setLoad("ready");
      },
      () => live && setLoad("error"),
    );
    const stop = follow(
      "keymap.subscribe",
      (event) => {
        const e = (event ?? {}) as { device_id?: unknown; keymap?: unknown };
        if (live && e.device_id === deviceId && e.keymap && typeof e.keymap === "object") setKeymap(e.keymap as Keymap);
      },
      { params: { device_id: deviceId } },
    );
    return () => {
      live = false;
      stop();
    };
  }, [deviceId, client, follow, attempt]);

  return { keymap, setKeymap, load, retry: () => setAttempt((n) => n + 1), held: ref, client };
}
