// Whether a Korrin was ever seen on this computer: null until the service's document answers.
import { useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";

export function useKorrinKnownState(): boolean | null {
  const { follow, epoch } = useFrame();
  const [known, setKnown] = useState<boolean | null>(null);
  useEffect(
    () =>
      follow("devices.known.subscribe", (value) => {
        const v = value as { korrin?: unknown } | null;
        if (v && typeof v === "object") setKnown(v.korrin === true);
      }),
    [follow, epoch],
  );
  return known;
}
