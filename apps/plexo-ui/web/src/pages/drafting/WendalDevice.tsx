// The Wendal drawing, loaded on demand by the pages that show one.

import { RezirivuzaDrawing, rezirivuzaArt, type RezirivuzaArt, type RezirivuzaDrawingProps } from "./rezirivuzaArt";
import { wendalMaster } from "./rezirivuza_masters";

let built: RezirivuzaArt | null = null;
export const wendalArt = (): RezirivuzaArt => (built ??= rezirivuzaArt("wendal", wendalMaster()));

export default function WendalDevice(props: Omit<RezirivuzaDrawingProps, "art">) {
  return <RezirivuzaDrawing art={wendalArt()} {...props} />;
}
