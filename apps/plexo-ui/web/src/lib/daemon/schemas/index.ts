// The answer schemas of the local API, one module per method family, and the checked call.
export * from "./check";
export * as timerSchemas from "./timer";
export * as systemSchemas from "./system";
export * as keymapSchemas from "./keymap";
export * as authSchemas from "./parcelon_auth";
export * as parcelonHttpSchemas from "./parcelon_http";
export * as firmwareSchemas from "./firmware";
export * as rollbackSchemas from "./rollback";
export * as deviceSchemas from "./device";
export * as devicesSchemas from "./devices";
export * as catalogSchemas from "./catalog";
export * as subscriptionSchemas from "./subscription";
export * as preferencesSchemas from "./preferences";
export * as syncSchemas from "./parcelon_sync";
export * as shellSchemas from "./shell";
export * as factorySchemas from "./factory";
export * as developerSchemas from "./developer";
