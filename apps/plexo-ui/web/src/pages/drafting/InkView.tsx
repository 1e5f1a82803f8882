// The draft as it streams in: the text received so far with a caret, grey bars for the lines
// still to come, and a note for those beyond the bars.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { INITIAL_WIDTH_PX, inkLayout, LINE_HEIGHT_PX, moreLinesText, type InkState } from "./reader_model";

const FRESH_CHUNKS = 2;
const CARET_IDLE_MS = 300;

export function InkView({ ink, arrived, measure = true }: { ink: InkState; arrived: boolean; measure?: boolean }) {
  const textRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(INITIAL_WIDTH_PX);
  const [height, setHeight] = useState<number | null>(null);
  const [idle, setIdle] = useState(false);
  const text = ink.chunks.join("");

  useLayoutEffect(() => {
    if (!measure || !textRef.current) return;
    const rect = textRef.current.getBoundingClientRect();
    if (rect.width > 0) setWidth(rect.width);
    setHeight(rect.height > 0 ? rect.height : null);
  }, [measure, text]);

  useEffect(() => {
    setIdle(false);
    const t = setTimeout(() => setIdle(true), CARET_IDLE_MS);
    return () => clearTimeout(t);
  }, [ink.chunks.length]);

  const layout = inkLayout({ width, bytesTotal: ink.bytesTotal, text, measuredHeight: height, arrived });
  const firstFresh = Math.max(0, ink.chunks.length - FRESH_CHUNKS);
  return (
    <div className="draft-ink" data-testid="draft-ink" style={{ position: "relative", fontFamily: "var(--font-primary, monospace)", lineHeight: `${LINE_HEIGHT_PX}px` }}>
      <div ref={textRef} style={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
        {ink.chunks.map((chunk, i) => (
          <span key={i} className={i >= firstFresh ? "ink-fresh" : undefined}>
            {chunk}
          </span>
        ))}
        {!arrived && (
          <span
            data-testid="ink-caret"
            className={idle ? "ink-caret ink-caret-blink" : "ink-caret"}
            style={{ display: "inline-block", width: 2, height: 16, background: "var(--color-primary, #2a6df4)", verticalAlign: "middle" }}
          />
        )}
      </div>
      <div className="ink-placeholders" aria-hidden="true" style={{ position: "relative", height: layout.placeholders.length * LINE_HEIGHT_PX, transition: "height 0.18s" }}>
        {layout.placeholders.map((p, i) => (
          <div
            key={p.line}
            data-placeholder-line={p.line}
            style={{ position: "absolute", top: i * LINE_HEIGHT_PX + 7, height: 10, width: `${p.widthPercent}%`, background: "var(--color-ghost, #ccd)", borderRadius: 3 }}
          />
        ))}
      </div>
      {layout.more > 0 && <p data-testid="ink-more">{moreLinesText(layout.more)}</p>}
      <style>{`.draft-ink .ink-fresh { filter: blur(1.5px); opacity: 0.55; animation: ink-sharpen 0.2s forwards; }
@keyframes ink-sharpen { to { filter: none; opacity: 1; } }
.draft-ink .ink-caret-blink { animation: ink-blink 1.06s steps(1) infinite; }
@keyframes ink-blink { 50% { opacity: 0; } }
@media (prefers-reduced-motion: reduce) { .draft-ink .ink-fresh { filter: none; opacity: 1; animation: none; } .draft-ink .ink-placeholders { transition: none !important; } }`}</style>
    </div>
  );
}
