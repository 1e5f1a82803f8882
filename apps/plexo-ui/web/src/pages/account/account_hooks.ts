// The hooks the account pages share: the service's sign-in client and status, whether the session
// needs a password sign-in, the loader of one cloud document, form state, a busy action and a
// query-parameter set of the page's own.
import { useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { createAuthClient, type AuthClient, type AuthStatus } from "../../lib/account/auth_client";
import { AccountLayerContext } from "../../frame/AccountFamilies";
import { useFrame } from "../../frame/frame_services";

// The sign-in client over the document's connection. The frame's services change with every
// device update; the client stays the same and uses the newest.
export function useAuthClient(): AuthClient {
  const frame = useFrame();
  const current = useRef(frame);
  current.current = frame;
  return useMemo(
    () =>
      createAuthClient({
        call: (method, params) => current.current.call(method, params),
        follow: (method, onValue, options) => current.current.follow(method, onValue, options),
      }),
    [],
  );
}

// The service's last answer on the stored session, asked when mounted and on every new
// connection; nothing until the first answer, and failures keep what was there.
export function useAuthStatus(): AuthStatus | null {
  const auth = useAuthClient();
  const { epoch } = useFrame();
  const [status, setStatus] = useState<AuthStatus | null>(null);
  useEffect(() => {
    let live = true;
    auth.status().then(
      (answer) => live && setStatus(answer),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [auth, epoch]);
  return status;
}

// Whether the account service refused the browser session for the password-only pages.
export function usePasswordSignInNeeded(): boolean {
  const layer = useContext(AccountLayerContext);
  const session = layer?.session;
  const subscribe = useCallback(
    (listener: () => void) => {
      if (!session) return () => undefined;
      const offMark = session.onPasswordMarkChange(listener);
      const offSession = session.subscribe(listener);
      return () => {
        offMark();
        offSession();
      };
    },
    [session],
  );
  return useSyncExternalStore(subscribe, () => session?.needsPasswordSignIn() ?? false);
}

export type LoaderState<T> = { kind: "loading" } | { kind: "loaded"; data: T } | { kind: "failed"; message: string };

export interface Loader<T> {
  state: LoaderState<T>;
  hasLoaded: boolean;
  reload(): Promise<void>;
}

// One cloud document of a page. A late answer (page left, newer run started) is dropped; a failed
// reload keeps the data already shown.
export function useLoader<T>(load: () => Promise<T>, failureMessage: string): Loader<T> {
  const [state, setState] = useState<LoaderState<T>>({ kind: "loading" });
  const loadedOnce = useRef(false);
  const [hasLoaded, setHasLoaded] = useState(false);
  const run = useRef(0);
  const mounted = useRef(true);
  const latest = useRef({ load, failureMessage });
  latest.current = { load, failureMessage };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const ticket = ++run.current;
    setState({ kind: "loading" });
    load().then(
      (data) => {
        if (!mounted.current || ticket !== run.current) return;
        loadedOnce.current = true;
        setHasLoaded(true);
        setState({ kind: "loaded", data });
      },
      (error: unknown) => {
        if (!mounted.current || ticket !== run.current) return;
        console.error("[account] load failed:", error);
        setState({ kind: "failed", message: failureMessage });
      },
    );
  }, [load, failureMessage]);

  const reload = useCallback(async () => {
    const ticket = ++run.current;
    if (!loadedOnce.current) setState({ kind: "loading" });
    try {
      const data = await latest.current.load();
      if (!mounted.current || ticket !== run.current) return;
      loadedOnce.current = true;
      setHasLoaded(true);
      setState({ kind: "loaded", data });
    } catch (error) {
      if (!mounted.current || ticket !== run.current) return;
      console.error("[account] reload failed:", error);
      if (!loadedOnce.current) setState({ kind: "failed", message: latest.current.failureMessage });
    }
  }, []);

  return { state, hasLoaded, reload };
}

export type FieldErrors<V> = Partial<Record<keyof V, string>>;

export interface Field<T> {
  name: string;
  id: string;
  value: T;
  error: string | undefined;
  onChange(next: T | { target: { value: T } }): void;
  onBlur(): void;
}

export interface FormState<V extends Record<string, unknown>> {
  values: V;
  errors: FieldErrors<V>;
  field<K extends keyof V & string>(name: K): Field<V[K]>;
  isDirty: boolean;
  submitting: boolean;
  reset(values?: V): void;
  // The form once a save has answered: `answer` is what is saved now, and each field takes it but
  // for those the user changed since `sent` was sent, which keep what the user has.
  settle(sent: V, answer: V): void;
  setValue<K extends keyof V>(name: K, value: V[K]): void;
  resetField<K extends keyof V>(name: K): void;
  setFieldError<K extends keyof V>(name: K, error: string | undefined): void;
  handleSubmit(handler: (values: V) => unknown): (event?: { preventDefault?: () => void }) => Promise<void>;
}

// A form kept in the page: defaults, per-field values and errors, and the submit guard.
export function useFormState<V extends Record<string, unknown>>(defaults: V, validate?: (values: V) => FieldErrors<V>): FormState<V> {
  const first = useRef(defaults);
  const [base, setBase] = useState<V>(defaults);
  const [values, setValues] = useState<V>(defaults);
  const [errors, setErrors] = useState<FieldErrors<V>>({});
  const [submitting, setSubmitting] = useState(false);
  const valuesRef = useRef(values);
  valuesRef.current = values;
  const idPrefix = useRef(`form-${Math.random().toString(36).slice(2, 8)}`);

  const setValue = useCallback(<K extends keyof V>(name: K, value: V[K]) => {
    setValues((v) => {
      const next = { ...v, [name]: value };
      valuesRef.current = next;
      return next;
    });
  }, []);

  const setFieldError = useCallback(<K extends keyof V>(name: K, error: string | undefined) => {
    setErrors((e) => {
      const next = { ...e };
      if (error === undefined) delete next[name];
      else next[name] = error;
      return next;
    });
  }, []);

  const field = <K extends keyof V & string>(name: K): Field<V[K]> => ({
    name,
    id: `${idPrefix.current}-${name}`,
    value: values[name],
    error: errors[name],
    onChange: (next) => {
      const value = typeof next === "object" && next !== null && "target" in (next as object) ? (next as { target: { value: V[K] } }).target.value : (next as V[K]);
      setValue(name, value);
    },
    onBlur: () => {
      if (!validate) return;
      setFieldError(name, validate(valuesRef.current)[name]);
    },
  });

  const isDirty = Object.keys(values).some((k) => !Object.is(values[k], base[k]));

  const reset = useCallback((next?: V) => {
    const to = next ?? first.current;
    setBase(to);
    setValues(to);
    valuesRef.current = to;
    setErrors({});
  }, []);

  const settle = useCallback((sent: V, answer: V) => {
    setBase(answer);
    const now = valuesRef.current;
    const kept = (k: keyof V) => !Object.is(now[k], sent[k]);
    const next = Object.fromEntries(Object.keys(answer).map((k) => [k, kept(k) ? now[k] : answer[k]])) as V;
    setValues(next);
    valuesRef.current = next;
    setErrors((e) => Object.fromEntries(Object.entries(e).filter(([k]) => kept(k))) as FieldErrors<V>);
  }, []);

  const resetField = useCallback(
    <K extends keyof V>(name: K) => {
      setValue(name, base[name]);
      setFieldError(name, undefined);
    },
    [base, setValue, setFieldError],
  );

  const handleSubmit = (handler: (values: V) => unknown) => async (event?: { preventDefault?: () => void }) => {
    event?.preventDefault?.();
    const now = valuesRef.current;
    const found = validate ? validate(now) : {};
    const failing = Object.fromEntries(Object.entries(found).filter(([, e]) => e !== undefined)) as FieldErrors<V>;
    setErrors(failing);
    if (Object.keys(failing).length > 0) return;
    setSubmitting(true);
    try {
      await handler(now);
    } finally {
      setSubmitting(false);
    }
  };

  return { values, errors, field, isDirty, submitting, reset, settle, setValue, resetField, setFieldError, handleSubmit };
}

// A handler that ignores calls while an earlier one still runs.
export function useBusyAction(): { busy: boolean; run<A extends unknown[]>(action: (...args: A) => unknown): (...args: A) => Promise<void> } {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(
    <A extends unknown[]>(action: (...args: A) => unknown) =>
      async (...args: A) => {
        if (running.current) return;
        running.current = true;
        setBusy(true);
        try {
          await action(...args);
        } finally {
          running.current = false;
          setBusy(false);
        }
      },
    [],
  );
  return { busy, run };
}

// A query-parameter set kept in the page's own state (it starts empty and never reads the
// window's address); a value that serializes to empty removes its key.
export function useLocalQuery<T>(serialize: (value: T) => Record<string, string>, deserialize: (params: URLSearchParams) => T): [T, (value: T) => void, URLSearchParams] {
  const [params, setParams] = useState(() => new URLSearchParams());
  const value = useMemo(() => deserialize(params), [params, deserialize]);
  const set = useCallback(
    (next: T) => {
      const out = new URLSearchParams();
      for (const [k, v] of Object.entries(serialize(next))) if (v !== "") out.set(k, v);
      setParams(out);
    },
    [serialize],
  );
  return [value, set, params];
}
