// Pages hold a settings section through a store; this hook follows one and loads it once mounted.
// The document's stores, one per section: inside the desktop shell the section of the service's
// preferences document, outside it the browser's local storage.
import { useCallback, useEffect, useMemo, useSyncExternalStore } from "react";
import { hasShell } from "../shell/commands";
import { invokeDaemonCommand, preferences } from "./index";
import {
  createSettingsStore,
  localSection,
  normalizers,
  preferencesSection,
  type SettingsStore,
  type StoreStatus,
  type TelemetrySettings,
  type TypingSpeedSettings,
  type TypingTestSettings,
} from "./settings";

export interface SettingsSectionState<T> {
  value: T;
  status: StoreStatus;
  retry(): Promise<void>;
  update(patch: Partial<T>): Promise<void>;
}

export function useSettingsSection<T>(store: SettingsStore<T>): SettingsSectionState<T> {
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const value = useSyncExternalStore(subscribe, () => store.value);
  const status = useSyncExternalStore(subscribe, () => store.status);
  useEffect(() => {
    void store.load();
  }, [store]);
  return useMemo(() => ({ value, status, retry: () => store.retry(), update: (patch: Partial<T>) => store.update(patch) }), [store, value, status]);
}

interface Sections {
  typing_speed: TypingSpeedSettings;
  typing_test: TypingTestSettings;
  telemetry: TelemetrySettings;
}

const stores = new Map<keyof Sections, SettingsStore<object>>();
const invoke = invokeDaemonCommand as (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The document's store of a section, made on first use.
export function sectionStore<K extends keyof Sections>(section: K): SettingsStore<Sections[K]> {
  let store = stores.get(section) as SettingsStore<Sections[K]> | undefined;
  if (!store) {
    const normalize = normalizers[section] as (value: unknown) => Sections[K];
    const source = hasShell() ? preferencesSection<Sections[K]>(section, invoke, (listener) => preferences.watch((value) => listener({ value }))) : localSection<Sections[K]>(section);
    store = createSettingsStore<Sections[K]>(source, { fallback: normalize(undefined), normalize });
    stores.set(section, store);
  }
  return store;
}
