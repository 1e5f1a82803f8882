// The Korrin's feature card for a computer that has not seen one yet.
import type { ReactNode } from "react";
import { useFrame } from "../../frame/frame_services";
import { FamilyIcon, FeatureCard } from "../../components/FeatureCard";

export const KORRIN_PAGE_URL = "https://scrivanta.example/korrin";

export function KorrinPreorder({ extra, testId = "korrin-preorder" }: { extra?: ReactNode; testId?: string }) {
  const { openUrl } = useFrame();
  return (
    <FeatureCard
      testId={testId}
      icon={<FamilyIcon family="korrin" />}
      title="Korrin"
      body="Scrivanta’s keyboard for writers, with a timer and a word counter built in. Plexo sets up its keys, macros and focus sessions."
      action={
        <>
          <button type="button" className="link-button" onClick={() => openUrl?.(KORRIN_PAGE_URL)}>
            Pre-order, or check your order →
          </button>
          {extra}
        </>
      }
    />
  );
}
