// The hooks that put the rate engine and the needle on screen: a rate that re-estimates itself
// while it can change, a needle whose frame loop sleeps at rest and while the window is hidden,
// and the live dial that joins both to one keyboard.
import { useEffect, useMemo, useRef, useState } from "react";
import { NeedleDriver, needleParams, smootherTauMs, type NeedleParams, type NeedleReading } from "./needle";
import { emptyRate, pressRecords, PressRecords, rateTickPeriod, sameRate, sessionRate, supportsTypingSpeed, type PressStreams, type Rate, type TypingDevice } from "./rate";

// The peak is the highest value this view has seen since it began following the device.
export function useTypingRate(deviceId: string | null | undefined, records: PressRecords = pressRecords): Rate {
  const now = records.now;
  const [rate, setRate] = useState<Rate>(emptyRate);
  useEffect(() => {
    if (!deviceId) {
      setRate(emptyRate);
      return;
    }
    let held = sessionRate(records.record(deviceId), now(), emptyRate);
    setRate(held);
    let timer: ReturnType<typeof setInterval> | null = null;
    let period: number | null = null;
    const schedule = () => {
      const wanted = rateTickPeriod(held);
      if (wanted === period) return;
      if (timer !== null) clearInterval(timer);
      timer = wanted === null ? null : setInterval(compute, wanted);
      period = wanted;
    };
    const compute = () => {
      const next = sessionRate(records.record(deviceId), now(), held);
      if (!sameRate(next, held)) {
        held = next;
        setRate(next);
      }
      schedule();
    };
    schedule();
    const stopListening = records.listen(deviceId, compute);
    return () => {
      stopListening();
      if (timer !== null) clearInterval(timer);
    };
  }, [deviceId, records, now]);
  return rate;
}

export interface NeedleOptions {
  pulseToken?: number;
  params?: NeedleParams;
  tauMs?: number;
  snapToken?: unknown;
}

const reducedMotionQuery = "(prefers-reduced-motion: reduce)";

function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => globalThis.matchMedia?.(reducedMotionQuery).matches === true);
  useEffect(() => {
    const list = globalThis.matchMedia?.(reducedMotionQuery);
    if (!list) return;
    const changed = () => setReduced(list.matches);
    changed();
    list.addEventListener?.("change", changed);
    return () => list.removeEventListener?.("change", changed);
  }, []);
  return reduced;
}

const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export function useNeedle(target: number, options: NeedleOptions = {}): NeedleReading {
  const { pulseToken, params, tauMs = smootherTauMs, snapToken } = options;
  const reduced = useReducedMotion();
  const effective = useMemo(() => {
    const base = params ?? needleParams;
    return reduced && !base.reducedMotion ? { ...base, reducedMotion: true } : base;
  }, [params, reduced]);
  const driverRef = useRef<NeedleDriver | null>(null);
  driverRef.current ??= new NeedleDriver(effective, tauMs);
  const driver = driverRef.current;
  const [reading, setReading] = useState<NeedleReading>(driver.reading);
  const wake = useRef<() => void>(() => undefined);

  useEffect(() => {
    let frame: number | null = null;
    const run = (t: number) => {
      frame = null;
      const more = driver.frame(t);
      setReading(driver.reading); // the same object while nothing moved past the thresholds
      if (more && !hidden()) frame = requestAnimationFrame(run);
    };
    const start = () => {
      if (frame === null && !hidden()) frame = requestAnimationFrame(run);
    };
    const visibility = () => {
      if (!hidden()) return start();
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      driver.pauseFrames();
    };
    wake.current = start;
    document.addEventListener("visibilitychange", visibility);
    start();
    return () => {
      wake.current = () => undefined;
      document.removeEventListener("visibilitychange", visibility);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [driver]);

  useEffect(() => {
    driver.setTarget(target);
    wake.current();
  }, [driver, target]);

  useEffect(() => {
    driver.setTau(tauMs);
    wake.current();
  }, [driver, tauMs]);

  const seenParams = useRef(effective);
  useEffect(() => {
    if (seenParams.current === effective) return;
    seenParams.current = effective;
    driver.setParams(effective);
    wake.current();
  }, [driver, effective]);

  const seenPulse = useRef(pulseToken);
  useEffect(() => {
    if (seenPulse.current === pulseToken) return;
    seenPulse.current = pulseToken;
    driver.pulse();
    wake.current();
  }, [driver, pulseToken]);

  const seenSnap = useRef(snapToken);
  useEffect(() => {
    if (seenSnap.current === snapToken) return;
    seenSnap.current = snapToken;
    driver.requestSnap();
    wake.current();
  }, [driver, snapToken]);

  return reading;
}

export interface LiveDial {
  supported: boolean;
  rate: Rate;
  reading: NeedleReading;
  wpm: number;
}

// Follows the keyboard's presses while mounted; a new connection epoch subscribes afresh.
export function useLiveDial(device: TypingDevice | null | undefined, devices: PressStreams, epoch: number, records: PressRecords = pressRecords): LiveDial {
  const supported = device ? supportsTypingSpeed(device) : false;
  const deviceRef = useRef(device);
  deviceRef.current = device;
  const id = device?.device_id ?? null;
  useEffect(() => {
    const current = deviceRef.current;
    if (!current || !supported) return;
    return records.follow(current, devices, epoch);
  }, [id, supported, devices, epoch, records]);
  const rate = useTypingRate(supported ? id : null, records);
  const reading = useNeedle(rate.wpm, { pulseToken: rate.pulseToken });
  return { supported, rate, reading, wpm: Math.round(reading.signal) };
}
