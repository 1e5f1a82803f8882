// Asks a gated client whether this build has its mode on; the client opens its gate when it has.
// Null while the shell has not answered.
import { useEffect, useState } from "react";

export function useBuildGate(enabled: () => Promise<boolean>): boolean | null {
  const [on, setOn] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    enabled().then(
      (answer) => live && setOn(answer),
      () => live && setOn(false),
    );
    return () => {
      live = false;
    };
  }, [enabled]);
  return on;
}
