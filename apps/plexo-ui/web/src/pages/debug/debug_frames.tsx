// The live frame stream of the keyboard's wire, with its filters and the export to a file.
import { useEffect, useMemo, useState } from "react";
import { ReasonButton } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import { shell } from "../../lib/shell/commands";
import { saveFileDialog } from "../../lib/shell/dialogs";
import { errorText, useDebugClient } from "./debug_client";
import { exportFileName, frameCountText, frameMatches, framesNdjson, frameTime, NO_FILTER, withFrame, type Frame, type FrameFilter } from "./debug_model";

// ---- Frame stream ----

function isFrame(value: unknown): value is Frame {
  if (value === null || typeof value !== "object") return false;
  const f = value as Record<string, unknown>;
  return typeof f.timestamp_ms === "number" && (f.direction === "out" || f.direction === "in") && typeof f.address === "string";
}

const payloadText = (payload: unknown): string => {
  if (typeof payload === "string") {
    try {
      return JSON.stringify(JSON.parse(payload), null, 2);
    } catch {
      return payload;
    }
  }
  return JSON.stringify(payload, null, 2);
};

function FrameRow({ frame, onTrace }: { frame: Frame; onTrace: (trace: string) => void }) {
  const f = useFrame();
  const [copied, setCopied] = useState(false);
  const trace = typeof frame.trace === "string" && frame.trace !== "" ? frame.trace : null;
  return (
    <li data-testid="debug-frame">
      <code>{frameTime(frame.timestamp_ms)}</code> {frame.direction === "out" ? "→" : "←"} <strong>{frame.address}</strong> {frame.endpoint}{" "}
      {trace ? (
        <button type="button" onClick={() => onTrace(trace)}>
          {trace.slice(0, 8)}
        </button>
      ) : (
        <span title="The request that caused this frame isn’t known">—</span>
      )}
      <details>
        <summary>payload</summary>
        <pre>{payloadText(frame.payload_json)}</pre>
        <p>hex: {frame.hex}</p>
        {trace && (
          <p>
            trace: {trace}{" "}
            {f.writeClipboard && (
              <button
                type="button"
                onClick={() =>
                  void f.writeClipboard!(trace).then(
                    () => setCopied(true),
                    () => setCopied(false),
                  )
                }
              >
                {copied ? "Copied" : "Copy trace id"}
              </button>
            )}
          </p>
        )}
      </details>
    </li>
  );
}

export function FrameStream() {
  const client = useDebugClient();
  const [frames, setFrames] = useState<Frame[]>([]);
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState<FrameFilter>(NO_FILTER);
  const [error, setError] = useState<string | null>(null);
  const pausedRef = useMemo(() => ({ current: false }), []);
  pausedRef.current = paused;
  useEffect(
    () =>
      client.subscribeFrames(
        (value) => {
          if (pausedRef.current || !isFrame(value)) return;
          setFrames((list) => withFrame(list, value));
        },
        (e) => setError(errorText(e)),
      ),
    [client, pausedRef],
  );
  const visible = frames.filter((f) => frameMatches(f, filter));
  const set = (patch: Partial<FrameFilter>) => setFilter((f) => ({ ...f, ...patch }));
  const [exportError, setExportError] = useState<string | null>(null);
  const exportVisible = async () => {
    // What is visible when the button is pressed is what gets written.
    const body = framesNdjson(visible);
    setExportError(null);
    let path: string | null;
    try {
      path = await saveFileDialog({ defaultPath: exportFileName(new Date()), filters: [{ name: "NDJSON", extensions: ["ndjson"] }] });
    } catch (e) {
      setExportError(`save dialog: ${errorText(e)}`);
      return;
    }
    if (path === null) return;
    try {
      await shell.writeDebugFramesNdjson(path, body);
    } catch (e) {
      setExportError(`write failed: ${errorText(e)}`);
    }
  };
  return (
    <section className="debug-section" data-testid="debug-frames">
      <h2>Debug — live frame stream</h2>
      <p className="debug-note">
        Local-only developer view. Frame payloads can include keymap and macro content; they stay on this machine and are never sent anywhere (they are not part of crash reports or telemetry). Export
        saves to a file you pick.
      </p>
      {error !== null && <p role="alert">{error}</p>}
      <div className="debug-toolbar">
        <button type="button" onClick={() => setPaused((p) => !p)}>
          {paused ? "Resume" : "Pause"}
        </button>{" "}
        <button type="button" onClick={() => setFrames([])}>
          Clear
        </button>{" "}
        <ReasonButton reason={visible.length === 0 ? "No frames are shown to export." : null} onClick={() => void exportVisible()}>
          Export visible as .ndjson
        </ReasonButton>{" "}
        <span data-testid="debug-frame-count">{frameCountText(visible.length, frames.length)}</span>
      </div>
      {exportError !== null && (
        <p role="alert" data-testid="debug-export-error">
          {exportError}
        </p>
      )}
      <div className="debug-filters">
        <label>
          Direction{" "}
          <select value={filter.direction} onChange={(e) => set({ direction: e.target.value as FrameFilter["direction"] })}>
            <option value="">any</option>
            <option value="out">out (host → device)</option>
            <option value="in">in (device → host)</option>
          </select>
        </label>{" "}
        <label>
          Address{" "}
          <select value={filter.address} onChange={(e) => set({ address: e.target.value as FrameFilter["address"] })}>
            <option value="">any</option>
            {["host", "primary", "motor", "passthrough"].map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>{" "}
        <label>
          Endpoint contains: <input value={filter.endpoint_contains} onChange={(e) => set({ endpoint_contains: e.target.value })} />
        </label>{" "}
        <label>
          Trace: <input placeholder="id, prefix or traceparent" value={filter.trace} onChange={(e) => set({ trace: e.target.value })} />
        </label>{" "}
        {filter.trace !== "" && (
          <button type="button" onClick={() => set({ trace: "" })}>
            Show all traces
          </button>
        )}
      </div>
      {visible.length === 0 ? (
        <p>{frames.length > 0 ? "No frames match the current filter." : "Frames appear here when the device exchanges traffic with the service (for example through debug.passthrough)."}</p>
      ) : (
        <ul className="debug-frames">
          {visible.map((f, i) => (
            <FrameRow key={`${f.timestamp_ms}:${f.tap_order ?? ""}:${i}`} frame={f} onTrace={(trace) => set({ trace })} />
          ))}
        </ul>
      )}
    </section>
  );
}
