// The typing test's result card: a 1200 × 630 picture drawn at twice that resolution, with the
// chin dial at the average and the figures beside it, encoded as PNG.
import { createElement, type ReactElement } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { dialAngle } from "../../lib/typing/needle";
import { durationWords, finishDate } from "../../lib/typing/test_texts";
import { DashGauge, GAUGES, labelIsRed, type GaugeColors } from "./DashGauge";

export interface CardFigures {
  average: number;
  peak: number | null;
  accuracyPct: number | null;
  words: number;
  durationS: number;
  onKorrin: boolean;
  finishedAtMs: number;
  webAddress: string;
}

const cardFonts = ["600 22px Orbitron", "400 9px Questrial", "700 112px Cousine", "400 16px Cousine", "500 30px Gopher"];

// The card is an image that leaves the app: it keeps its own colours, whichever theme the page
// is in.
const cardColors = { primary: "#da231b", raised: "#ffffff", grey: "#c8c8c8", strong: "#373945", weak: "#6b6d78", base: "#ffffff" };

// The markup of an element, rendered with the page's own renderer into a node outside the
// document (the server renderer would add a module of its own to every start).
export function elementMarkup(element: ReactElement): string {
  const host = document.createElement("div");
  const root = createRoot(host);
  try {
    flushSync(() => root.render(element));
    return host.innerHTML;
  } finally {
    root.unmount();
  }
}

export function dialMarkup(average: number, colors: GaugeColors): string {
  return elementMarkup(createElement(DashGauge, { variant: "chin", angle: dialAngle(average), label: "", colors, withLabels: false }));
}

function loadImage(svg: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("dial artwork failed to load"));
    image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
  });
}

function spaced(ctx: CanvasRenderingContext2D, spacing: string): void {
  (ctx as unknown as { letterSpacing?: string }).letterSpacing = spacing;
}

export async function renderCardPng(f: CardFigures): Promise<Uint8Array> {
  await Promise.all(cardFonts.map((font) => Promise.resolve(document.fonts?.load(font)).catch(() => undefined)));
  const colors: GaugeColors = {
    primary: cardColors.primary,
    raised: cardColors.raised,
    grey: cardColors.grey,
    strong: cardColors.strong,
  };
  const { weak, base } = cardColors;
  const dial = await loadImage(dialMarkup(f.average, colors).replace("<svg", '<svg xmlns="http://www.w3.org/2000/svg"'));

  const canvas = document.createElement("canvas");
  canvas.width = 2400;
  canvas.height = 1260;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("canvas unavailable");
  ctx.scale(2, 2);
  ctx.fillStyle = base;
  ctx.fillRect(0, 0, 1200, 630);

  // The dial and its scale labels, placed as the dial's own geometry puts them.
  const g = GAUGES.chin;
  ctx.drawImage(dial, 56, 104, g.width, g.height);
  const k = g.width / g.viewBox[2];
  for (const wpm of g.labels) {
    const deg = dialAngle(wpm);
    const r = g.radius - 70;
    const x = 56 + (g.pivot[0] + r * Math.sin((deg * Math.PI) / 180)) * k;
    const y = 104 + (g.pivot[1] - r * Math.cos((deg * Math.PI) / 180)) * k;
    ctx.save();
    ctx.translate(x, y);
    ctx.rotate((deg * Math.PI) / 180);
    ctx.font = `600 ${Math.round(g.labelSize * k)}px Orbitron`;
    spaced(ctx, "0.02em");
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillStyle = labelIsRed(wpm) ? colors.primary : colors.strong;
    ctx.fillText(String(wpm), 0, 0);
    ctx.restore();
  }
  ctx.textBaseline = "alphabetic";
  ctx.textAlign = "center";
  ctx.fillStyle = colors.primary;
  ctx.font = `600 ${Math.round(28 * k)}px Orbitron`;
  ctx.fillText("WPM", 56 + g.pivot[0] * k, 104 + (g.pivot[1] - 170) * k);
  ctx.font = `400 ${Math.round(18 * k)}px Questrial`;
  ctx.fillText("words per minute", 56 + g.pivot[0] * k, 104 + (g.pivot[1] - 136) * k);

  // The text column.
  ctx.textAlign = "left";
  spaced(ctx, "0px");
  ctx.fillStyle = colors.strong;
  ctx.font = "500 30px Gopher";
  ctx.fillText("Typing speed test", 820, 150);
  ctx.fillStyle = weak;
  ctx.font = "400 15px Cousine";
  ctx.fillText(`${durationWords(f.durationS)}${f.onKorrin ? " · Typed on my Korrin" : ""}`, 820, 182);
  ctx.fillText(finishDate(new Date(f.finishedAtMs)), 820, 206);
  ctx.fillStyle = colors.strong;
  ctx.font = "700 112px Cousine";
  const avg = String(f.average);
  ctx.fillText(avg, 814, 336);
  const avgWidth = ctx.measureText(avg).width;
  ctx.font = "400 28px Cousine";
  ctx.fillText("wpm", 814 + avgWidth + 12, 336);
  ctx.fillStyle = weak;
  ctx.font = "400 12px Cousine";
  spaced(ctx, "0.08em");
  ctx.fillText("AVERAGE", 820, 370);
  const stats: [string, string][] = [
    ["PEAK", f.peak !== null ? String(f.peak) : "—"],
    ["ACCURACY", f.accuracyPct !== null ? `${f.accuracyPct}%` : "—"],
    ["WORDS", String(f.words)],
  ];
  stats.forEach(([label, value], i) => {
    const x = [820, 932, 1044][i];
    ctx.fillStyle = weak;
    ctx.font = "400 12px Cousine";
    spaced(ctx, "0.08em");
    ctx.fillText(label, x, 436);
    ctx.fillStyle = colors.strong;
    ctx.font = "700 24px Cousine";
    spaced(ctx, "0px");
    ctx.fillText(value, x, 468);
  });

  ctx.strokeStyle = colors.grey;
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.moveTo(56, 548);
  ctx.lineTo(1144, 548);
  ctx.stroke();
  ctx.font = "400 16px Cousine";
  ctx.fillStyle = colors.strong;
  ctx.fillText("Scrivanta Plexo", 56, 590);
  ctx.textAlign = "right";
  ctx.fillStyle = weak;
  ctx.fillText(f.webAddress, 1144, 590);

  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("card encoding failed");
  return new Uint8Array(await blob.arrayBuffer());
}
