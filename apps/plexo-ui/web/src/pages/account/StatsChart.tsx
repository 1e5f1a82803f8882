// The bar chart of words per bucket: a scale of round steps, five grid lines, sparse x labels and
// bars that name their bucket. The chart is one Tab stop: the arrow keys move from day to day (Home
// and End to the first and last), and the focused day is ringed over the plot's whole height, so a
// day with no words shows where it is too.
import { useLayoutEffect, useRef, useState } from "react";
import { useRovingKeys } from "../../components/roving";
import { axisLabel, bucketLabel, chartScale, grouped, labelEvery, xLabel, type Bucket, type Grain } from "../../lib/account/stats";

const HEIGHT = 200;
const MARGIN = { left: 44, right: 8, top: 10, bottom: 26 };

export function StatsChart({ buckets, grain }: { buckets: Bucket[]; grain: Grain }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(640);
  const [hover, setHover] = useState<number | null>(null);
  const plot = useRef<SVGSVGElement>(null);
  const days = useRovingKeys(plot);
  useLayoutEffect(() => {
    const node = box.current;
    if (!node) return undefined;
    const measure = () => {
      const w = node.getBoundingClientRect().width;
      if (w > 0) setWidth(w);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => observer.disconnect();
  }, []);

  if (buckets.length === 0 || buckets.every((b) => b.words === 0))
    return (
      <div ref={box} className="stats-empty">
        No writing activity in this range yet.
      </div>
    );

  const { top } = chartScale(Math.max(...buckets.map((b) => b.words)));
  const plotW = Math.max(1, width - MARGIN.left - MARGIN.right);
  const plotH = HEIGHT - MARGIN.top - MARGIN.bottom;
  const xStep = plotW / buckets.length;
  const barW = Math.min(xStep * 0.6, 16);
  const y = (v: number) => MARGIN.top + plotH - (v / top) * plotH;
  const every = labelEvery(buckets.length);

  return (
    <div ref={box} className="stats-chart">
      <svg
        ref={plot}
        role="group"
        aria-label={`Words written per ${grain} for the selected range`}
        onKeyDown={days.onKeyDown}
        onFocus={days.onFocus}
        viewBox={`0 0 ${width} ${HEIGHT}`}
        width="100%"
        height={HEIGHT}
        preserveAspectRatio="none"
      >
        {[0, 0.25, 0.5, 0.75, 1].map((f) => (
          <g key={f} className="stats-grid">
            <line
              x1={MARGIN.left}
              x2={MARGIN.left + plotW}
              y1={y(top * f)}
              y2={y(top * f)}
              strokeWidth={f === 0 ? 1.2 : 0.8}
              strokeDasharray={f === 0 ? undefined : "2 3"}
              className={f === 0 ? "strong" : "weak"}
            />
            <text x={MARGIN.left - 6} y={y(top * f) + 3} textAnchor="end" className="stats-axis">
              {axisLabel(top * f)}
            </text>
          </g>
        ))}
        {buckets.map((b, i) => {
          const label = bucketLabel(grain, b.date);
          const x = MARGIN.left + xStep * i + (xStep - barW) / 2;
          const h = (b.words / top) * plotH;
          const valueY = Math.max(MARGIN.top + 10, y(b.words) - 4);
          return (
            <g key={b.date}>
              <rect
                className={hover === i ? "stats-bar active" : "stats-bar"}
                x={x}
                y={y(b.words)}
                width={barW}
                height={h}
                style={{ animationDelay: `${Math.min(i * 6, 150)}ms` }}
                aria-hidden="true"
              />
              <rect
                className="stats-day"
                data-key-row="0"
                x={MARGIN.left + xStep * i + 1}
                y={MARGIN.top}
                width={Math.max(1, xStep - 2)}
                height={plotH}
                role="img"
                aria-label={`${grouped(b.words)} words, ${label}`}
                onMouseEnter={() => setHover(i)}
                onMouseLeave={() => setHover(null)}
                onFocus={() => setHover(i)}
                onBlur={() => setHover(null)}
              >
                <title>{`${label} · ${grouped(b.words)} words`}</title>
              </rect>
              {hover === i && (
                <text x={x + barW / 2} y={valueY} textAnchor="middle" className="stats-value">
                  {grouped(b.words)}
                </text>
              )}
              {i % every === 0 && (
                <text x={MARGIN.left + xStep * i + xStep / 2} y={HEIGHT - 8} textAnchor="middle" className="stats-axis">
                  {xLabel(grain, b.date)}
                </text>
              )}
            </g>
          );
        })}
      </svg>
    </div>
  );
}
