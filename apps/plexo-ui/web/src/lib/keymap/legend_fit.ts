// Legends set to fit their caps: a legend keeps its size while it fits the width it has, and a
// longer one is set smaller until it does, instead of running past its cap's edge. The width is
// reckoned from the bold legend face's widest advance, so the estimate errs on the small side.
const ADVANCE = 0.64;

export function fittedLegendSize(text: string, size: number, width: number): number {
  const longest = Math.max(0, ...text.split("\n").map((line) => [...line].length));
  return longest === 0 ? size : Math.min(size, width / (longest * ADVANCE));
}
