// One time-series chart of the bench power page. The chart library loads with the first chart, so
// only the power page ever fetches it. Charts of one group share their cursor; a drag selects a
// time range and a double-click asks for the default view again.
import { useEffect, useRef } from "react";
import type uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

export interface PowerChartProps {
  title: string;
  unit: string;
  height: number;
  color?: string;
  // Seconds and values, one per point.
  xs: readonly number[];
  ys: readonly number[];
  xRange: [number, number] | null;
  yRange: [number, number] | null;
  group: string;
  onSelect?: (fromS: number, toS: number) => void;
  onReset?: () => void;
}

type Data = uPlot.AlignedData;

export function PowerChart(props: PowerChartProps) {
  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    let gone = false;
    let observer: ResizeObserver | null = null;
    void import("uplot")
      .then(({ default: UPlot }) => {
        const target = host.current;
        if (gone || !target) return;
        const p = latest.current;
        const width = () => Math.max(240, target.clientWidth || 600);
        const options: uPlot.Options = {
          width: width(),
          height: p.height,
          legend: { show: false },
          cursor: { sync: { key: p.group }, drag: { x: true, y: false, setScale: false } },
          scales: {
            x: { time: false, range: (_u, min, max) => latest.current.xRange ?? [min, max] },
            y: { range: (_u, min, max) => latest.current.yRange ?? [min, max] },
          },
          axes: [{ label: "s" }, { label: p.unit, size: 60 }],
          series: [{}, { label: p.title, stroke: p.color ?? "#c2562b", width: 1.5 }],
          hooks: {
            setSelect: [
              (u) => {
                if (u.select.width < 2) return;
                const from = u.posToVal(u.select.left, "x");
                const to = u.posToVal(u.select.left + u.select.width, "x");
                u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
                latest.current.onSelect?.(from, to);
              },
            ],
          },
        };
        const u = new UPlot(options, [[...p.xs], [...p.ys]] as Data, target);
        u.over.addEventListener("dblclick", () => latest.current.onReset?.());
        plot.current = u;
        if (typeof ResizeObserver !== "undefined") {
          observer = new ResizeObserver(() => u.setSize({ width: width(), height: latest.current.height }));
          observer.observe(target);
        }
      })
      .catch((e: unknown) => console.warn("power chart unavailable", e));
    return () => {
      gone = true;
      observer?.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, []);

  useEffect(() => {
    plot.current?.setData([[...props.xs], [...props.ys]] as Data);
  }, [props.xs, props.ys, props.xRange, props.yRange]);

  return (
    <figure className="power-chart" data-testid={`power-chart-${props.title.toLowerCase()}`}>
      <figcaption>
        {props.title} ({props.unit})
      </figcaption>
      <div ref={host} style={{ minHeight: props.height }} />
    </figure>
  );
}

export default PowerChart;
