// The command dispatcher: front-end command names to API methods, the build gates, and the
// argument-key conversion.
import { commandMethodMap, methodAccessTable, snakeCaseKeys } from "./commands";
import type { CallOptions } from "./connection";

export interface Caller {
  call<T = unknown>(method: string, params?: unknown, options?: CallOptions): Promise<T>;
}

// Both gates start closed and open at most once for the life of the document.
export class Gates {
  private factory = false;
  private power = false;
  get factoryOpen() {
    return this.factory;
  }
  get powerOpen() {
    return this.power;
  }
  openFactory() {
    this.factory = true;
  }
  openPower() {
    this.power = true;
  }
}

export function resolveCommand(command: string): string | undefined {
  if (command.startsWith("power.")) return Object.hasOwn(methodAccessTable, command) ? command : undefined;
  return Object.hasOwn(commandMethodMap, command) ? commandMethodMap[command] : undefined;
}

export function createDispatcher(connection: Caller, gates: Gates) {
  return function invokeDaemonCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    const method = resolveCommand(command);
    if (method === undefined) return Promise.reject(new Error(`no WS method mapping for command "${command}"`));
    if (method.startsWith("factory.") && !gates.factoryOpen) return Promise.reject(new Error(`factory command "${command}" is unavailable in this build`));
    if (method.startsWith("power.") && !gates.powerOpen) return Promise.reject(new Error(`power command "${command}" is unavailable in this build`));
    if (args === undefined) return connection.call<T>(method);
    const raw = method.startsWith("factory.") || method.startsWith("power.");
    return connection.call<T>(method, raw ? args : snakeCaseKeys(args));
  };
}
