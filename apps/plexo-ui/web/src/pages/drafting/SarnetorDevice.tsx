// The Sarnetor drawing, loaded on demand by the pages that show one.

import { RezirivuzaDrawing, rezirivuzaArt, type RezirivuzaArt, type RezirivuzaDrawingProps } from "./rezirivuzaArt";
import { sarnetorMaster } from "./rezirivuza_masters";

let built: RezirivuzaArt | null = null;
export const sarnetorArt = (): RezirivuzaArt => (built ??= rezirivuzaArt("sarnetor", sarnetorMaster()));

export default function SarnetorDevice(props: Omit<RezirivuzaDrawingProps, "art">) {
  return <RezirivuzaDrawing art={sarnetorArt()} {...props} />;
}
